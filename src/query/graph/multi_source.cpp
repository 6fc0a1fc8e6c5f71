// Several-source queries; see multi_source.h.
#include "query/graph/multi_source.h"

#include <algorithm>
#include <string>
#include <vector>

#include "query/graph/match_exec.h"
#include "query/graph/match_expand.h"
#include "query/graph/shortest_path.h"
#include "query/rows/row_order.h"
#include "storage/store_view.h"

namespace quendal::query {

namespace {

using Rows = std::vector<BindingMap>;

// One source's rows and the names it binds.
struct SourceRows {
  Rows rows;
  // prefilter finds the source that owns a condition through these names, so they must list every
  // variable the source can bind, even if some row leaves it unbound.
  std::vector<std::string> names;
};

struct SourceVisitor {
  MatchContext& ctx;

  Result<SourceRows> operator()(const FromSource::Collection& c) const {
    SourceRows out;
    out.names = {c.alias};
    std::vector<uint64_t> ids = ctx.db().collection_members(c.collection_hash).value_or(std::vector<uint64_t>{});
    // The payloads are loaded in one batch before the loop asks for them; ids that still have none
    // give no row.
    ctx.load_payloads(ids);
    for (uint64_t id : ids) {
      if (!ctx.has_payload(id)) continue;
      BindingMap row;
      row.bind(c.alias, ctx.payload(id), id);
      out.rows.push_back(std::move(row));
    }
    return out;
  }
  // The pattern's rows, filtered by its own property maps.
  Result<SourceRows> operator()(const FromSource::Match& m) const {
    const MatchQuery& q = m.query;
    SourceRows out;
    out.names.push_back(q.start_var.value_or("__anon_start"));
    for (const PatternHop& hop : q.hops) {
      out.names.push_back(hop.target_var);
      if (hop.edge_var) out.names.push_back(*hop.edge_var);
    }
    if (q.path_var) out.names.push_back(*q.path_var);
    QD_ASSIGN_OR_RETURN(Rows rows, match_pattern_rows(ctx, q));
    // The pattern's own predicates are applied here, before sources are combined, so rows that
    // fail them don't count towards the row budget.
    for (BindingMap& row : rows)
      if (row_matches_conds(q.where_preds, row)) out.rows.push_back(std::move(row));
    return out;
  }
  Result<SourceRows> operator()(const FromSource::Shortest& s) const {
    SourceRows out;
    out.names = {s.query.start_var, s.query.end_var};
    if (s.query.path_var) out.names.push_back(*s.query.path_var);
    // Finding no path is not an error: the source then has no rows, and so the whole query has no
    // combinations.
    QD_ASSIGN_OR_RETURN(std::optional<BindingMap> env, run_shortest_path(ctx, s.query));
    if (env) out.rows.push_back(std::move(*env));
    return out;
  }
};

bool cond_holds(const JoinCondition& c, const BindingMap& row) {
  // An unbound variable, a value that is not an object and a missing field all make the condition
  // fail, whatever its operator.
  const json::Value* bound = row.find(c.alias);
  const json::Value* member = bound && bound->is_object() ? bound->find(c.field) : nullptr;
  return member && compare_values_by_op(c.op, *member, c.value);
}

bool all_hold(const std::vector<JoinCondition>& conds, const BindingMap& row) {
  for (const JoinCondition& c : conds)
    if (!cond_holds(c, row)) return false;
  return true;
}

// Applies each condition to the last source that binds its variable;
// false when some condition's variable is bound by no source. A source row
// that leaves the variable unbound is kept for the combined row to decide.
bool prefilter(std::vector<SourceRows>& sources, const std::vector<JoinCondition>& conds) {
  for (const JoinCondition& c : conds) {
    // The number of sources stands for "no owner yet". The scan below runs on after a hit so that
    // the last source with the name wins.
    size_t owner = sources.size();
    for (size_t s = 0; s < sources.size(); ++s) {
      const std::vector<std::string>& names = sources[s].names;
      if (std::find(names.begin(), names.end(), c.alias) != names.end()) owner = s;
    }
    // Such a condition would fail on every combined row, so the caller skips the combining
    // altogether.
    if (owner == sources.size()) return false;
    // Dropping rows here shrinks the product that combined_count checks: 3000 by 3000 rows would
    // be 9000000 combinations, but 1000 by 3000 is 3000000.
    std::erase_if(sources[owner].rows, [&](const BindingMap& row) { return row.find(c.alias) && !cond_holds(c, row); });
  }
  return true;
}

// The number of combinations, or an error past the budget.
Result<uint64_t> combined_count(const std::vector<SourceRows>& sources) {
  uint64_t total = 1;
  // Empty sources are looked for first, so that the division below never divides by zero and an
  // empty source gives 0 even when the others alone would exceed the budget.
  for (const SourceRows& s : sources) {
    if (s.rows.empty()) return uint64_t{0};
  }
  for (const SourceRows& s : sources) {
    uint64_t n = s.rows.size();
    // Dividing instead of multiplying keeps the check from overflowing. With a budget of 4000000,
    // 2000 by 2000 passes since 2000 is not above 2000, while 2000 by 2001 fails since 4000000 /
    // 2001 is 1999.
    if (total > kCombinedRowBudget / n) return Error{"multi-source query exceeds 4000000 combined rows"};
    total *= n;
  }
  return total;
}

bool is_aggregate(const MatchItem& item) {
  const auto& k = item.expr.kind;
  return std::holds_alternative<MatchExpr::CountDistinct>(k) || std::holds_alternative<MatchExpr::Sum>(k) ||
         std::holds_alternative<MatchExpr::CountAll>(k) || std::holds_alternative<MatchExpr::Avg>(k) ||
         std::holds_alternative<MatchExpr::Min>(k) || std::holds_alternative<MatchExpr::Max>(k) ||
         std::holds_alternative<MatchExpr::CountValues>(k);
}

// What becomes of each combined row: one output row each, or a fold into
// the one group of an aggregate query.
class Projection {
 public:
  explicit Projection(const MultiSourceQuery& q) : q_(q) {
    // One aggregate item is enough to turn the whole query into a single group. folds_ then gets
    // one entry for every item, aggregate or not, because finish() pairs the two by index.
    for (const MatchItem& item : q.items) aggregate_ = aggregate_ || is_aggregate(item);
    if (aggregate_)
      for (const MatchItem& item : q.items) folds_.emplace_back(item);
  }
  // False once no further row can change the result.
  bool add(const BindingMap& row) {
    if (aggregate_) {
      // Whole-variable items of an aggregate query take their value from the first row, so a copy
      // of it is kept.
      if (!first_) first_ = row;
      for (ItemFold& f : folds_) f.add(row);
      return true;
    }
    json::Object out;
    for (const MatchItem& item : q_.items) project_match_item(out, item, std::span<const BindingMap>(&row, 1));
    rows_.push_back(json::Value(std::move(out)));
    // With an order key every row is needed, since a later one may sort first. Without one, a
    // limit of 10 stops the run at the tenth row.
    return q_.order_key || !q_.limit || rows_.size() < *q_.limit;
  }
  // Moves the collected rows out, so it is to be called once, after the last add().
  std::vector<json::Value> finish() {
    if (!aggregate_) return std::move(rows_);
    json::Object out;
    for (size_t i = 0; i < q_.items.size(); ++i) {
      const MatchItem& item = q_.items[i];
      if (std::holds_alternative<MatchExpr::WholeVar>(item.expr.kind)) {
        // When no row was added, the whole-variable item is left out of the output object, while
        // the folds still give their values; an aggregate query thus yields one row even from no
        // combinations.
        if (first_) project_match_item(out, item, std::span<const BindingMap>(&*first_, 1));
      } else {
        out.insert_or_assign(item.alias, folds_[i].value());
      }
    }
    std::vector<json::Value> one;
    one.push_back(json::Value(std::move(out)));
    return one;
  }

