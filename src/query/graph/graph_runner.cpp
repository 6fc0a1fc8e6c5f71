// The MATCH query runner; see graph_runner.h.
#include "query/graph/graph_runner.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "query/graph/match_exec.h"
#include "query/graph/match_expand.h"
#include "query/graph/match_scores.h"
#include "query/rows/result_rows.h"
#include "query/rows/row_order.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

// The output name ORDER BY sorts on: a plain name as written; for
// var.field the alias of the first item reading exactly that member, else
// a hidden item appended for it. Sets `added` when it appends one.
std::string order_member(MatchQuery& q, const std::string& key, bool& added) {
  size_t dot = key.find('.');
  if (dot == std::string::npos) return key;
  std::string var = key.substr(0, dot), field = key.substr(dot + 1);
  for (const MatchItem& item : q.items) {
    auto* vf = std::get_if<MatchExpr::VarField>(&item.expr.kind);
    if (vf && vf->var == var && vf->field == field) return item.alias;
  }
  q.items.push_back(MatchItem{MatchExpr{MatchExpr::VarField{std::move(var), std::move(field)}}, kOrderKeyMember});
  added = true;
  return kOrderKeyMember;
}

// The hidden item of the last hop's `_key`, when the last hop has a label
// and no item already has its alias (that item then serves and stays).
bool add_node_key_item(MatchQuery& q) {
  if (q.hops.empty() || !q.hops.back().label) return false;
  for (const MatchItem& item : q.items)
    if (item.alias == kNodeKeyMember) return false;
  q.items.push_back(MatchItem{MatchExpr{MatchExpr::VarField{q.hops.back().target_var, "_key"}}, kNodeKeyMember});
  return true;
}

void remove_member(HitRecords& rows, std::string_view name) {
  for (HitRecord& row : rows)
    if (row.payload && row.payload->is_object()) row.payload->as_object().erase(name);
}

// ---- The graph result.

json::Value node_object(const StoreView& db, std::string_view slug, uint64_t id) {
  size_t slash = slug.find('/');
  std::string_view collection = slash == std::string_view::npos ? std::string_view() : slug.substr(0, slash);
  std::string_view key = slash == std::string_view::npos ? slug : slug.substr(slash + 1);
  std::optional<json::Value> payload = db.read_node_value(id);
  json::Object o;
  o.emplace("collection", json::Value(collection));
  o.emplace("key", json::Value(key));
  o.emplace("payload", payload ? std::move(*payload) : json::Value());
  o.emplace("slug", json::Value(slug));
  return json::Value(std::move(o));
}

// The nodes and edges met, each listed once, in first-met order.
class GraphCollector {
 public:
  explicit GraphCollector(const StoreView& db) : db_(db) {}

  void node(uint64_t id) {
    if (!seen_nodes_.insert(id).second) return;
    NodeRef n = db_.resolve_node(id);
    if (n) nodes_.push_back(node_object(db_, db_.slug_of(n), id));
  }
  void edge(json::Value e) {
    const json::Object& o = e.as_object();
    std::string key = o.at("from").as_string() + '\0' + o.at("to").as_string() + '\0' + o.at("type").as_string();
    if (seen_edges_.insert(std::move(key)).second) edges_.push_back(std::move(e));
  }
  json::Value finish() {
    json::Object out;
    out.emplace("edges", json::Value(std::move(edges_)));
    out.emplace("nodes", json::Value(std::move(nodes_)));
    return json::Value(std::move(out));
  }

 private:
  const StoreView& db_;
  std::unordered_set<uint64_t> seen_nodes_;
  std::unordered_set<std::string> seen_edges_;
  json::Array nodes_, edges_;
};

// A start node passes the predicates on the start variable: its payload
// is a non-empty object holding each predicate's member, which compares
// true with a literal (a reference needs only the member).
bool start_passes(MatchContext& ctx, uint64_t id, const std::vector<const MatchWhere*>& preds) {
  if (preds.empty()) return true;
  std::shared_ptr<const json::Value> payload = ctx.payload(id);
  if (!payload->is_object() || payload->as_object().empty()) return false;
  for (const MatchWhere* w : preds) {
    const json::Value* member = payload->find(w->field);
    if (!member) return false;
    auto* lit = std::get_if<MatchValue::Lit>(&w->value.kind);
    if (lit && !compare_values_by_op(w->op, *member, lit->value)) return false;
  }
  return true;
}

