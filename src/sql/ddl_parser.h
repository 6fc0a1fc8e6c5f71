// The DDL statements: CREATE TABLE into a TableSchema, CREATE INDEX, ALTER
// TABLE into an AlterTableOp, and the readers they share with the other
// statements: the table-name rule (public. is dropped, any other schema is
// refused), the column type words, the UUID defaults and the GENERATED
// clause with its expression grammar. Nothing here touches a database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/gen_expr.h"
#include "schema/table_schema.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace quendal::sql {

// A table name, or public.name ("public" in any ASCII case); another
// qualifier is SchemaNotFound.
ParseResult<std::string> parse_table_name(Parser& p);

// With the cursor on the token after CREATE (which must be TABLE): the
// declared columns, a `_key` column in front unless one is declared, and
// `_created_unix` and `_updated_unix` at the end.
ParseResult<schema::TableSchema> parse_create_table(Parser& p);

// With the cursor on INDEX.
ParseResult<stmt::CreateIndex> parse_create_index(Parser& p);

// With the cursor on the token after ALTER (which must be TABLE).
ParseResult<stmt::AlterTable> parse_alter_table(Parser& p);

// A type word (Unicode case-insensitive): TEXT, INTEGER, REAL, BOOL or
// BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, JSON.
ParseResult<schema::FieldType> parse_column_type(Parser& p);

// [DEFAULT UUIDV4() | DEFAULT UUIDV5(ns, name)]: (default_uuid4,
// default_uuid5). DEFAULT followed by anything else consumes only DEFAULT.
ParseResult<std::pair<bool, std::optional<std::pair<std::string, std::string>>>>
parse_column_default(Parser& p);

// [GENERATED [ALWAYS] AS (expression) [STORED]]. An expression holding more
// than 32 levels of operations is refused.
ParseResult<std::optional<schema::GenExpr>> parse_generated_clause(Parser& p);

// "(" name { "," name } ")": the fields of CREATE INDEX and REINDEX.
ParseResult<std::vector<std::string>> parse_field_list(Parser& p);

// The index kind of a USING word, lower-cased with the Unicode mapping
// ("btree", ..., "search"); anything else is refused naming the word.
ParseResult<IndexKind> parse_index_kind(Parser& p);

}  // namespace quendal::sql
