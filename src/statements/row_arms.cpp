// INSERT of one row and of many rows, and DELETE.
//
// With a declared schema a row is prepared before it is stored: its Geo
// columns come back into the document from the vector columns the parser
// took out, UUID defaults fill the columns it lacks, generated columns are
// computed, the slug comes from `_key` when the statement named none, and
// the declared types are checked. Vector columns are refused when a
// component is not finite, before anything is logged or stored. The
// one-row INSERT stores through put; the multi-row INSERT prepares every
// row first and stores them all with insert_rows, so a refused row leaves
// none stored. Either way a row goes where TableRowSlugs (row_prepare.h)
// says: onto the table's member of its `_key`, and never onto a row of
// another table, which refuses the statement before anything is written.
#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/bulk_section.h"
#include "lib/database.h"
#include "lib/session.h"
#include "query/exec/pipeline.h"
#include "schema/schema_map.h"
#include "statements/row_prepare.h"
#include "statements/statement_arms.h"
#include "statements/statement_vectors.h"
#include "storage/payload_store.h"

namespace quendal::executor {

namespace {

sql::ParseError missing_key() { return sql::MissingInsertFieldError{"_key"}; }

sql::ParseResult<json::Value> parse_row(std::string_view payload) {
  Result<json::Value> doc = json::parse(payload, kDocumentMaxDepth);
  if (!doc.ok()) return json_error_to_invalid_value(doc.error());
  return std::move(doc).value();
}

// A row of a table with a schema: prepared in place, its slug set from
// `_key` when it has none.
sql::ParseStatus prepare_row(const schema::TableSchema& schema, const std::string& collection, std::string& slug,
                             json::Value& doc, sql::VectorColumns& vectors) {
  if (doc.is_object()) {
    json::Object& members = doc.as_object();
    move_geo_columns_back(schema, vectors, members);
    fill_uuid_defaults(schema, members);
    compute_generated_columns(schema, members);
    if (slug.empty()) {
      const json::Value* key = doc.find("_key");
      if (!key || !key->is_string()) return missing_key();
      slug = collection + "/" + key->as_string();
      members.insert_or_assign("_id", json::Value(slug));
    }
  }
  return check_row_types(schema.fields, doc);
}

sql::ParseStatus check_vectors(const sql::VectorColumns& vectors) {
  for (const auto& [field, data] : vectors) QD_TRY(check_finite_vector(field, data));
  return {};
}

struct PendingVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

// The rows of a multi-row INSERT ready for insert_rows, with their vector
// columns; the first refused row ends the preparation.
sql::ParseStatus prepare_rows(const Database& db, sql::stmt::InsertMany& s,
                              std::vector<std::pair<std::string, json::Value>>& rows,
                              std::vector<PendingVector>& pending) {
  const schema::TableSchema* schema = db.view().schemas().find(s.collection);
  TableRowSlugs slugs(db.view(), s.collection);
  rows.reserve(s.rows.size());
  for (sql::InsertRow& row : s.rows) {
    if (!schema && row.slug.empty()) return missing_key();
    QD_ASSIGN_OR_RETURN(json::Value doc, parse_row(row.payload));
    if (schema) QD_TRY(prepare_row(*schema, s.collection, row.slug, doc, row.vectors));
    QD_ASSIGN_OR_RETURN(std::optional<std::string> moved, slugs.moved_slug(row.slug));
    if (moved) {
      move_row_id(doc, row.slug, *moved);
      row.slug = std::move(*moved);
    }
    QD_TRY(check_vectors(row.vectors));
    for (auto& [field, data] : row.vectors) pending.push_back({row.slug, std::move(field), std::move(data)});
    rows.emplace_back(std::move(row.slug), std::move(doc));
  }
  return {};
}

Rows insert_many(Database& db, sql::stmt::InsertMany& s, std::vector<std::string>& touched) {
  std::vector<std::pair<std::string, json::Value>> rows;
  std::vector<PendingVector> pending;
  QD_TRY(prepare_rows(db, s, rows, pending));
  const uint64_t count = rows.size();
  Result<uint64_t> stored = db.insert_rows(std::move(rows));
  if (!stored.ok()) return json_error_to_invalid_value(stored.error());
  for (PendingVector& v : pending) QD_TRY(store_statement_vector(db, v.slug, v.field, std::move(v.data), touched));
  return count;
}

}  // namespace

Rows run_insert_one(Database& db, sql::stmt::InsertOne&& s) {
  const schema::TableSchema* schema = db.view().schemas().find(s.collection);
  if (!schema && s.slug.empty()) return missing_key();
  std::optional<json::Value> doc;
  if (schema) {
    QD_ASSIGN_OR_RETURN(doc, parse_row(s.payload));
    QD_TRY(prepare_row(*schema, s.collection, s.slug, *doc, s.vectors));
  }
  QD_ASSIGN_OR_RETURN(std::optional<std::string> moved, TableRowSlugs(db.view(), s.collection).moved_slug(s.slug));
  if (moved) {
    // The row takes the member's slug, and with it its `_id`.
    if (!doc) {
      QD_ASSIGN_OR_RETURN(doc, parse_row(s.payload));
    }
    move_row_id(*doc, s.slug, *moved);
    s.slug = std::move(*moved);
  }
  std::string text = doc ? json::to_string(*doc) : std::move(s.payload);
  QD_TRY(check_vectors(s.vectors));
  Result<NodeId> put = db.put(s.slug, text);
  if (!put.ok()) return json_error_to_invalid_value(put.error());
  // A vector the log refuses fails the statement, as in a multi-row INSERT.
  for (auto& [field, data] : s.vectors) {
    Status stored = db.put_vector(s.slug, field, std::move(data));
    if (!stored.ok()) return json_error_to_invalid_value(stored.error());
  }
  return uint64_t{1};
}

Rows run_insert_many(Database& db, sql::stmt::InsertMany&& s) {
  std::vector<std::string> touched;
  BulkSection section(db, true);
  Rows result = insert_many(db, s, touched);
  section.finish();
  if (result.ok()) rebuild_written_graphs(db, touched);
  return result;
}

Rows run_delete(Database& db, sql::stmt::Delete&& s) {
  if (s.key_lookup) query::settle_key_lookup(db, s.key_lookup->collection, s.key_lookup->key, s.steps);
  else query::settle_key_list(db, s.steps);
  Result<std::vector<uint64_t>> ids = query::run_steps(db, s.steps);
  if (!ids.ok()) return json_error_to_invalid_value(ids.error());
  std::vector<std::string> slugs;
  slugs.reserve(ids->size());
  for (uint64_t id : *ids)
    if (NodeRef node = db.resolve_node(id)) slugs.emplace_back(db.slug_of(node));
  BulkSection section(db, true);
  for (const std::string& slug : slugs) {
    Status logged = db.ready_for_remove(seahash(slug));
    if (logged.ok()) logged = db.wal_append(WalRemove{slug});
    if (!logged.ok()) {
      section.finish();
      return json_error_to_invalid_value(logged.error());
    }
    db.remove(slug);
    db.after_write();
  }
  section.finish();
  return static_cast<uint64_t>(slugs.size());
}

}  // namespace quendal::executor
