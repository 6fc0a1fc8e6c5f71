// Type names, the shape CREATE TABLE gives a schema, and its DDL text.
#include "schema/table_schema.h"

#include <array>

namespace quendal::schema {

namespace {

// Fills in the implicit columns of a new table and turns types and schemas into text.
// create_table_schema takes ownership of the declared columns and surrounds them with generated
// ones, using time_column for the two at the end. Both word tables are indexed by the numeric
// value of FieldType, so their order must follow the enum; schema_ddl_text gets its words from the
// second one.
constexpr std::array<std::string_view, kFieldTypeCount> kTypeNames = {
    "Text", "Integer", "Real", "Bool", "Timestamptz", "Geo", "Vector", "Json"};
constexpr std::array<std::string_view, kFieldTypeCount> kTypeWords = {
    "TEXT", "INTEGER", "REAL", "BOOLEAN", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"};

// The column holds an integer, so is_timestamptz keeps its false default.
FieldDef time_column(std::string name) {
  FieldDef field;
  field.name = std::move(name);
  field.ty = FieldType::Integer;
  field.default_now = true;
  return field;
}

}  // namespace

std::string_view field_type_name(FieldType type) { return kTypeNames[static_cast<size_t>(type)]; }

std::string_view field_type_sql_word(FieldType type) {
  return kTypeWords[static_cast<size_t>(type)];
}

bool is_time_column_name(std::string_view name) {
  return name.ends_with("_at") || name.ends_with("_time");
}

TableSchema create_table_schema(std::string collection, std::vector<FieldDef> declared) {
  TableSchema schema;
  schema.collection = std::move(collection);
  bool has_key = false;
  // A declared `_key` stays at its own position with its own type and flags; nothing is added to
  // it.
  for (const FieldDef& field : declared) has_key = has_key || field.name == "_key";
  // Room for the declared columns plus at most three more: `_key` and the two time columns.
  schema.fields.reserve(declared.size() + 3);
  if (!has_key) {
    FieldDef key;
    key.name = "_key";
    key.ty = FieldType::Text;
    key.is_primary_key = true;
    key.default_uuid4 = true;
    schema.fields.push_back(std::move(key));
  }
  for (FieldDef& field : declared) schema.fields.push_back(std::move(field));
  schema.fields.push_back(time_column("_created_unix"));
  schema.fields.push_back(time_column("_updated_unix"));
  schema.indexes = new_index_hint();
  return schema;
}

std::string schema_ddl_text(const TableSchema& schema) {
  std::string out = "CREATE TABLE ";
  out.append(schema.collection).append(" (");
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& field = schema.fields[i];
    if (i > 0) out.append(", ");
    out.append(field.name).push_back(' ');
    out.append(field_type_sql_word(field.ty));
    if (field.is_primary_key) out.append(" PRIMARY KEY");
  }
  out.push_back(')');
  return out;
}

}  // namespace quendal::schema
