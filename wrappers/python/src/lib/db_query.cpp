// The DB methods through which query text enters: query (parse, plan and
// run, with or without parameters), prepare (lex once, check the bracket
// nesting, keep the tokens and, for a MATCH whose parameters fill only
// predicate values, its parsed query), query_prepared (bind new parameters
// into that query, or parse the tokens again, and run) and explain (the
// plan a query would run, one Hit per step; with analyze, the query is
// also run and timed), execute
// (one statement, its rows affected as an int) and show (the rows of a
// SHOW statement). Parse, run and statement errors become IOError with
// their display text.
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "conversions.h"
#include "db_call.h"
#include "errors.h"
#include "lib/session.h"
#include "prepared_query.h"

namespace quendal::py {

namespace {

PyObject* rows_to_list(session::Rows rows) {
  std::vector<HitValue> hits;
  hits.reserve(rows.size());
  for (query::HitRecord& row : rows) {
    if (row.text) hits.push_back(HitValue{std::move(row.key), std::move(row.text)});
    else hits.push_back(hit_from_row(std::move(row.key), row.payload ? &*row.payload : nullptr));
  }
  return hits_to_list(std::move(hits));
}

PyObject* json_rows_to_list(const std::vector<json::Value>& rows) {
  std::vector<HitValue> hits;
  hits.reserve(rows.size());
  for (const json::Value& row : rows) hits.push_back(HitValue{std::string(), json::to_string(row)});
  return hits_to_list(std::move(hits));
}

template <typename T>
PyObject* or_raise(Result<T> result, PyObject* (*convert)(T)) {
  if (!result.ok()) {
    // A signal handler's exception that ended a graph query stays as it is.
    if (PyErr_Occurred()) return nullptr;
    raise_error(result.error());
    return nullptr;
  }
  return convert(std::move(result).value());
}

PyObject* json_rows(std::vector<json::Value> rows) { return json_rows_to_list(rows); }

// The params argument converted; `given` is false when it was omitted or
// None.
bool convert_params_argument(PyObject* arg, bool& given, std::vector<json::Value>& out) {
  std::optional<std::vector<PyRef>> items;
  if (!extract_params(arg, items)) return false;
  given = items.has_value();
  return !items || convert_params(*items, out);
}

}  // namespace

namespace {

// Raises a failed load of a paged handle's files; false then.
bool ready(const Status& loaded) {
  if (loaded.ok()) return true;
  raise_error(loaded.error());
  return false;
}

}  // namespace

PyObject* db_query(DbCall& call) {
  std::string sql;
  bool given = false;
  std::vector<json::Value> params;
  if (!call.text(0, sql) || !convert_params_argument(call.arg(1), given, params)) return nullptr;
  Database* db = call.database_in_place();
  if (db == nullptr || !ready(session::ready_for_query(*db, sql, given ? &params : nullptr))) return nullptr;
  return or_raise(given ? session::query(*db, sql, params) : session::query(*db, sql), rows_to_list);
}

PyObject* db_prepare(DbCall& call) {
  std::string sql;
  if (!call.text(0, sql)) return nullptr;
  if (call.database_in_place() == nullptr) return nullptr;
  return or_raise(session::prepare(sql), make_prepared_query);
}

PyObject* db_query_prepared(DbCall& call) {
  const session::PreparedStatement* statement = prepared_query_statement(call.arg(0));
  if (statement == nullptr) {
    raise_wrong_type(call.arg(0), "PreparedQuery");
    prefix_argument_error(call.name(0));
    return nullptr;
  }
  bool given = false;
  std::vector<json::Value> params;
  if (!convert_params_argument(call.arg(1), given, params)) return nullptr;
  Database* db = call.database_in_place();
  if (db == nullptr || !ready(session::ready_for_query(*db, *statement, params))) return nullptr;
  return or_raise(session::query_prepared(*db, *statement, params), rows_to_list);
}

PyObject* db_explain(DbCall& call) {
  std::string sql;
  bool analyze = false;
  if (!call.text(0, sql) || !call.flag(1, analyze)) return nullptr;
  Database* db = call.database_in_place();
  if (db == nullptr || !ready(session::ready_for_query(*db, sql, nullptr))) return nullptr;
  return or_raise(session::explain(*db, sql, analyze), json_rows);
}

PyObject* db_execute(DbCall& call) {
  std::string sql;
  bool given = false;
  std::vector<json::Value> params;
  if (!call.text(0, sql) || !convert_params_argument(call.arg(1), given, params)) return nullptr;
  // A paged handle loads its files only for what its overlay cannot run.
  Database* db = call.database_in_place();
  if (db == nullptr) return nullptr;
  Result<uint64_t> rows = given ? session::execute(*db, sql, params) : session::execute(*db, sql);
  if (!rows.ok()) {
    raise_error(rows.error());
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(*rows);
}

PyObject* db_show(DbCall& call) {
  std::string sql;
  if (!call.text(0, sql)) return nullptr;
  Database* db = call.database_in_place();
  if (db == nullptr) return nullptr;
  return or_raise(session::show(*db, sql), rows_to_list);
}

}  // namespace quendal::py
