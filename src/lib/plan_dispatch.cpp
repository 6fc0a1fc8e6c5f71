// Query entry and plan dispatch.
#include "lib/plan_dispatch.h"

#include <chrono>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/explain_catalog.h"
#include "sql/query_entry.h"

namespace quendal::query {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the first white-space-separated word is SHOW in any case.
bool first_word_is_show(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && is_space(sql[i])) ++i;
  size_t j = i;
  while (j < sql.size() && !is_space(sql[j])) ++j;
  std::string_view word = sql.substr(i, j - i);
  if (word.size() != 4) return false;
  static constexpr char kShow[] = "show";
  for (size_t k = 0; k < 4; ++k) {
    char c = word[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShow[k]) return false;
  }
  return true;
}

// The `One` of a `_key` lookup on collection C (see PipelineQuery): kept
// while it is exact, emptied when the node at C/K is not a member of C,
// and replaced by C's members filtered on `_key` when some member of C is
// filed under another slug.
void settle_key_lookup(const Database& db, const sql::PipelineQuery::KeyLookup& lookup, std::vector<Step>& plan) {
  uint64_t hash = seahash(lookup.collection);
  uint32_t c = db.collections.find(hash);
  if (c != kNoCollection && !db.collections.at(c).odd_keys.empty()) {
    plan[0] = Step::Collection{hash};
    plan.insert(plan.begin() + 1, Step::WhereEq{"_key", json::Value(lookup.key)});
    return;
  }
  const NodeData* node = db.resolve_node(std::get<Step::One>(plan[0].kind).id);
  if (node == nullptr || c == kNoCollection || node->collection != c) plan[0] = Step::Many{};
}

}  // namespace

std::vector<json::Value> clone_param_values(const std::vector<json::Value>& params) { return params; }

PlannedQuery plan_query(const Database& db, sql::SelectQuery query) {
  PlannedQuery planned;
  planned.db = &db;
  std::visit(
      [&](sql::PipelineQuery& q) {
        planned.steps = std::move(q.plan);
        if (q.key_lookup) settle_key_lookup(db, *q.key_lookup, planned.steps);
      },
      query);
  return planned;
}

sql::ParseResult<PlannedQuery> run_sql_query(const Database& db, std::string_view sql,
                                             const std::vector<json::Value>& params) {
  QD_ASSIGN_OR_RETURN(sql::SelectQuery query, sql::parse_query(sql, clone_param_values(params)));
  return plan_query(db, std::move(query));
}

sql::ParseResult<PlannedQuery> run_sql_text(const Database& db, std::string_view sql) {
  if (first_word_is_show(sql)) return sql::InvalidValueError{"SHOW statements are not supported yet"};
  QD_ASSIGN_OR_RETURN(sql::SelectQuery query, sql::parse_query(sql, {}));
  return plan_query(db, std::move(query));
}

Result<std::vector<json::Value>> explain_analyze(const Database& db, std::string_view sql) {
  auto start = std::chrono::steady_clock::now();
  auto planned = run_sql_text(db, sql);
  if (!planned.ok()) return sql::to_error(planned.error());
  QD_ASSIGN_OR_RETURN(HitRecords rows, run_query(std::move(planned).value()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  DatabaseExplainCatalog catalog(db);
  auto explained = sql::explain_plan(catalog, sql);
  if (!explained.ok()) return sql::to_error(explained.error());
  std::vector<json::Value> out = std::move(explained).value();
  out.push_back(explain_analyze_row(rows.size(), ms));
  return out;
}

}  // namespace quendal::query
