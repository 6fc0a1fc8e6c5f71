// The indexes of an open (see open_indexes.h), and the Database's side of
// it: the rebuilds of every declared text index and the gin.bin and
// search.bin files read from and written to the directory.
#include "persist/open_indexes.h"

#include <algorithm>

#include "lib/database.h"
#include "lib/text_indexes.h"
#include "persist/database_open.h"
#include "schema/schema_map.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/payload_store.h"
#include "vector/hnsw_graph.h"

namespace quendal {
namespace {

constexpr const char* kGinFile = "gin.bin";
constexpr const char* kSearchFile = "search.bin";

// Every field some schema declares in `list`, each once, in schema order.
std::vector<std::string> declared_fields(const schema::SchemaMap& schemas, schema::HintList list) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas)
    for (const std::string& f : schema::hint_list(schema.indexes, list))
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

// The graphs after a replay that changed vectors: the declared fields are
// rebuilt as every open rebuilds them; a graph no schema declares any
// longer (its table dropped while other collections keep vectors under
// the field) is rebuilt with its own parameters and metric too, since the
// replay stored vectors without inserting them, and VECTOR_NEAR answers
// from a graph whenever the field has one.
void rebuild_vector_graphs(Database& db) {
  db.rebuild_hnsw_indexes();
  const std::vector<std::string> declared = db.declared_vector_fields();
  std::vector<std::string> undeclared;
  for (const auto& [field, graph] : db.view().hnsw_graphs())
    if (std::find(declared.begin(), declared.end(), field) == declared.end()) undeclared.push_back(field);
  for (const std::string& field : undeclared) {
    const Database::HnswParams params = db.hnsw_build_params(field);
    (void)db.build_hnsw_with_params(field, params.m, params.ef_construction, db.hnsw_metric(field));
  }
}

bool declares_search(const schema::SchemaMap& schemas) {
  return std::any_of(schemas.begin(), schemas.end(),
                     [](const auto& entry) { return !entry.second.indexes.search.empty(); });
}

// Writes an index file the open rebuilt, unless it holds these bytes
// already, or is missing while no index of its kind is declared (a fresh
// directory gets its index files from its first checkpoint). Errors are
// dropped: the next open rebuilds again.
void rewrite_index_file(const std::string& dir, const char* name, Result<std::string> bytes, bool declared) {
  if (!bytes.ok()) return;
  if (!declared) {
    Result<bool> exists = exists_in(dir, name);
    if (exists.ok() && !*exists) return;
  }
  Result<std::optional<std::string>> old = read_file_in(dir, name);
  if (old.ok() && (*old ? **old == *bytes : !declared)) return;
  if (write_file_atomic(dir, name, *bytes).ok()) (void)refresh_checkpoint_sum(dir, name);
}

// An index built while a payload could not be read (a damaged block of
// payloads.bin) lacks that document: its file is not written, so that the
// next open builds it again and meets the damage again, loudly.
bool built_whole(const Database& db) { return !db.view().payloads().has_read_failure(); }

void rewrite_gin_file(const Database& db, const std::string& dir) {
  Result<std::string> bytes = db.gin_file_bytes();
  if (!built_whole(db)) return;
  rewrite_index_file(dir, kGinFile, std::move(bytes),
                     !declared_fields(db.view().schemas(), schema::HintList::Fulltext).empty());
}

void rewrite_search_file(const Database& db, const std::string& dir) {
  Result<std::string> bytes = db.search_file_bytes();
  if (!built_whole(db)) return;
  rewrite_index_file(dir, kSearchFile, std::move(bytes), declares_search(db.view().schemas()));
}

}  // namespace

void Database::declare_search_indexes_from_schemas() {
  if (!declares_search(schemas)) return;
  TextIndexes& t = text_indexes();
  for (const auto& [name, schema] : schemas) {
    const auto& lists = schema.indexes.search;
    if (lists.empty()) continue;
    auto& declared = t.search_declarations[name];
    if (declared != lists || t.search.count(name) == 0) {
      declared = lists;
      t.stale_search.insert(name);
    }
  }
}

void Database::rebuild_bm25_indexes() {
  for (const std::string& field : declared_fields(schemas, schema::HintList::Bm25)) {
    refresh_text_index_bm25(field);
    note_index_in_schemas("bm25", field, schema::kBm25BuildVersion);
  }
}

void Database::rebuild_gin_indexes() {
  for (const std::string& field : declared_fields(schemas, schema::HintList::Fulltext)) {
    refresh_text_index_gin(field);
    note_index_in_schemas("gin", field, schema::kGinBuildVersion);
  }
}

void Database::rebuild_search_indexes() {
  declare_search_indexes_from_schemas();
  if (!text_) return;
  for (const auto& [name, lists] : text_->search_declarations) refresh_text_index_search(name);
}

bool Database::load_gin_file(const std::string& dir) {
  Result<std::optional<std::string>> bytes = read_file_in(dir, kGinFile);
  if (!bytes.ok() || !*bytes) return false;
  return load_gin_file_bytes(**bytes, declared_fields(schemas, schema::HintList::Fulltext));
}

bool Database::load_search_file(const std::string& dir) {
  Result<std::optional<std::string>> bytes = read_file_in(dir, kSearchFile);
  if (!bytes.ok() || !*bytes) return false;
  return load_search_file_bytes(**bytes);
}

void open_text_indexes(Database& db, const std::string& dir, const IndexOpenMode& mode, OpenReport& report) {
  db.declare_search_indexes_from_schemas();
  if (mode.nodes_changed) {
    db.rebuild_bm25_indexes();
    db.rebuild_gin_indexes();
    db.rebuild_search_indexes();
    if (mode.writes_files) {
      rewrite_gin_file(db, dir);
      rewrite_search_file(db, dir);
    }
    return;
  }
  // Index files belong to a checkpoint: without one, none can be current.
  report.gin_file_loaded = mode.has_checkpoint && db.load_gin_file(dir);
  if (!report.gin_file_loaded) {
    db.rebuild_gin_indexes();
    if (mode.writes_files) rewrite_gin_file(db, dir);
  }
  report.search_file_loaded = mode.has_checkpoint && db.load_search_file(dir);
  if (!report.search_file_loaded) {
    db.rebuild_search_indexes();
    if (mode.writes_files) rewrite_search_file(db, dir);
  }
  db.rebuild_bm25_indexes();
}

void open_vector_graphs(Database& db, const IndexOpenMode& mode) {
  if (mode.nodes_changed) rebuild_vector_graphs(db);
}

void open_indexes(Database& db, const std::string& dir, const IndexOpenMode& mode, OpenReport& report) {
  db.rebuild_spatial_grid();
  open_text_indexes(db, dir, mode, report);
  open_vector_graphs(db, mode);
}

}  // namespace quendal
