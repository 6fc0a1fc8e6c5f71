// The remote open sequence (see remote_open.h). Each step is one function;
// the first failure ends the open and the half-built Database is dropped.
#include "persist/remote_open.h"

#include <algorithm>
#include <array>

#include "engine/remote/block_cache.h"
#include "engine/remote/manifest.h"
#include "engine/remote/remote_engine.h"
#include "engine/remote/store_path.h"
#include "lib/database.h"
#include "lib/session.h"
#include "lib/text_indexes.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "schema/schema_map.h"
#include "storage/payload_record.h"

namespace quendal {
namespace {

using remote::Manifest;
using remote::RemoteEngine;

constexpr std::array<const char*, 6> kRequiredTopology = {"nodes.bin", "adj_fwd.bin", "adj_rev.bin",
                                                          "idx.bin",   "slugs.bin",   "dict.bin"};
constexpr std::array<const char*, 3> kOptionalTopology = {"spatial.bin", "edgemeta.bin",
                                                          "collections.bin"};

// Step 1: the manifest, by a request of its own so that a missing object
// can be told apart from every other failure.
Result<Manifest> read_manifest(const RemoteEngine& engine) {
  Result<std::string, remote::StoreError> body =
      engine.store->get(remote::object_path(engine, remote::kManifestName));
  if (!body.ok()) {
    if (body.error().not_found) return make_error("no manifest found on remote");
    if (body.error().in_body) return make_error("reading manifest: " + body.error().text);
    return make_error("checking manifest: " + body.error().text);
  }
  Result<Manifest> manifest = remote::deserialize_manifest(*body);
  if (!manifest.ok()) return make_error("parsing manifest: " + manifest.error().message);
  return manifest;
}

// A whole object the manifest's entry vouches for: fetched, then checked
// against the listed size and crc32 (an unlisted object is taken as it
// comes).
Result<std::string> fetch_listed(const RemoteEngine& engine, const Manifest& manifest,
                                 std::string_view name) {
  QD_ASSIGN_OR_RETURN(std::string bytes, remote::fetch_object(engine, name));
  QD_TRY(remote::check_listed(manifest, name, bytes));
  return bytes;
}

// Steps 3 to 5. A document whose own version is newer is refused as the
// local opens refuse it, header or not.
Result<Snapshot> read_snapshot(const RemoteEngine& engine, const Manifest& manifest) {
  QD_ASSIGN_OR_RETURN(std::string bytes, fetch_listed(engine, manifest, kSnapshotFileName));
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot_bytes(bytes));
  if (snapshot.version > kSnapshotVersion) return make_error(newer_format_error(snapshot.version));
  return snapshot;
}

// Step 6: the cache over payloads.bin. Without a cache directory the
// budget bounds memory; with one it bounds the spill files, and memory
// keeps its default.
Result<std::unique_ptr<remote::BlockCache>> build_cache(const RemoteEngine& engine,
                                                        const Manifest& manifest, uint64_t budget,
                                                        const std::optional<std::string>& cache_dir) {
  remote::ObjectStoreHandle store = engine.store;
  std::string path = remote::object_path(engine, "payloads.bin");
  uint64_t size = remote::payload_object_size(manifest);
  // Every answer states the object's length: one other than the listed
  // size means the object is not the one the manifest describes.
  remote::RangeFetcher fetch = [store, path, size](uint64_t start, uint64_t end) -> Result<std::string> {
    uint64_t stored = size;
    Result<std::string, remote::StoreError> bytes = store->get_range(path, start, end, &stored);
    if (!bytes.ok()) return make_error(remote::fetch_error_text("payloads.bin", bytes.error()));
    if (stored != size) return make_error(remote::listed_size_error("payloads.bin", stored, size));
    return std::move(bytes).value();
  };
  auto cache = std::make_unique<remote::BlockCache>(std::move(fetch), size, cache_dir ? budget : 0);
  if (!cache_dir) {
    cache->set_mem_budget(budget);
    return cache;
  }
  const remote::Segment* listed = remote::find_segment(manifest, "payloads.bin");
  std::string marker = remote::spill_marker(engine.bucket, remote::object_path(engine.prefix, ""),
                                            manifest.generation, size, listed ? listed->crc32 : 0);
  std::string dir = cache_dir->empty() ? "payloads" : *cache_dir + "/payloads";
  QD_TRY(cache->attach_spill_dir(dir, marker));
  return cache;
}

Result<std::string> fetch_required_file(const RemoteEngine& engine, const Manifest& manifest,
                                        const char* name) {
  Result<std::string> bytes = remote::fetch_object(engine, name);
  if (!bytes.ok()) return make_error("fetching " + std::string(name) + ": " + bytes.error().message);
  QD_TRY(remote::check_listed(manifest, name, *bytes));
  return bytes;
}

// Step 9 from the topology files: the six required objects (a failure
// ends the open), the three optional ones, then the load into the node map
// and edge store. An optional object is taken as absent when it cannot be
// fetched and the manifest does not list it; one the manifest lists must
// be there and match its entry, since taking it as absent would drop
// edge attributes or collections without a word.
Status restore_topology(Database& db, const RemoteEngine& engine, const Manifest& manifest) {
  TopologyImages images;
  std::string* required[] = {&images.nodes, &images.adj_fwd, &images.adj_rev,
                             &images.idx,   &images.slugs,   &images.dict};
  for (size_t i = 0; i < kRequiredTopology.size(); ++i) {
    QD_ASSIGN_OR_RETURN(*required[i], fetch_required_file(engine, manifest, kRequiredTopology[i]));
  }
  std::optional<std::string>* optional[] = {&images.spatial, &images.edgemeta, &images.collections};
  for (size_t i = 0; i < kOptionalTopology.size(); ++i) {
    const char* name = kOptionalTopology[i];
    Result<std::string> bytes = remote::fetch_object(engine, name);
    if (!bytes.ok()) {
      if (remote::find_segment(manifest, name)) return std::move(bytes).error();
      continue;
    }
    QD_TRY(remote::check_listed(manifest, name, *bytes));
    *optional[i] = std::move(bytes).value();
  }
  // The members' `_key` is left unread: reading it would fetch every
  // payload block at the open.
  Status loaded = load_topology(db, std::move(images), KeyCheck::Defer);
  if (!loaded.ok()) return make_error("loading topology files: " + loaded.error().message);
  return {};
}

// Step 8: the first of the three field-table copies that reads. A copy
// that is missing or damaged passes to the next; a copy written by a newer
// version fails the open, and so does a failed request or a copy that does
// not match its manifest entry when no later copy reads, since binary
// payload records cannot be read without the table (the directory open
// treats its copies the same way).
Result<FieldTable> fetch_field_table(const RemoteEngine& engine, const Manifest& manifest) {
  std::optional<Error> unreadable;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    Result<std::string, remote::StoreError> bytes = engine.store->get(remote::object_path(engine, name));
    if (!bytes.ok()) {
      if (!bytes.error().not_found && !unreadable)
        unreadable = make_error(remote::fetch_error_text(name, bytes.error()));
      continue;
    }
    if (Status listed = remote::check_listed(manifest, name, *bytes); !listed.ok()) {
      if (!unreadable) unreadable = std::move(listed).error();
      continue;
    }
    QD_ASSIGN_OR_RETURN(std::optional<FieldTable> table, read_field_table_copy(*bytes));
    if (table) return std::move(*table);
  }
  if (unreadable) return std::move(*unreadable);
  return FieldTable{};
}