 private:
  // Held by reference, so the query must outlive the projection.
  const MultiSourceQuery& q_;
  bool aggregate_ = false;
  std::vector<ItemFold> folds_;
  std::optional<BindingMap> first_;
  std::vector<json::Value> rows_;
};

// Every combination in order, the first source outermost; stops when the
// projection needs no more rows.
Status combine(MatchContext& ctx, const std::vector<SourceRows>& sources, const MultiSourceQuery& q,
               Projection& projection) {
  // Holds the current row number in each source. Every source must have at least one row, because
  // row 0 of each is read before any bound is checked; the caller ensures this by requiring a
  // count above 0.
  std::vector<size_t> at(sources.size(), 0);
  for (;;) {
    QD_TRY(ctx.tick());
    BindingMap row;
    for (size_t s = 0; s < sources.size(); ++s)
      for (const BindingMap::Entry& e : sources[s].rows[at[s]].entries()) row.bind(e.name, e.value, e.node);
    // The conditions are tested again in full, as prefilter keeps rows that leave a variable
    // unbound. Stopping early is a success, not an error.
    if (all_hold(q.conditions, row) && !projection.add(row)) return {};
    // Advances like an odometer, the last source fastest. With 2 and 3 rows the positions run 00,
    // 01, 02, 10, 11, 12; after that both wrap to 0, s reaches 0 and the loop ends.
    size_t s = sources.size();
    while (s > 0 && ++at[s - 1] == sources[s - 1].rows.size()) at[--s] = 0;
    if (s == 0) return {};
  }
}

}  // namespace

Result<HitRecords> run_multi_source_query(const StoreView& db, const MultiSourceQuery& q) {
  MatchContext ctx(db);
  std::vector<SourceRows> sources;
  for (const FromSource& source : q.sources) {
    QD_ASSIGN_OR_RETURN(SourceRows rows, std::visit(SourceVisitor{ctx}, source.kind));
    sources.push_back(std::move(rows));
  }
  Projection projection(q);
  // When this is skipped, the projection stays without rows but is still finished below, so an
  // aggregate query gets its one row.
  if (!sources.empty() && prefilter(sources, q.conditions)) {
    QD_ASSIGN_OR_RETURN(uint64_t count, combined_count(sources));
    if (count > 0) QD_TRY(combine(ctx, sources, q, projection));
  }
  std::optional<RowOrder> order;
  if (q.order_key) order = RowOrder{*q.order_key, q.order_asc};
  return finish_rows(projection.finish(), order, q.limit);
}

}  // namespace quendal::query
