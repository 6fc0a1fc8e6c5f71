// The remote open sequence (see remote_open.h). Each step is one function;
// the first failure ends the open and the half-built Database is dropped.
#include "persist/remote_open.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "engine/remote/block_cache.h"
#include "engine/remote/manifest.h"
#include "engine/remote/remote_engine.h"
#include "engine/remote/store_path.h"
#include "lib/database.h"
#include "lib/session.h"
#include "lib/text_indexes.h"
#include "persist/checkpoint_check.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "schema/schema_map.h"
#include "storage/checkpoint_sums.h"
#include "storage/payload_record.h"
#include "storage/payload_sums.h"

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

// What the check of the publication's checkpoint.sums found, with the
// objects it fetched whole and found intact, kept for the steps that read
// them so that each object is fetched once.
struct CheckedObjects {
  CheckpointCheck check;
  std::map<std::string, std::string, std::less<>> fetched;
  std::optional<PayloadBlockSums> payload_sums;

  bool distrusted(std::string_view name) const {
    return std::find(check.distrusted.begin(), check.distrusted.end(), name) != check.distrusted.end();
  }
  // The bytes the check fetched for `name`, taken out; none when it did
  // not fetch them.
  std::optional<std::string> take(std::string_view name) {
    auto it = fetched.find(name);
    if (it == fetched.end()) return std::nullopt;
    std::string bytes = std::move(it->second);
    fetched.erase(it);
    return bytes;
  }
};

// The objects whose loss the open survives: another field-table copy is
// read, the text indexes are rebuilt.
bool dispensable(std::string_view name) {
  return name.starts_with("field_table.bin") || name == "gin.bin" || name == "search.bin";
}

// The state of one file of the record as the publication holds it.
// payloads.bin is never fetched whole: the manifest's size stands for it,
// since every range answer must state that length. Every other file is
// fetched whole, checked against its manifest entry, then against the
// record, and kept when intact. A request that fails, or an entry that
// disagrees, ends the open with its own text, except for a dispensable
// file, which then reads as missing or damaged and is passed over.
Result<FileState> publication_file_state(const RemoteEngine& engine, const Manifest& manifest,
                                         const FileSum& sum, CheckedObjects& objects) {
  if (sum.name == "payloads.bin") {
    const remote::Segment* listed = remote::find_segment(manifest, sum.name);
    if (!listed) return sum.size == 0 ? FileState::Intact : FileState::Missing;
    return listed->size >= sum.size ? FileState::Intact : FileState::Damaged;
  }
  Result<std::string, remote::StoreError> bytes = engine.store->get(remote::object_path(engine, sum.name));
  if (!bytes.ok()) {
    if (bytes.error().not_found || dispensable(sum.name)) return FileState::Missing;
    return make_error(remote::fetch_error_text(sum.name, bytes.error()));
  }
  if (Status listed = remote::check_listed(manifest, sum.name, *bytes); !listed.ok()) {
    if (dispensable(sum.name)) return FileState::Damaged;
    return std::move(listed).error();
  }
  const FileState state = check_bytes(*bytes, sum);
  if (state == FileState::Intact) objects.fetched.insert_or_assign(sum.name, std::move(bytes).value());
  return state;
}

// An object that need not exist: none when the store says so.
Result<std::optional<std::string>> fetch_if_present(const RemoteEngine& engine, const Manifest& manifest,
                                                    std::string_view name) {
  Result<std::string, remote::StoreError> bytes = engine.store->get(remote::object_path(engine, name));
  if (!bytes.ok()) {
    if (bytes.error().not_found) return std::optional<std::string>();
    return make_error(remote::fetch_error_text(name, bytes.error()));
  }
  QD_TRY(remote::check_listed(manifest, name, *bytes));
  return std::optional<std::string>(std::move(bytes).value());
}

// Step 2b: the publication's checkpoint.sums, checked as the directory
// opens check theirs, the payload block sums set up from the prefix of
// payloads.sums it covers. A publication without the record opens
// unchecked, unless payloads.sums shows that its directory had one.
Result<CheckedObjects> check_publication(const RemoteEngine& engine, const Manifest& manifest) {
  CheckedObjects out;
  QD_ASSIGN_OR_RETURN(std::optional<std::string> record, fetch_if_present(engine, manifest, kCheckpointSumsName));
  if (!record) {
    QD_ASSIGN_OR_RETURN(std::optional<std::string> block_sums, fetch_if_present(engine, manifest, kPayloadSumsName));
    if (block_sums) return make_error(missing_file_text(kCheckpointSumsName));
    return out;
  }
  QD_ASSIGN_OR_RETURN(CheckpointSums sums, decode_checkpoint_sums(*record));
  FileStateOf state_of = [&](const FileSum& sum) { return publication_file_state(engine, manifest, sum, out); };
  QD_ASSIGN_OR_RETURN(out.check, check_recorded_files(sums, state_of, std::string(), CheckOptions{}));
  out.check.write_notices();
  if (const std::optional<PayloadSeal>& seal = out.check.payload_seal) {
    // The check found payloads.sums intact, so it holds its bytes.
    std::optional<std::string> bytes = out.take(kPayloadSumsName);
    if (!bytes) return make_error(missing_file_text(kPayloadSumsName));
    QD_ASSIGN_OR_RETURN(std::vector<uint32_t> block_sums, decode_payload_sums(*bytes));
    if (block_sums.size() < seal->length / kPayloadBlock) return make_error(damaged_file_text(kPayloadSumsName));
    out.payload_sums.emplace(std::move(block_sums), *seal);
  }
  return out;
}

