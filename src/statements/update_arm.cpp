// UPDATE of rows, and the replay of a logical Update entry.
//
// The statement takes the splice path (Database::update_where) unless it
// must see whole documents: a vector assignment (a non-empty array of
// numbers, stored as a vector rather than a member), an assigned field
// that some schema declares Geo, a schema with generated columns (their
// values follow the document), or an assignment to `_collection` (the
// node moves between collections, which only a put does). That re-put
// path parses each matched document, applies the assignments, recomputes
// the generated columns and stores it again with put, inside one bulk
// section; the hits stored before a failure stay stored.
//
// Either path refuses, before anything changes, a plan holding a
// non-finite number (the log could not carry it) and a vector assignment
// with a non-finite component.
#include <chrono>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/bulk_section.h"
#include "lib/database.h"
#include "lib/session.h"
#include "query/exec/pipeline.h"
#include "query/plan/non_finite.h"
#include "query/plan/plan_json.h"
#include "schema/schema_map.h"
#include "statements/row_prepare.h"
#include "statements/statement_arms.h"
#include "statements/statement_vectors.h"
#include "storage/payload_store.h"

namespace quendal::executor {

namespace {

int64_t utc_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool declares_geo(const Database& db, std::string_view field) {
  for (const auto& [name, schema] : db.view().schemas())
    for (const schema::FieldDef& f : schema.fields)
      if (f.ty == schema::FieldType::Geo && f.name == field) return true;
  return false;
}

bool any_generated(const Database& db) {
  for (const auto& [name, schema] : db.view().schemas())
    if (has_generated_columns(schema)) return true;
  return false;
}

bool needs_whole_documents(const Database& db, const sql::Assignments& sets) {
  if (any_vector_assignment(sets) || any_generated(db)) return true;
  for (const auto& [field, value] : sets)
    if (field == "_collection" || declares_geo(db, field)) return true;
  return false;
}

struct VectorSet {
  std::string field;
  std::vector<float> data;
};

// One hit of the re-put path: the assignments applied to its document,
// which is stored again; its vector assignments are stored as vectors.
sql::ParseStatus reput_one(Database& db, const std::string& slug, json::Value doc, const sql::Assignments& sets,
                           std::vector<std::string>& touched) {
  const schema::TableSchema* schema = nullptr;
  if (const json::Value* c = doc.find("_collection"); c && c->is_string()) schema = db.view().schemas().find(c->as_string());
  if (schema) QD_TRY(check_field_type(schema->fields, sets));
  auto geo = [&](const std::string& field) {
    if (!schema) return false;
    for (const schema::FieldDef& f : schema->fields)
      if (f.name == field && f.ty == schema::FieldType::Geo) return true;
    return false;
  };
  std::vector<VectorSet> vectors;
  for (const auto& [field, value] : sets) {
    if (!geo(field) && value.is_array() && !value.as_array().empty()) {
      if (std::optional<std::vector<float>> v = json_array_to_vector(value.as_array())) {
        vectors.push_back({field, std::move(*v)});
        continue;
      }
    }
    if (doc.is_object()) doc.as_object().insert_or_assign(field, value);
  }
  if (schema && doc.is_object()) compute_generated_columns(*schema, doc.as_object());
  Result<NodeId> put = db.put(slug, json::to_string(doc));
  if (!put.ok()) return json_error_to_invalid_value(put.error());
  for (VectorSet& v : vectors) QD_TRY(store_statement_vector(db, slug, v.field, std::move(v.data), touched));
  return {};
}

Rows reput_hits(Database& db, const std::vector<uint64_t>& ids, const sql::Assignments& sets,
                std::vector<std::string>& touched) {
  uint64_t count = 0;
  for (uint64_t id : ids) {
    NodeRef node = db.resolve_node(id);
    if (!node) continue;
    std::optional<PayloadLocation> at = db.payload_location(id);
    std::optional<json::Value> doc = at ? db.view().payloads().read_value(at->offset, at->length) : std::nullopt;
    if (!doc) continue;
    QD_TRY(reput_one(db, std::string(db.slug_of(node)), std::move(*doc), sets, touched));
    ++count;
  }
  return count;
}

Rows run_reput(Database& db, const std::vector<query::Step>& steps, const sql::Assignments& sets) {
  Result<std::vector<uint64_t>> ids = query::run_steps(db, steps);
  if (!ids.ok()) return json_error_to_invalid_value(ids.error());
  std::vector<std::string> touched;
  BulkSection section(db, true);
  Rows result = reput_hits(db, *ids, sets, touched);
  rebuild_written_graphs(db, touched);
  section.finish();
  return result;
}

}  // namespace

Rows run_update(Database& db, sql::stmt::Update&& s) {
  if (query::find_non_finite_float(s.steps))
    return sql::InvalidValueError{"UPDATE plan holds a non-finite number"};
  QD_TRY(check_vector_assignments(s.assignments));
  if (s.key_lookup) query::settle_key_lookup(db, s.key_lookup->collection, s.key_lookup->key, s.steps);
  else query::settle_key_list(db, s.steps);
  if (needs_whole_documents(db, s.assignments)) return run_reput(db, s.steps, s.assignments);
  Result<uint64_t> rows = db.update_where(s.steps, s.assignments, utc_now_ms());
  if (!rows.ok()) return json_error_to_invalid_value(rows.error());
  return *rows;
}

void replay_update(Database& db, const BasicWalUpdate<WalOwned>& e) {
  Result<std::vector<query::Step>> steps = query::parse_step_list(e.steps_json);
  if (!steps.ok()) return;
  Result<json::Value> pairs = json::parse(e.updates_json, kDocumentMaxDepth);
  if (!pairs.ok() || !pairs->is_array()) return;
  sql::Assignments sets;
  for (json::Value& pair : pairs->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return;
    sets.emplace_back(std::move(pair.as_array()[0].as_string()), std::move(pair.as_array()[1]));
  }
  (void)db.update_where(*steps, sets, e.now_ms);
}

}  // namespace quendal::executor
