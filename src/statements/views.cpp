// Materialized views: the rows of a query stored as nodes of the
// collection named after the view, and the indexes autoindex declares on
// them. Each row is one logged put, as a single put is; the definition
// itself is never logged (see views.h).
#include "statements/views.h"

#include <string>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/session.h"
#include "schema/schema_map.h"
#include "sql/statement.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

// An error of the core as the statement's error: its text, which already
// reads "invalid value: ..." or is given that prefix.
sql::ParseError as_invalid_value(const Error& error) {
  constexpr std::string_view kPrefix = "invalid value: ";
  std::string_view text = error.message;
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return sql::InvalidValueError{std::string(text)};
}

// The key of a view row: its "id", else its "_key"; it must be a string.
const std::string* row_key(const json::Object& row) {
  const json::Value* key = nullptr;
  if (auto id = row.find("id"); id != row.end()) {
    key = &id->second;
  } else if (auto k = row.find("_key"); k != row.end()) {
    key = &k->second;
  }
  return key != nullptr && key->is_string() ? &key->as_string() : nullptr;
}

// The names of the source schema's vector columns, in column order.
std::vector<std::string> vector_columns(const Database& db, std::string_view source) {
  std::vector<std::string> out;
  if (const schema::TableSchema* s = db.view().schemas().find(source)) {
    for (const schema::FieldDef& f : s->fields)
      if (f.ty == schema::FieldType::Vector) out.push_back(f.name);
  }
  return out;
}

}  // namespace

sql::ParseResult<uint64_t> Database::build_materialized_view(std::string_view name, std::string_view query,
                                                             std::string_view source) {
  QD_ASSIGN_OR_RETURN(query::PlannedQuery planned, query::plan_sql_text(*this, query));
  Result<query::HitRecords> rows = query::run_query(std::move(planned));
  if (!rows.ok()) return as_invalid_value(rows.error());
  const std::vector<std::string> vector_fields = vector_columns(*this, source);
  uint64_t stored = 0;
  for (query::HitRecord& row : *rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    json::Object& doc = row.payload->as_object();
    const std::string* found = row_key(doc);
    if (found == nullptr)
      return sql::InvalidValueError{"materialized view '" + std::string(name) +
                                    "' projection must include an 'id' (or '_key') column"};
    std::string key = *found;
    std::string slug = std::string(name) + "/" + key;
    doc.insert_or_assign("_key", json::Value(key));
    doc.insert_or_assign("_collection", json::Value(name));
    // The view node names itself, whatever `_id` the source row carried.
    doc.insert_or_assign("_id", json::Value(slug));
    Result<NodeId> put_done = put(slug, json::to_string(*row.payload));
    if (!put_done.ok()) return as_invalid_value(put_done.error());
    for (const std::string& field : vector_fields) {
      if (auto v = get_vector(std::string(source) + "/" + key, field)) (void)put_vector(slug, field, std::move(*v));
    }
    ++stored;
  }
  return stored;
}

namespace {

bool is_geometry(const json::Value& v) {
  return v.is_object() && v.as_object().contains("type") && v.as_object().contains("coordinates");
}

// Whether the collection's schema already declares `field` with `kind`.
bool declared(const Database& db, std::string_view collection, sql::IndexKind kind, const std::string& field) {
  const schema::TableSchema* s = db.view().schemas().find(collection);
  if (s == nullptr) return false;
  switch (kind) {
    case sql::IndexKind::Bm25: return schema::string_list_contains(field, s->indexes.bm25);
    case sql::IndexKind::Spatial: return schema::string_list_contains(field, s->indexes.spatial);
    case sql::IndexKind::Hnsw: return schema::string_list_contains(field, s->indexes.vector);
    case sql::IndexKind::Btree: case sql::IndexKind::Hash: case sql::IndexKind::Gin:
    case sql::IndexKind::Gist: case sql::IndexKind::Search:
      return false;
  }
  return false;
}

void autoindex_build(Database& db, std::string_view view, sql::IndexKind kind, const std::string& field) {
  const std::string fields[] = {field};
  if (!declared(db, view, kind, field)) {
    if (!db.wal_append(WalCreateIndex{view, sql::index_kind_word(kind), fields}).ok()) return;
  }
  db.build_index(view, kind, fields);
}

}  // namespace

void autoindex_view(Database& db, std::string_view view, std::string_view source) {
  std::vector<std::string> text_fields, geometry_fields;
  auto members = db.find_member_list(seahash(view));
  NodeRef first = members && !members->empty() ? db.resolve_node(members->front()) : nullptr;
  std::optional<json::Value> doc;
  if (first) doc = db.view().payloads().read_value(first->payload_offset, first->payload_len);
  if (doc && doc->is_object()) {
    for (const auto& [name, value] : doc->as_object()) {
      if (name.starts_with("_") || name == "id") continue;
      if (value.is_string()) text_fields.push_back(name);
      if (is_geometry(value)) geometry_fields.push_back(name);
    }
  }
  for (const std::string& f : text_fields) autoindex_build(db, view, sql::IndexKind::Bm25, f);
  for (const std::string& f : geometry_fields) autoindex_build(db, view, sql::IndexKind::Spatial, f);
  for (const std::string& f : vector_columns(db, source)) autoindex_build(db, view, sql::IndexKind::Hnsw, f);
}


}  // namespace quendal