// An object for a step of the open: the bytes the check fetched, or the
// object fetched now and checked against the manifest.
Result<std::string> take_object(const RemoteEngine& engine, const Manifest& manifest, CheckedObjects& objects,
                                std::string_view name) {
  if (std::optional<std::string> bytes = objects.take(name)) return std::move(*bytes);
  return fetch_listed(engine, manifest, name);
}

// Steps 3 to 5. A document whose own version is newer is refused as the
// local opens refuse it, header or not.
Result<Snapshot> read_snapshot(const RemoteEngine& engine, const Manifest& manifest, CheckedObjects& objects) {
  QD_ASSIGN_OR_RETURN(std::string bytes, take_object(engine, manifest, objects, kSnapshotFileName));
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot_bytes(bytes));
  if (snapshot.version > kSnapshotVersion) return make_error(newer_format_error(snapshot.version));
  return snapshot;
}

// Step 6: the cache over payloads.bin. Without a cache directory the
// budget bounds memory; with one it bounds the spill files, and memory
// keeps its default.
Result<std::unique_ptr<remote::BlockCache>> build_cache(const RemoteEngine& engine,
                                                        const Manifest& manifest, uint64_t budget,
                                                        const std::optional<std::string>& cache_dir,
                                                        std::optional<PayloadBlockSums> block_sums) {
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
  if (block_sums) cache->set_block_sums(std::move(*block_sums));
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

// Step 9 from the topology files: the six required objects (a failure
// ends the open), the three optional ones, then the load into the node map
// and edge store. An optional object is taken as absent when it cannot be
// fetched and the manifest does not list it; one the manifest lists must
// be there and match its entry, since taking it as absent would drop
// edge attributes or collections without a word.
Status restore_topology(Database& db, const RemoteEngine& engine, const Manifest& manifest,
                        CheckedObjects& objects) {
  TopologyImages images;
  std::string* required[] = {&images.nodes, &images.adj_fwd, &images.adj_rev,
                             &images.idx,   &images.slugs,   &images.dict};
  for (size_t i = 0; i < kRequiredTopology.size(); ++i) {
    QD_ASSIGN_OR_RETURN(*required[i], take_object(engine, manifest, objects, kRequiredTopology[i]));
  }
  std::optional<std::string>* optional[] = {&images.spatial, &images.edgemeta, &images.collections};
  for (size_t i = 0; i < kOptionalTopology.size(); ++i) {
    const char* name = kOptionalTopology[i];
    if (std::optional<std::string> checked = objects.take(name)) {
      *optional[i] = std::move(checked);
      continue;
    }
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
Result<FieldTable> fetch_field_table(const RemoteEngine& engine, const Manifest& manifest,
                                     CheckedObjects& objects) {
  std::optional<Error> unreadable;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    // A copy that failed the check of checkpoint.sums is passed over.
    if (objects.distrusted(name)) continue;
    if (std::optional<std::string> checked = objects.take(name)) {
      QD_ASSIGN_OR_RETURN(std::optional<FieldTable> table, read_field_table_copy(*checked));
      if (table) return std::move(*table);
      continue;
    }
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
                     CheckedObjects& objects, Snapshot snapshot) {
  const uint64_t object_size = remote::payload_object_size(manifest);
  const bool in_files = snapshot.topology_in_files;
  if (!in_files) QD_TRY(check_snapshot_nodes(snapshot, object_size));
  RestoreWork work = db.restore_snapshot(std::move(snapshot), !in_files);
  if (in_files) QD_TRY(restore_topology(db, engine, manifest, objects));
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
void load_indexes(Database& db, const RemoteEngine& engine, const Manifest& manifest,
                  CheckedObjects& objects) {
  const std::vector<std::string> gin_fields = declared_fields(db, &schema::IndexHint::fulltext);
  bool gin_loaded = false;
  if (remote::manifest_lists_gin(manifest) && !objects.distrusted("gin.bin")) {
    Result<std::string> gin = take_object(engine, manifest, objects, "gin.bin");
    gin_loaded = gin.ok() && db.load_gin_file_bytes(*gin, gin_fields);
  }
  // search.bin installs only the indexes the schemas declare.
  db.declare_search_indexes_from_schemas();
  bool search_loaded = false;
  if (remote::manifest_lists_search(manifest) && !objects.distrusted("search.bin")) {
    Result<std::string> search = take_object(engine, manifest, objects, "search.bin");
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
  QD_ASSIGN_OR_RETURN(CheckedObjects objects, check_publication(engine, manifest));
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot(engine, manifest, objects));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<remote::BlockCache> cache,
                      build_cache(engine, manifest, cache_budget_bytes, cache_dir, std::move(objects.payload_sums)));
  auto db = std::make_unique<Database>();
  db->install_payload_store(PayloadStore::remote(std::move(cache)));
  db->set_read_only();
  // The open is one call of the payload store: the restore and the
  // rebuilds fetch each block once, whatever the budget.
  PayloadCallScope call(db->view().payloads());
  QD_ASSIGN_OR_RETURN(FieldTable fields, fetch_field_table(engine, manifest, objects));
  db->set_payload_format(false, std::move(fields));
  QD_TRY(restore_graph(*db, engine, manifest, objects, std::move(snapshot)));
  // A payload that could not be fetched while restoring ends the open
  // here, before the rebuilds read every payload again.
  QD_TRY(db->view().payloads().take_read_failure());
  load_indexes(*db, engine, manifest, objects);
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
