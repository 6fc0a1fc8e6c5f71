// Database lookups and the services every write runs around its apply
// step: the log append, the after-write hook and the deferred index work.
#include "lib/database.h"

#include <unistd.h>

#include <chrono>

#include "common/hash.h"
#include "geo/spatial_grid.h"
#include "lib/text_indexes.h"
#include "storage/topology/topology.h"
#include "storage/wal/wal_writer.h"

namespace quendal {
namespace {

constexpr char kWalUnusable[] =
    "quendal: WAL is unusable after an earlier failure — reopen the database";
constexpr char kWalWriteFailed[] = "quendal: WAL write failed — disk error";
constexpr char kWalFsyncFailed[] = "quendal: WAL fsync failed — disk error";
// Frames a batch call holds back are written out once they reach this
// many bytes, so that a long batch keeps a bounded buffer.
constexpr size_t kHeldWalBytes = size_t{4} << 20;

}  // namespace

Database::Database() = default;

Database::~Database() {
  close_hook();
  if (wal_writer_ && !wal_failed_) {
    // A bulk scope left open (or a batch cut short) may have written frames
    // that were never flushed to disk.
    if (wal_writer_->has_pending() || (wal_writer_->unsynced() && !no_sync)) {
      if (wal_writer_->write_pending().ok() && !no_sync) (void)wal_writer_->sync();
    }
  }
  wal_writer_.reset();
  if (lock_fd >= 0) ::close(lock_fd);
}


std::optional<PayloadLocation> Database::payload_location(NodeId id) const {
  if (const NodeData* n = nodes.find(id)) return PayloadLocation{n->payload_offset, n->payload_len};
  const Topology* files = deferred_topology();
  if (!files || !contains_node(id)) return std::nullopt;
  std::optional<uint64_t> i = files->find_node(id);
  if (!i) return std::nullopt;
  std::optional<TopoNodeRecord> record = files->node_record(*i);
  if (!record) return std::nullopt;
  return PayloadLocation{record->payload_offset, record->payload_len};
}

std::optional<std::vector<NodeId>> Database::collection_members(uint64_t collection_hash) const {
  uint32_t index = collections.find(collection_hash);
  if (index == kNoCollection) return std::nullopt;
  if (deferred_) return paged_members(index);
  return collections.at(index).live_members();
}

uint64_t Database::member_count(uint32_t collection) const {
  if (collection == kNoCollection) return 0;
  if (deferred_) return paged_members(collection).size();
  return collections.at(collection).live;
}

std::vector<uint64_t> Database::member_ranks(std::span<const NodeId> ids) const {
  std::vector<uint64_t> out(ids.size(), UINT64_MAX);
  if (deferred_) {
    paged_member_ranks(ids, out);
    return out;
  }
  for (size_t i = 0; i < ids.size(); ++i)
    if (const NodeData* n = nodes.find(ids[i])) out[i] = n->member_pos;
  return out;
}

size_t Database::node_count() const { return deferred_ ? paged_node_count() : nodes.size(); }

std::optional<std::string_view> Database::collection_name(uint64_t collection_hash) const {
  uint32_t index = collections.find(collection_hash);
  if (index == kNoCollection || !collections.at(index).named) return std::nullopt;
  return std::string_view(collections.at(index).name);
}

std::string_view Database::collection_of(const NodeData& node) const {
  if (node.collection == kNoCollection) return {};
  return collections.at(node.collection).name;
}

std::optional<uint64_t> Database::collection_hash_of(const NodeData& node) const {
  if (node.collection == kNoCollection) return std::nullopt;
  return collections.at(node.collection).hash;
}

std::vector<NodeId> Database::all_node_ids() const {
  if (deferred_) return paged_node_ids();
  std::vector<NodeId> out;
  out.reserve(nodes.size());
  for (const NodeData& n : nodes.records()) out.push_back(n.id);
  return out;
}

std::optional<json::Value> Database::read_node_value(NodeId id) const {
  std::optional<PayloadLocation> at = payload_location(id);
  if (!at) return std::nullopt;
  return payloads.read_value(at->offset, at->length);
}

std::optional<std::string> Database::node_slug(NodeId id) const {
  NodeRef n = resolve_node(id);
  if (!n) return std::nullopt;
  return std::string(n->slug());
}

Result<std::optional<std::string>> Database::read_payload_text(std::string_view slug) const {
  std::optional<PayloadLocation> at = payload_location(seahash(slug));
  if (!at) return std::optional<std::string>();
  std::optional<std::string> text = payloads.read_json_text(at->offset, at->length);
  if (!text) return make_error("cannot read the payload of '" + std::string(slug) + "'");
  return text;
}

std::optional<std::pair<std::string, json::Value>> Database::edge_type_between(
    NodeId from, NodeId to, uint64_t type_hash) const {
  AdjView out = out_edges(from);
  if (!out) return std::nullopt;
  for (const AdjEntry& e : *out) {
    if (e.peer != to || (type_hash != 0 && e.type_hash != type_hash)) continue;
    const std::string* name = edges.type_name(e.type_hash);
    std::optional<json::Object> attrs = edge_attributes(e);
    return std::make_pair(name ? *name : std::string(),
                          json::Value(attrs ? std::move(*attrs) : json::Object()));
  }
  return std::nullopt;
}

void Database::install_wal_writer(std::unique_ptr<WalWriter> writer) {
  wal_format = writer->binary() ? WalFormat::Binary : WalFormat::Json;
  writer->sync_mode = wal_sync;
  wal_writer_ = std::move(writer);
}

void Database::set_wal_sync(WalSync mode) {
  wal_sync = mode;
  if (wal_writer_) wal_writer_->sync_mode = mode;
}

void Database::check_writable() const {
  if (wal_failed_ || payloads.failed()) throw FatalError(kWalUnusable);
}

void Database::fail_wal(const char* message) {
  wal_failed_ = true;
  throw FatalError(message);
}

Status Database::wal_append(const WalEntry& entry) {
  if (TEST_wal_observer) TEST_wal_observer(entry, TEST_wal_observer_context);
  if (!wal_writer_) return {};
  check_writable();
  QD_TRY(wal_writer_->add(entry));
  if (!hold_wal_frames || wal_writer_->pending_bytes() >= kHeldWalBytes) {
    if (!wal_writer_->write_pending().ok()) fail_wal(kWalWriteFailed);
  }
  if (!hold_wal_frames && !bulk && !no_sync) {
    if (!wal_writer_->sync().ok()) fail_wal(kWalFsyncFailed);
  }
  return {};
}

Status Database::append_wal_batch(std::span<const WalEntry> entries) {
  if (!wal_writer_) return {};
  check_writable();
  QD_TRY(wal_writer_->add_batch(entries));
  if (!hold_wal_frames || wal_writer_->pending_bytes() >= kHeldWalBytes) {
    if (!wal_writer_->write_pending().ok()) fail_wal(kWalWriteFailed);
  }
  return {};
}

void Database::release_held_wal() {
  hold_wal_frames = false;
  if (!wal_writer_ || !wal_writer_->has_pending()) return;
  if (!wal_writer_->write_pending().ok()) fail_wal(kWalWriteFailed);
}

void Database::sync_wal() {
  ++TEST_wal_syncs;
  if (!wal_writer_ || no_sync) return;
  check_writable();
  // Nothing written since the last flush to disk: nothing to flush.
  if (!wal_writer_->has_pending() && !wal_writer_->unsynced()) return;
  if (!wal_writer_->write_pending().ok()) fail_wal(kWalWriteFailed);
  if (!wal_writer_->sync().ok()) fail_wal(kWalFsyncFailed);
}

void Database::wal_fsync_expect(const Status& synced) {
  if (!synced.ok()) fail_wal("quendal: WAL fsync failed");
}

void Database::after_write() {
  // Never inside a bulk section or a COMMIT: a compaction there would
  // write half a transaction into the snapshot.
  if (!auto_compact || bulk || txn_depth > 0 || compacting) return;
  auto_compact_check();
}

void Database::flush_deferred_index_work() {
  ++TEST_index_flushes;
  // Nothing queues index work yet, so the lists are empty.
  pending_gin.clear();
  pending_bm25.clear();
  pending_search.clear();
  defer_upkeep = false;
}

int64_t Database::put_time_ms() const {
  if (batch_now_ms) return *batch_now_ms;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quendal