bool lies_within(uint64_t offset, uint64_t length, uint64_t object_size) {
  return length <= object_size && offset <= object_size - length;
}

// Every node's payload lies within payloads.bin as the manifest lists it.
Status check_node_ranges(const Database& db, uint64_t object_size) {
  for (const NodeData& node : db.view().nodes().records()) {
    if (!lies_within(node.payload_offset, node.payload_len, object_size))
      return make_error("manifest: payloads.bin is shorter than the stored payloads");
  }
  return {};
}

// The node records of a snapshot that holds the nodes itself, checked
// before anything is restored: inline payloads could only be restored by
// writing them, and the records of a disk-backed snapshot must point into
// payloads.bin (restoring reads each payload).
Status check_snapshot_nodes(const Snapshot& snapshot, uint64_t object_size) {
  for (const SnapNode& node : snapshot.nodes) {
    if (!snapshot.is_disk_backed) {
      if (node.payload) return make_error(kRemoteWriteRefusal);
      continue;
    }
    if (node.payload_offset && node.payload_len &&
        !lies_within(*node.payload_offset, *node.payload_len, object_size))
      return make_error("manifest: payloads.bin is shorter than the stored payloads");
  }
  return {};
}

// Step 9, through the restore of the directory open: nodes and edges from
// the snapshot's records or from the topology files, then schemas,
// vectors, HNSW graphs and field indexes as the snapshot holds them.
Status restore_graph(Database& db, const RemoteEngine& engine, const Manifest& manifest,
                     Snapshot snapshot) {
  const uint64_t object_size = remote::payload_object_size(manifest);
  const bool in_files = snapshot.topology_in_files;
  if (!in_files) QD_TRY(check_snapshot_nodes(snapshot, object_size));
  RestoreWork work = db.restore_snapshot(std::move(snapshot), !in_files);
  if (in_files) QD_TRY(restore_topology(db, engine, manifest));
  QD_TRY(check_node_ranges(db, object_size));
  db.finish_restore(std::move(work));
  return {};
}

