// The declared schema of a collection: TableSchema names the collection,
// lists its declared columns as FieldDef records in declaration order, and
// holds its declared indexes (IndexHint). The order of `fields` matters:
// INSERT applies defaults and generated columns in it, and the JSON form
// keeps it.
//
// The model enforces nothing beyond its types: two columns of one name, an
// empty name, or both UUID defaults at once are all representable, and the
// readers accept them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/gen_expr.h"
#include "schema/index_hint.h"

namespace quendal::schema {

// The declared type of a column; the values are the type codes.
enum class FieldType : uint8_t { Text, Integer, Real, Bool, Timestamptz, Geo, Vector, Json };

inline constexpr int kFieldTypeCount = 8;

// "Text", "Integer", ..., the JSON texts, in type-code order.
std::string_view field_type_name(FieldType type);
// "TEXT", "INTEGER", "REAL", "BOOLEAN", ..., the words DDL text prints.
std::string_view field_type_sql_word(FieldType type);

struct FieldDef {
  std::string name;  // a top-level payload member, matched byte for byte
  FieldType ty = FieldType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  // (namespace, name) of a version 5 UUID default.
  std::optional<std::pair<std::string, std::string>> default_uuid5;
  std::optional<GenExpr> generated;

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// A deep copy (the same as copying the value).
inline TableSchema clone_table_schema(const TableSchema& schema) { return schema; }

// The schema CREATE TABLE builds from its declared columns: a `_key` text
// primary key with a UUID v4 default in front unless a column is named
// `_key`, then the declared columns, then `_created_unix` and
// `_updated_unix` (integers with the current-time flag), and the default
// IndexHint.
TableSchema create_table_schema(std::string collection, std::vector<FieldDef> declared);

// Whether a column name takes the time-zone and current-time flags: it ends
// in "_at" or "_time" (case-sensitive).
bool is_time_column_name(std::string_view name);

// "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)": the columns in
// schema order with their type words; defaults, generated expressions and
// indexes are not written.
std::string schema_ddl_text(const TableSchema& schema);

}  // namespace quendal::schema
