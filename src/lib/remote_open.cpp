// The remote open sequence (see remote_open.h). Each step is one function;
// the first failure ends the open and the half-built Database is dropped.
#include "lib/remote_open.h"

#include <algorithm>
#include <array>

#include "engine/remote/block_cache.h"
#include "engine/remote/manifest.h"
#include "engine/remote/remote_engine.h"
#include "engine/remote/store_path.h"
#include "lib/database.h"
#include "lib/snapshot.h"
#include "lib/topology_files.h"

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
    return make_error("checking manifest: " + body.error().text);
  }
  Result<Manifest> manifest = remote::deserialize_manifest(*body);
  if (!manifest.ok()) return make_error("parsing manifest: " + manifest.error().message);
  return manifest;
}

// Steps 3 to 5. A document whose own version is newer is refused as the
// local opens refuse it, header or not.
Result<Snapshot> read_snapshot(const RemoteEngine& engine) {
  QD_ASSIGN_OR_RETURN(std::string bytes, remote::fetch_object(engine, kSnapshotFileName));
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
  remote::RangeFetcher fetch = [store, path](uint64_t start, uint64_t end) -> Result<std::string> {
    Result<std::string, remote::StoreError> bytes = store->get_range(path, start, end);
    if (!bytes.ok()) return make_error(std::move(bytes).error().text);
    return std::move(bytes).value();
  };
  uint64_t size = remote::payload_object_size(manifest);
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

Result<std::string> fetch_required_file(const RemoteEngine& engine, const char* name) {
  Result<std::string> bytes = remote::fetch_object(engine, name);
  if (!bytes.ok()) return make_error("fetching " + std::string(name) + ": " + bytes.error().message);
  return bytes;
}

std::string optional_file_bytes(Result<std::string> fetched) {
  return fetched.ok() ? std::move(fetched).value() : std::string();
}

// Step 9 from the topology files: the six required objects (a failure
// ends the open), the three optional ones (absent when they cannot be
// fetched), then the load into the node map and edge store.
Status restore_topology(Database& db, const RemoteEngine& engine) {
  TopologyImages images;
  std::string* required[] = {&images.nodes, &images.adj_fwd, &images.adj_rev,
                             &images.idx,   &images.slugs,   &images.dict};
  for (size_t i = 0; i < kRequiredTopology.size(); ++i) {
    QD_ASSIGN_OR_RETURN(*required[i], fetch_required_file(engine, kRequiredTopology[i]));
  }
  std::optional<std::string>* optional[] = {&images.spatial, &images.edgemeta, &images.collections};
  for (size_t i = 0; i < kOptionalTopology.size(); ++i) {
    Result<std::string> bytes = remote::fetch_object(engine, kOptionalTopology[i]);
    if (bytes.ok()) *optional[i] = std::move(bytes).value();
  }
  Status loaded = load_topology(db, std::move(images));
  if (!loaded.ok()) return make_error("loading topology files: " + loaded.error().message);
  return {};
}

// Every node's payload lies within payloads.bin as the manifest lists it.
Status check_node_ranges(const Database& db, uint64_t object_size) {
  for (const NodeData& node : db.nodes.records()) {
    if (node.payload_len > object_size || node.payload_offset > object_size - node.payload_len)
      return make_error("manifest: payloads.bin is shorter than the stored payloads");
  }
  return {};
}

// Mend of the payload bound: every node's payload lies within the object.
Status check_payload_ranges(const Snapshot& snapshot, uint64_t object_size) {
  for (const SnapNode& node : snapshot.nodes) {
    uint64_t offset = node.payload_offset.value_or(0);
    uint64_t length = node.payload_len.value_or(0);
    if (length > object_size || offset > object_size - length)
      return make_error("manifest: payloads.bin is shorter than the stored payloads");
  }
  return {};
}

// Step 9 from the snapshot's records: what the open can install today.
Status restore_records(const Snapshot& snapshot, uint64_t object_size) {
  // Restoring inline payloads would store payload text.
  if (!snapshot.is_disk_backed && !snapshot.nodes.empty()) return make_error(kRemoteWriteRefusal);
  QD_TRY(check_payload_ranges(snapshot, object_size));
  if (!snapshot.nodes.empty() || !snapshot.edges.empty())
    return make_error("restoring the nodes and edges of snapshot.json is not supported yet");
  return {};
}

// The rest of the snapshot: schemas and stored vectors. A vector that does
// not apply is dropped, as the log replay drops an entry that
// does not apply.
void restore_schemas_and_vectors(Database& db, const Snapshot& snapshot) {
  if (snapshot.schemas)
    for (const schema::TableSchema& t : *snapshot.schemas) db.schemas.put(t);
  if (snapshot.vectors)
    for (const SnapVector& v : *snapshot.vectors) (void)db.put_vector(v.slug, v.field, v.data);
}

std::vector<std::string> declared_gin_fields(const Database& db) {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : db.schemas)
    for (const std::string& field : schema.indexes.fulltext)
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  return fields;
}

// Steps 10 to 12: the text-index files from their fetched bytes when the
// manifest lists them with a body (a failure leaves them to the rebuild),
// then the rebuilds.
void load_indexes(Database& db, const RemoteEngine& engine, const Manifest& manifest) {
  // search.bin installs only the indexes the schemas declare.
  db.declare_search_indexes_from_schemas();
  if (remote::manifest_lists_gin(manifest)) {
    Result<std::string> gin = remote::fetch_object(engine, "gin.bin");
    if (gin.ok()) (void)db.load_gin_file_bytes(*gin, declared_gin_fields(db));
  }
  if (remote::manifest_lists_search(manifest)) {
    Result<std::string> search = remote::fetch_object(engine, "search.bin");
    if (search.ok()) (void)db.load_search_file_bytes(*search);
  }
  db.rebuild_spatial_grid();
  db.rebuild_hnsw_indexes();
}

}  // namespace

Result<std::unique_ptr<Database>> open_remote_database(const RemoteEngine& engine,
                                                       uint64_t cache_budget_bytes,
                                                       const std::optional<std::string>& cache_dir) {
  QD_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(engine));
  const uint64_t object_size = remote::payload_object_size(manifest);
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot(engine));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<remote::BlockCache> cache,
                      build_cache(engine, manifest, cache_budget_bytes, cache_dir));
  auto db = std::make_unique<Database>();
  db->payloads = PayloadStore::remote(std::move(cache));
  if (snapshot.topology_in_files) {
    restore_schemas_and_vectors(*db, snapshot);
    QD_TRY(restore_topology(*db, engine));
    QD_TRY(check_node_ranges(*db, object_size));
  } else {
    QD_TRY(restore_records(snapshot, object_size));
    restore_schemas_and_vectors(*db, snapshot);
  }
  load_indexes(*db, engine, manifest);
  // A rebuild that could not fetch a payload would leave an index short.
  QD_TRY(db->payloads.take_read_failure());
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
