// The DB methods through which query text enters: prepare (lex once, check
// the bracket nesting, keep the tokens) and explain (the plan a query would
// run, one Hit per step). Parse errors become IOError with their display
// text.
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "conversions.h"
#include "db_call.h"
#include "errors.h"
#include "prepared_query.h"
#include "sql/lexer.h"
#include "sql/query_entry.h"

namespace quendal::py {

namespace {

void raise_parse_error(const sql::ParseError& error) {
  raise_io_error(sql::parse_error_text(error));
}

// What EXPLAIN may know of the database: the sizes of its collections and
// which fields are indexed. The Database does not answer for these yet, so
// the rows are rendered as for a database without indexes and with empty
// collections.
class UnknownCatalog : public query::ExplainCatalog {
 public:
  uint64_t collection_size(uint64_t) const override { return 0; }
  bool has_btree_index(uint64_t, std::string_view) const override { return false; }
  bool has_field_index_file(uint64_t, std::string_view) const override { return false; }
};

}  // namespace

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

PyObject* db_explain(DbCall& call) {
  std::string sql;
  bool analyze = false;
  if (!call.text(0, sql) || !call.flag(1, analyze)) return nullptr;
  if (call.database() == nullptr) return nullptr;
  if (analyze) {
    // Running the query needs the query runner.
    raise_io_error("invalid value: EXPLAIN ANALYZE is not supported yet");
    return nullptr;
  }
  UnknownCatalog catalog;
  auto rows = sql::explain_plan(catalog, sql);
  if (!rows.ok()) {
    raise_parse_error(rows.error());
    return nullptr;
  }
  std::vector<HitValue> hits;
  hits.reserve(rows->size());
  for (const json::Value& row : *rows) hits.push_back(HitValue{std::string(), json::to_string(row)});
  return hits_to_list(std::move(hits));
}

}  // namespace quendal::py