// The fields that some schema declares an index of one kind on, each once.
std::vector<std::string> declared_fields(const Database& db, std::vector<std::string> schema::IndexHint::*list) {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : db.view().schemas())
    for (const std::string& field : schema.indexes.*list)
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  return fields;
}

// Steps 10 to 12: the text-index files from their fetched bytes when the
// manifest lists them with a body (a failure, or bytes that do not match
// the entry, leaves them to the rebuild, which answers the same),
// then the rebuilds: BM25 always, GIN and search unless loaded, the
// spatial grid. HNSW graphs stay as the snapshot restored them.
void load_indexes(Database& db, const RemoteEngine& engine, const Manifest& manifest) {
  const std::vector<std::string> gin_fields = declared_fields(db, &schema::IndexHint::fulltext);
  bool gin_loaded = false;
  if (remote::manifest_lists_gin(manifest)) {
    Result<std::string> gin = fetch_listed(engine, manifest, "gin.bin");
    gin_loaded = gin.ok() && db.load_gin_file_bytes(*gin, gin_fields);
  }
  // search.bin installs only the indexes the schemas declare.
  db.declare_search_indexes_from_schemas();
  bool search_loaded = false;
  if (remote::manifest_lists_search(manifest)) {
    Result<std::string> search = fetch_listed(engine, manifest, "search.bin");
    search_loaded = search.ok() && db.load_search_file_bytes(*search);
  }
  for (const std::string& field : declared_fields(db, &schema::IndexHint::bm25)) (void)db.build_bm25_index(field);
  if (!gin_loaded)
    for (const std::string& field : gin_fields) (void)db.build_gin_index(field);
  if (!search_loaded)
    for (const auto& [name, schema] : db.view().schemas())
      if (!schema.indexes.search.empty()) (void)db.search_index(name);
  db.rebuild_spatial_grid();
}

}  // namespace

Result<std::unique_ptr<Database>> open_remote_database(const RemoteEngine& engine,
                                                       uint64_t cache_budget_bytes,
                                                       const std::optional<std::string>& cache_dir) {
  QD_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(engine));
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot(engine, manifest));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<remote::BlockCache> cache,
                      build_cache(engine, manifest, cache_budget_bytes, cache_dir));
  auto db = std::make_unique<Database>();
  db->install_payload_store(PayloadStore::remote(std::move(cache)));
  db->set_read_only();
  QD_ASSIGN_OR_RETURN(FieldTable fields, fetch_field_table(engine, manifest));
  db->set_payload_format(false, std::move(fields));
  QD_TRY(restore_graph(*db, engine, manifest, std::move(snapshot)));
  // A payload that could not be fetched while restoring ends the open
  // here, before the rebuilds read every payload again.
  QD_TRY(db->view().payloads().take_read_failure());
  load_indexes(*db, engine, manifest);
  // A rebuild that could not fetch a payload would leave an index short.
  QD_TRY(db->view().payloads().take_read_failure());
  return db;
}

Result<std::unique_ptr<Database>> open_s3_database(const S3OpenArgs& args) {
  QD_ASSIGN_OR_RETURN(remote::S3Address address, remote::parse_s3_url(args.url));
  remote::StoreConfig config{address.bucket, args.access_key_id, args.secret_access_key,
                             args.region,    args.endpoint,      args.allow_http};
  QD_ASSIGN_OR_RETURN(remote::ObjectStoreHandle store, remote::ObjectStore::connect(config));
  RemoteEngine engine{std::move(store), std::move(address.bucket), std::move(address.prefix)};
  return open_remote_database(engine, args.cache_budget_bytes, args.cache_dir);
}

}  // namespace quendal

namespace quendal::session {

// The session's remote open (lib/session.h).
Result<std::unique_ptr<Database>> open_s3(const S3OpenArgs& args) { return open_s3_database(args); }

}  // namespace quendal::session
