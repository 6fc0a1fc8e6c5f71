// The DB methods through which query text enters: query (parse, plan and
// run, with or without parameters), prepare (lex once, check the bracket
// nesting, keep the tokens), query_prepared (parse those tokens again with
// new parameters and run) and explain (the plan a query would run, one Hit
// per step; with analyze, the query is also run and timed). Parse and run
// errors become IOError with their display text.
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "conversions.h"
#include "db_call.h"
#include "errors.h"
#include "lib/database.h"
#include "lib/explain_catalog.h"
#include "prepared_query.h"
#include "lib/plan_dispatch.h"
#include "query/rows/runner.h"
#include "sql/lexer.h"
#include "sql/query_entry.h"
#include "sql/select_parser.h"

namespace quendal::py {

namespace {

void raise_parse_error(const sql::ParseError& error) {
  raise_io_error(sql::parse_error_text(error));
}

PyObject* rows_to_list(query::HitRecords rows) {
  std::vector<HitValue> hits;
  hits.reserve(rows.size());
  for (query::HitRecord& row : rows)
    hits.push_back(hit_from_row(std::move(row.key), row.payload ? &*row.payload : nullptr));
  return hits_to_list(std::move(hits));
}

PyObject* json_rows_to_list(const std::vector<json::Value>& rows) {
  std::vector<HitValue> hits;
  hits.reserve(rows.size());
  for (const json::Value& row : rows) hits.push_back(HitValue{std::string(), json::to_string(row)});
  return hits_to_list(std::move(hits));
}

PyObject* run_planned(sql::ParseResult<query::PlannedQuery> planned) {
  if (!planned.ok()) {
    raise_parse_error(planned.error());
    return nullptr;
  }
  auto rows = query::run_query(std::move(planned).value());
  if (!rows.ok()) {
    raise_error(rows.error());
    return nullptr;
  }
  return rows_to_list(std::move(rows).value());
}

// The params argument converted; `given` is false when it was omitted or
// None.
bool convert_params_argument(PyObject* arg, bool& given, std::vector<json::Value>& out) {
  std::optional<std::vector<PyRef>> items;
  if (!extract_params(arg, items)) return false;
  given = items.has_value();
  return !items || convert_params(*items, out);
}

}  // namespace

PyObject* db_query(DbCall& call) {
  std::string sql;
  bool given = false;
  std::vector<json::Value> params;
  if (!call.text(0, sql) || !convert_params_argument(call.arg(1), given, params)) return nullptr;
  Database* db = call.database();
  if (db == nullptr) return nullptr;
  return run_planned(given ? query::run_sql_query(*db, sql, params) : query::run_sql_text(*db, sql));
}

PyObject* db_prepare(DbCall& call) {
  std::string sql;
  if (!call.text(0, sql)) return nullptr;
  if (call.database() == nullptr) return nullptr;
  auto tokens = sql::tokenize(sql);
  if (!tokens.ok()) {
    raise_parse_error(tokens.error());
    return nullptr;
  }
  if (auto nesting = sql::check_bracket_nesting(*tokens); !nesting.ok()) {
    raise_parse_error(nesting.error());
    return nullptr;
  }
  return make_prepared_query(std::move(tokens).value());
}

PyObject* db_query_prepared(DbCall& call) {
  const std::vector<sql::Token>* tokens = prepared_query_tokens(call.arg(0));
  if (tokens == nullptr) {
    raise_wrong_type(call.arg(0), "PreparedQuery");
    prefix_argument_error(call.name(0));
    return nullptr;
  }
  bool given = false;
  std::vector<json::Value> params;
  if (!convert_params_argument(call.arg(1), given, params)) return nullptr;
  Database* db = call.database();
  if (db == nullptr) return nullptr;
  auto query = sql::parse_select(*tokens, query::clone_param_values(params));
  if (!query.ok()) {
    raise_parse_error(query.error());
    return nullptr;
  }
  return run_planned(query::plan_query(*db, std::move(query).value()));
}

PyObject* db_explain(DbCall& call) {
  std::string sql;
  bool analyze = false;
  if (!call.text(0, sql) || !call.flag(1, analyze)) return nullptr;
  Database* db = call.database();
  if (db == nullptr) return nullptr;
  if (analyze) {
    auto rows = query::explain_analyze(*db, sql);
    if (!rows.ok()) {
      raise_error(rows.error());
      return nullptr;
    }
    return json_rows_to_list(*rows);
  }
  DatabaseExplainCatalog catalog(*db);
  auto rows = sql::explain_plan(catalog, sql);
  if (!rows.ok()) {
    raise_parse_error(rows.error());
    return nullptr;
  }
  return json_rows_to_list(*rows);
}

}  // namespace quendal::py
