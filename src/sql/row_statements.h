// The statements that write documents: INSERT INTO ... VALUES, DELETE FROM
// and UPDATE ... SET. INSERT rows become their slug, their payload text and
// their vector columns here; WHERE clauses become step plans, a top-level
// `_key = 'text'` turning into a lookup of that one node. Nothing here
// touches a database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "sql/cond.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace quendal::sql {

// The most rows one INSERT takes; the next row read is refused.
inline constexpr size_t kMaxInsertRows = 1000000;

// INSERT INTO table (columns) VALUES (values), ... with the cursor on INTO:
// InsertOne for one row, InsertMany for several.
ParseResult<Statement> parse_insert_values(Parser& p);

// One row of collection `c`: FieldCountMismatch when the counts differ,
// InvalidValue when the first `_key` column holds no string.
ParseResult<InsertRow> build_insert_rows(const std::string& c, const std::vector<std::string>& columns,
                                         std::vector<json::Value>&& values);

// DELETE FROM source [WHERE ...] with the cursor on FROM.
ParseResult<stmt::Delete> parse_delete_from(Parser& p);

// UPDATE table SET a = v, ... [WHERE ...] with the cursor on UPDATE.
ParseResult<stmt::Update> parse_update_set(Parser& p);

// The plan of a WHERE over collection `c`: One(slug) for the first
// top-level `_key = 'text'`, else Collection(c), then the other conditions.
// `key` receives the (collection, key) of a One start.
std::vector<query::Step> compile_where_steps(const std::string& c, std::vector<Cond>&& conds,
                                             std::optional<WhereKey>& key);

}  // namespace quendal::sql