// Every consecutive pair of the walk, hop by hop.
void collect_walk(const StoreView& db, const BindingRow& row, const std::vector<PatternHop>& hops,
                  GraphCollector& graph) {
  for (uint64_t n : row.path_nodes) graph.node(n);
  size_t last = row.path_nodes.empty() ? 0 : row.path_nodes.size() - 1;
  size_t p = 0;
  for (size_t h = 0; h < hops.size(); ++h) {
    size_t end = std::min<size_t>(h < row.target_pos.size() ? row.target_pos[h] : p + 1, last);
    for (; p < end; ++p) graph.edge(step_edge_object(db, row.path_nodes[p], row.path_nodes[p + 1], hops[h]));
  }
}

}  // namespace

Result<HitRecords> run_graph_result(const StoreView& db, const MatchQuery& q) {
  MatchContext ctx(db);
  std::string start_var = q.start_var.value_or("__anon_start");
  std::vector<const MatchWhere*> preds;
  for (const MatchWhere& w : q.where_preds)
    if (w.var == start_var) preds.push_back(&w);
  std::vector<uint64_t> starts;
  for (uint64_t id : match_start_ids(ctx, q)) {
    if (q.limit && starts.size() >= *q.limit) break;
    if (start_passes(ctx, id, preds)) starts.push_back(id);
  }
  GraphCollector graph(db);
  if (q.hops.empty()) {
    for (uint64_t id : starts) graph.node(id);
  } else {
    ExpandOptions options;
    options.need_paths = true;
    QD_ASSIGN_OR_RETURN(std::vector<BindingRow> walks, expand_match_pattern(ctx, starts, q.hops, options));
    for (const BindingRow& row : walks) collect_walk(db, row, q.hops, graph);
  }
  HitRecords out;
  out.push_back(HitRecord{std::string(), graph.finish(), 0});
  return out;
}

namespace {

// The queries the matcher answers as written: no score or key order, no
// DISTINCT, and no filter the runner applies after the walk.
bool matcher_takes_as_written(const MatchQuery& q) {
  return !q.graph_output && !q.order_score && !q.order_key && !q.distinct &&
         (q.filter_fns.empty() || filters_test_walks(q));
}

}  // namespace

Result<HitRecords> run_match_query(const StoreView& db, MatchQuery q) {
  if (q.graph_output) return run_graph_result(db, q);
  if (matcher_takes_as_written(q)) return execute_match(db, q);
  // Filter functions stay with the matcher when they test walks.
  std::vector<MatchFilterFn> filters;
  if (!filters_test_walks(q)) filters = std::exchange(q.filter_fns, {});
  std::optional<ScoreExpr> score = std::exchange(q.order_score, std::nullopt);
  std::optional<uint64_t> limit = std::exchange(q.limit, std::nullopt);
  const std::optional<std::string> label = q.hops.empty() ? std::nullopt : q.hops.back().label;
  const bool node_key_added = (score || !filters.empty()) && add_node_key_item(q);
  std::optional<RowOrder> order;
  bool added = false;
  if (q.order_key) order = RowOrder{order_member(q, *q.order_key, added), q.order_asc};
  q.order_key.reset();
  bool distinct = false;
  QD_ASSIGN_OR_RETURN(HitRecords rows, execute_match(db, q, distinct));
  keep_rows_passing_filters(db, rows, filters, label);
  std::vector<std::string_view> hidden;
  if (added) hidden.push_back(kOrderKeyMember);
  if (node_key_added) hidden.push_back(kNodeKeyMember);
  // Rows the matcher knows to be distinct stay distinct without a hidden
  // member (a hidden `_key` cannot tell visible rows apart).
  if (q.distinct && !(distinct && hidden.empty())) keep_distinct_rows(rows, hidden);
  if (score) order_rows_by_score(db, rows, *score, q.order_asc, label);
  else if (order) order_rows_by_key(rows, *order);
  if (limit && rows.size() > *limit) rows.resize(*limit);
  for (std::string_view name : hidden) remove_member(rows, name);
  return rows;
}

Result<HitRecords> run_match_union(const StoreView& db, std::vector<MatchQuery> members) {
  HitRecords all;
  for (MatchQuery& q : members) {
    QD_ASSIGN_OR_RETURN(HitRecords rows, run_match_query(db, std::move(q)));
    for (HitRecord& row : rows) all.push_back(std::move(row));
  }
  dedup_rows_by_json(all);
  return all;
}

Result<HitRecords> run_kept_match_query(const StoreView& db, const MatchQuery& q) {
  if (matcher_takes_as_written(q)) return execute_match(db, q);
  return run_match_query(db, q);
}

}  // namespace quendal::query
