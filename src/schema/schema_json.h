// The JSON form of the schema records: TableSchema, FieldDef, FieldType,
// IndexHint, GenExpr and AlterTableOp. These texts are file formats: a
// schema travels in the create-table log entry and in snapshot.json's
// "schemas" array, an ALTER TABLE operation in the alter-table log entry.
//
// Writing is compact, members in declaration order (not sorted), strings
// with the JSON writer's escapes; IndexHint leaves out an empty "vector",
// "search" and "build_versions". A TableSchema is written as
//   {"collection":"users","fields":[<FieldDef>...],"indexes":<IndexHint>}
// a FieldDef as
//   {"name":"email","ty":"Text","is_primary_key":false,"is_timestamptz":false,
//    "default_now":false,"default_uuid4":false,"default_uuid5":null,
//    "generated":null}
// an IndexHint as
//   {"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],
//    "vector":[...],"search":[[...]],"build_versions":{"btree:price":1}}
// a GenExpr as a one-member object named by its variant
//   {"ConcatWs":["/",[{"Field":"_collection"},{"Field":"_key"}]]}
// and an AlterTableOp as an object tagged by its first member "op"
//   {"op":"drop_column","name":"source","if_exists":false}
//
// Reading builds the records straight from the JSON reader's tokens.
// Members come in any order, unknown ones are skipped with their values, a
// known member met twice and a missing required one are refused, and a
// record may also be given as the array of its member values. FieldDef
// leaves "default_uuid4", "default_uuid5" and "generated" optional, and
// IndexHint "vector", "search" and "build_versions". Each error ends with
// " at line L column C". The readers recurse no deeper than the JSON
// reader's nesting limit, whatever the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/result.h"
#include "schema/alter_table_op.h"
#include "schema/table_schema.h"

namespace quendal::schema {

// ---- Writing: appends to `out`; cannot fail.

void serialize_table_schema(const TableSchema& schema, std::string& out);
void serialize_field_def(const FieldDef& field, std::string& out);
void serialize_index_hint(const IndexHint& hint, std::string& out);
void serialize_gen_expr(const GenExpr& expr, std::string& out);

// The schema's text, as a new string (the create-table log entry's text).
std::string table_schema_to_json(const TableSchema& schema);
// The operation's text (the alter-table log entry's text).
std::string alter_op_to_json(const AlterTableOp& op);

// ---- Reading.

// Where a value comes from. A value inside an ALTER TABLE operation is
// read after the whole operation has been looked at (its tag may come
// last), as a buffered value, and two rules differ for it: a FieldType
// also takes {"Text":{}}, and a FieldDef array of more than eight items is
// refused as an invalid length rather than as trailing characters.
enum class Source : uint8_t { Text, Buffered };

// One whole text holding one schema; only white space may surround it.
Result<TableSchema> table_schema_from_json(std::string_view text);
// The schema value at the reader; the reader stops after it.
Result<TableSchema> read_table_schema(json::Reader& r);
// snapshot.json's "schemas" value: null is none, an array its schemas.
// The reader stops after the value and leaves the rest to its caller. A
// reader streaming over the file plugs into the same code.
Result<std::optional<std::vector<TableSchema>>> deserialize_table_schema_slice(json::Reader& r);
// A schema's "fields" value: an array of FieldDef.
Result<std::vector<FieldDef>> deserialize_field_def_slice(json::Reader& r, Source source);
Result<FieldDef> deserialize_field_def(json::Reader& r, Source source);
Result<FieldType> deserialize_field_type(json::Reader& r, Source source);
Result<IndexHint> deserialize_index_hint(json::Reader& r);
Result<GenExpr> deserialize_gen_expr(json::Reader& r);

// One whole text holding one operation; only white space may follow it.
// The array form ["drop_column","source",false] is read too.
Result<AlterTableOp> deserialize_alter_table_op(std::string_view text);

}  // namespace quendal::schema
