// The Database's construction and the services every write runs around its apply
// step: the log append, the after-write hook and the deferred index work.
#include "lib/database.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/hash.h"
#include "geo/spatial_grid.h"
#include "lib/text_indexes.h"
#include "lib/view_map.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_files.h"
#include "storage/payload_store.h"
#include "storage/topology/topology.h"
#include "storage/wal/wal_writer.h"
#include "vector/compact_index.h"
#include "vector/hnsw_graph.h"
#include "vector/vector_store.h"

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

// The stores database.h holds through a pointer (see its State).
struct Database::HeldStores {
  CollectionTable collections;
  VectorStores vectors;
  schema::SchemaMap schemas;
  HnswGraphs hnsw_graphs;
  BtreeIndexes btree_indexes;
  FieldIndexFiles field_index_files;
  PayloadStore payloads;
};

Database::Database() : Database(std::make_unique<HeldStores>()) {}

Database::Database(std::unique_ptr<HeldStores> held)
    : StoreView(Stores{.nodes = &nodes,
                       .collections = &held->collections,
                       .payloads = &held->payloads,
                       .edges = &edges,
                       .btree_indexes = &held->btree_indexes,
                       .field_index_files = &held->field_index_files,
                       .vectors = &held->vectors,
                       .hnsw_graphs = &held->hnsw_graphs,
                       .hnsw_metrics = &hnsw_metrics,
                       .ef_search = &ef_search,
                       .spatial_grid = &spatial_grid,
                       .schemas = &held->schemas}),
      TEST_payload_len_limit(kMaxPayloadLen),
      held_(std::move(held)),
      collections(held_->collections),
      vectors(held_->vectors),
      schemas(held_->schemas),
      hnsw_graphs(held_->hnsw_graphs),
      compact_indexes(std::make_unique<CompactIndexes>()),
      btree_indexes(held_->btree_indexes),
      field_index_files(held_->field_index_files),
      payloads(held_->payloads),
      views(std::make_unique<ViewMap>()) {}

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


void Database::install_wal_writer(std::unique_ptr<WalWriter> writer) {
  wal_format = writer->binary() ? WalFormat::Binary : WalFormat::Json;
  writer->sync_mode = wal_sync;
  wal_writer_ = std::move(writer);
}

void Database::set_wal_sync(WalSync mode) {
  wal_sync = mode;
  if (wal_writer_) wal_writer_->sync_mode = mode;
}

bool Database::writable() const { return !wal_failed_ && !payloads.failed(); }

void Database::check_writable() const {
  if (!writable()) throw FatalError(kWalUnusable);
}

void Database::fail_wal(const char* message) {
  wal_failed_ = true;
  throw FatalError(message);
}

Status Database::wal_append(const WalEntry& entry) {
  if (TEST_wal_observer) TEST_wal_observer(entry, TEST_wal_observer_context);
  if (!wal_writer_) return {};
  check_writable();
  QD_TRY(add_frames(std::span<const WalEntry>(&entry, 1)));
  write_out_frames();
  if (!hold_wal_frames && !bulk && !no_sync) {
    if (!wal_writer_->sync().ok()) fail_wal(kWalFsyncFailed);
  }
  return {};
}

Status Database::append_wal_batch(std::span<const WalEntry> entries) {
  if (!wal_writer_) return {};
  check_writable();
  QD_TRY(add_frames(entries));
  write_out_frames();
  return {};
}

Status Database::add_frames(std::span<const WalEntry> entries) {
  StatementGroup& group = statement_group_;
  if (!group.armed || group.begun || entries.empty()) return wal_writer_->add_batch(entries);
  if (!group.holding && entries.size() == 1) {
    const size_t at = wal_writer_->pending_bytes();
    QD_TRY(wal_writer_->add_batch(entries));
    group.holding = true;
    group.first_at = at;
    return {};
  }
  const WalEntry begin = WalTxnBegin{};
  QD_TRY(group.holding ? wal_writer_->add_before(group.first_at, begin) : wal_writer_->add_batch({&begin, 1}));
  group.begun = true;
  group.holding = false;
  return wal_writer_->add_batch(entries);
}

void Database::write_out_frames() {
  // A statement's one frame so far waits: TxnBegin may yet go before it.
  if (statement_group_.holding) return;
  if (hold_wal_frames && wal_writer_->pending_bytes() < kHeldWalBytes) return;
  if (!wal_writer_->write_pending().ok()) fail_wal(kWalWriteFailed);
}

void Database::release_held_wal() {
  hold_wal_frames = false;
  if (!wal_writer_ || !wal_writer_->has_pending()) return;
  write_out_frames();
}

bool Database::begin_statement_group() {
  if (!wal_writer_ || txn_depth > 0 || statement_group_.armed) return false;
  statement_group_ = StatementGroup{.armed = true};
  return true;
}

void Database::end_statement_group() {
  const StatementGroup group = std::exchange(statement_group_, StatementGroup{});
  if (!wal_writer_ || !writable()) return;
  // TxnEnd is a frame of a few fixed bytes: it cannot be refused.
  if (group.begun) (void)wal_writer_->add(WalTxnEnd{});
  write_out_frames();
}

void Database::sync_wal() {
  ++TEST_wal_syncs;
  if (!wal_writer_ || no_sync || statement_group_.holding) return;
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
  reclaim_payloads_when_due();
  // Never inside a bulk section or a COMMIT: a compaction there would
  // write half a transaction into the snapshot.
  if (!auto_compact || bulk || txn_depth > 0 || compacting) return;
  auto_compact_check();
}

void Database::end_bulk() {
  bulk = false;
  sync_wal();
  after_write();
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

const ViewMap& Database::materialized_views() const { return *views; }

void Database::define_materialized_view(std::string name, MaterializedView view) {
  views->insert_or_assign(std::move(name), std::move(view));
}

const char* read_only_refusal(const Database& db) {
  return db.view().payloads().is_remote() ? kRemoteWriteRefusal : kReadOnlyRefusal;
}

}  // namespace quendal
