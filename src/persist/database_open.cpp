// The log-only open of a database directory (see database_open.h).
#include "persist/database_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/checkpoint.h"
#include "persist/checkpoint_check.h"
#include "persist/deferred_topology.h"
#include "persist/open_indexes.h"
#include "persist/open_steps.h"
#include "persist/overlay_statements.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/payload_record.h"
#include "storage/payload_store.h"
#include "storage/payload_sums.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_writer.h"

namespace quendal {
namespace {

Error system_error() { return make_error(std::strerror(errno)); }

uint64_t g_conversion_bytes = 0;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Whether a file exists; only "not found" counts as absent.
Result<bool> file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return system_error();
}

Status create_directories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return make_error(ec.message());
  if (!std::filesystem::is_directory(path, ec))
    return make_error(ec ? ec.message() : std::strerror(ENOTDIR));
  return {};
}

// What identifies the snapshot.json that was read: a checkpoint finished
// by the recovery, or by another process between the read and the lock,
// replaces it.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{true, st.st_ino, st.st_size, st.st_mtim};
}

Result<int> take_lock(const std::string& dir) {
  int fd = ::open(join(dir, "db.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    Error e = errno == EWOULDBLOCK ? make_error("database is locked by another process")
                                   : system_error();
    ::close(fd);
    return e;
  }
  return fd;
}

// A new, empty payloads.bin, with its block sums from the start unless
// `sums` is off.
Status empty_payload_store(Database& db, const std::string& dir, bool sums) {
  int fd = ::open(join(dir, "payloads.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  PayloadStore store = PayloadStore::adopt_file(fd, 0);
  if (sums) QD_TRY(set_up_payload_sums(store, join(dir, kPayloadSumsName), std::nullopt, true));
  db.install_payload_store(std::move(store));
  return {};
}

// payloads.bin as it is, appended to after its last byte.
Status reuse_payload_store(Database& db, const std::string& dir, const std::optional<PayloadSeal>& seal, bool sums) {
  const std::string path = join(dir, "payloads.bin");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return system_error();
    return empty_payload_store(db, dir, sums);
  }
  QD_ASSIGN_OR_RETURN(PayloadStore store, PayloadStore::open_file(path, static_cast<uint64_t>(st.st_size)));
  if (sums) QD_TRY(set_up_payload_sums(store, join(dir, kPayloadSumsName), seal, true));
  db.install_payload_store(std::move(store));
  return {};
}

// The paged branch: the snapshot restores everything but the nodes, which
// come from the topology files mapped read-only rather than read whole, and
// the field-index files the snapshot names are mapped as images that
// answer in place of the in-memory indexes restore builds (restore builds
// only those without an image, over the files' members). The topology
// files stay deferred (persist/deferred_topology.h); the snapshot's edges
// (those with an end that is no node) go into the edge store, after the
// files' edges in every merged list, as a load puts them.
Status bring_in_paged_graph(Database& db, const std::string& dir, Snapshot snapshot) {
  QD_ASSIGN_OR_RETURN(Topology topology, Topology::map_files(dir));
  RestoreWork work = db.restore_snapshot(std::move(snapshot), false);
  QD_TRY(db.load_field_index_files(dir, work.btree_records));
  // Files' entries carry their attribute index in the low 31 bits of a
  // meta id (PAGED_META_BIT), so files with more texts than that holds
  // are loaded, where the edge store's own limit refuses them.
  if (topology.attribute_count() >= kMetaIdLimit) {
    QD_TRY(load_topology(db, topology));
    db.finish_restore(std::move(work));
    db.prefer_field_index_images();
    return {};
  }
  std::vector<SnapEdge> outside = std::exchange(work.edges, {});
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred(
      new DeferredTopology{.topology = std::move(topology), .work = std::move(work)});
  db.defer_topology(std::move(deferred));
  db.restore_edge_records(outside);
  // The field indexes no image answers are built now, over both layers,
  // so that the log replay keeps them as any write does.
  db.restore_paged_field_indexes();
  return {};
}

// Replays wal.log into `db` and cuts off what follows its last usable
// entry. Writes the notices of an unterminated group and of damage.
Status replay_log(Database& db, const std::string& dir, const std::string& wal_path,
                  uint64_t start, OpenReport& report) {
  db.set_replaying(true);
  // A put or a removal goes into a paged handle's overlay when it can,
  // and so does an edge entry (edge writes run on the files); any other
  // entry needs the files loaded first. A load that fails fails the open,
  // and no later entry is applied without them.
  Status loaded;
  Result<WalReplayOutcome> outcome = replay_wal_file(wal_path, [&](OwnedWalEntry&& entry) {
    const bool indexed = Database::changes_indexed_state(entry);
    if (loaded.ok()) {
      if (const auto* put = std::get_if<BasicWalPut<WalOwned>>(&entry))
        loaded = db.ready_for_logged_put(put->slug, put->payload);
      else if (const auto* removal = std::get_if<BasicWalRemove<WalOwned>>(&entry))
        loaded = db.ready_for_remove(seahash(removal->slug));
      else if (const auto* vector = std::get_if<BasicWalPutVector<WalOwned>>(&entry))
        loaded = db.ready_for_vector(vector->field);
      else if (indexed && !overlay_applies_entry(db, entry))
        loaded = db.load_deferred_topology();
    }
    if (!loaded.ok()) return;
    if (indexed) report.nodes_changed = true;
    db.apply_wal_entry(std::move(entry));
  }, start);
  db.set_replaying(false);
  if (!outcome.ok()) return std::move(outcome).error();
  QD_TRY(std::move(loaded));
  ReplayTail tail;
  if (std::optional<uint64_t> cut = outcome->cut_point()) {
    QD_ASSIGN_OR_RETURN(tail.set_aside, cut_wal_tail(dir, wal_path, *cut));
  }
  report_replay(*outcome, wal_path, tail);
  return {};
}

// Replays the log as replay_log does; when the system refuses a write that
// replay makes (a payload file that may not grow), the open fails with the
// system's reason and the file, and the payload files get back the lengths
// they had, so that the directory is as it was.
Status replay_log_or_undo(Database& db, const std::string& dir, const std::string& wal_path, uint64_t start,
                          OpenReport& report) {
  const std::string grown[] = {join(dir, "payloads.bin"), join(dir, kPayloadSumsName)};
  off_t lengths[] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    if (::stat(grown[i].c_str(), &st) == 0) lengths[i] = st.st_size;
  }
  auto undo = [&] {
    for (int i = 0; i < 2; ++i)
      if (lengths[i] >= 0) (void)::truncate(grown[i].c_str(), lengths[i]);
  };
  try {
    return replay_log(db, dir, wal_path, start, report);
  } catch (const PayloadWriteFailure& failure) {
    undo();
    return make_error("quendal: the open could not write `" + join(dir, failure.file()) + "`: " + failure.reason());
  } catch (const FatalError& failure) {
    undo();
    return make_error(std::string("quendal: the open could not replay the log: ") + failure.what());
  }
}

// The stale-log step of an open (see wal_mark.h): a log that names another
// checkpoint than the one in place is set aside unread. Returns the path
// it was moved to; none when the log continues the checkpoint.
Result<std::optional<std::string>> set_aside_stale_log(const std::string& dir, const std::string& wal_path,
                                                       std::optional<uint32_t> identity) {
  QD_ASSIGN_OR_RETURN(LogMark mark, read_log_mark(wal_path));
  if (log_continues(mark, identity)) return std::optional<std::string>();
  QD_ASSIGN_OR_RETURN(std::string moved, set_aside_stale_wal(dir, wal_path));
  report_stale_log(wal_path, path_in(dir, kCheckpointSumsName), moved);
  return std::optional<std::string>(std::move(moved));
}

}  // namespace

Result<FieldTable> load_field_table(const FilePath& path_of) {
  std::optional<Error> unreadable;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    Result<std::optional<std::string>> bytes = read_file_in("", path_of(name));
    if (!bytes.ok()) {
      if (!unreadable) unreadable = std::move(bytes).error();
      continue;
    }
    if (!*bytes) continue;
    QD_ASSIGN_OR_RETURN(std::optional<FieldTable> table, read_field_table_copy(**bytes));
    if (table) return std::move(*table);
  }
  if (unreadable) return std::move(*unreadable);
  return FieldTable{};
}

Status bring_in_graph(Database& db, std::optional<Snapshot> snapshot, bool has_topology,
                      const FilePath& path_of) {
  auto load_files = [&]() -> Status {
    QD_ASSIGN_OR_RETURN(Topology topology, Topology::map_files(path_of, FileImage::Use::Whole));
    return load_topology(db, topology);
  };
  if (!snapshot) {
    if (has_topology) QD_TRY(load_files());
    return {};
  }
  const bool in_files = snapshot->topology_in_files;
  RestoreWork work = db.restore_snapshot(std::move(*snapshot), !in_files);
  if (in_files) QD_TRY(load_files());
  db.finish_restore(std::move(work));
  return {};
}

Status set_up_payload_sums(PayloadStore& store, const std::string& sums_path,
                           const std::optional<PayloadSeal>& seal, bool writable) {
  const int fd = store.file_descriptor();
  if (fd < 0) return {};
  if (seal) {
    QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_file_in("", sums_path));
    if (!bytes) return make_error(missing_file_text(kPayloadSumsName));
    QD_ASSIGN_OR_RETURN(std::vector<uint32_t> sums, decode_payload_sums(*bytes));
    if (sums.size() < seal->length / kPayloadBlock) return make_error(damaged_file_text(kPayloadSumsName));
    QD_TRY(check_payload_tail(fd, *seal));
    store.set_block_check(std::make_unique<PayloadBlockCheck>(std::move(sums), *seal));
  }
  if (!writable) return {};
  const FilePayloads* file = store.file();
  assert(file != nullptr);  // Requires: a writable store is the file store.
  // A sealed sums file is continued, never started again: the checkpoint
  // holds its prefix.
  if (seal) {
    QD_ASSIGN_OR_RETURN(std::unique_ptr<PayloadSumWriter> sums, PayloadSumWriter::resume(sums_path, fd, file->end(), seal->length));
    store.set_block_sums(std::move(sums));
  } else if (file->end() == 0) {
    QD_ASSIGN_OR_RETURN(std::unique_ptr<PayloadSumWriter> sums, PayloadSumWriter::create(sums_path));
    store.set_block_sums(std::move(sums));
  }
  return {};
}

void report_replay(const WalReplayOutcome& outcome, const std::string& wal_path, const ReplayTail& tail) {
  if (outcome.group_open) {
    std::fprintf(stderr,
                 "quendal: WAL at `%s` had an incomplete transaction — discarded uncommitted "
                 "entries.\n",
                 wal_path.c_str());
  }
  if (outcome.damaged && !(tail.quiet_cut_short && outcome.cut_short)) {
    if (tail.can_compact) {
      std::fprintf(stderr,
                   "quendal: WAL at `%s` had a corrupted frame — replayed up to last good entry. "
                   "Run compact() to clean up.\n",
                   wal_path.c_str());
    } else {
      std::fprintf(stderr,
                   "quendal: WAL at `%s` had a corrupted frame — replayed up to last good entry. "
                   "This read-only handle leaves the log as it is.\n",
                   wal_path.c_str());
    }
    if (tail.set_aside)
      std::fprintf(stderr, "quendal: the bytes after it were set aside in `%s`.\n", tail.set_aside->c_str());
  }
  std::fflush(stderr);
}

void report_stale_log(const std::string& wal_path, const std::string& sums_path,
                      const std::optional<std::string>& set_aside) {
  std::fprintf(stderr,
               "quendal: WAL at `%s` follows another checkpoint than the one recorded in `%s` — none of it "
               "was replayed. %s%s%s\n",
               wal_path.c_str(), sums_path.c_str(), set_aside ? "It was set aside in `" : "This read-only handle leaves it as it is.",
               set_aside ? set_aside->c_str() : "", set_aside ? "`." : "");
  std::fflush(stderr);
}

void report_missing_log(const std::string& wal_path) {
  struct stat st;
  const bool missing = ::stat(wal_path.c_str(), &st) != 0;
  if (!missing && st.st_size > 0) return;
  report_absent_log(wal_path, missing);
}

void report_absent_log(const std::string& wal_path, bool missing) {
  std::fprintf(stderr,
               "quendal: WAL at `%s` is %s — opened as of the last checkpoint; writes logged after it, if "
               "any, are lost.\n",
               wal_path.c_str(), missing ? "missing" : "empty");
  std::fflush(stderr);
}

void TEST_set_snapshot_conversion_bytes(uint64_t bytes) { g_conversion_bytes = bytes; }

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path,
                                                    const OpenOptions& options,
                                                    OpenReport* report) {
  if (options.read_only) return open_read_only(path);
  QD_TRY(create_directories(path));
  const std::string snapshot_path = join(path, kSnapshotFileName);
  // Read before anything is created, so that a refused snapshot leaves the
  // directory as it was.
  FileStamp stamp = stamp_of(snapshot_path);
  const FilePath direct = [&](std::string_view name) { return path_in(path, name); };
  Result<std::optional<Snapshot>> first_read = read_snapshot_file(path);
  if (!first_read.ok()) {
    // A snapshot.json that the record says is damaged is reported so.
    QD_ASSIGN_OR_RETURN(CheckpointCheck check, check_checkpoint(path, direct, CheckOptions{options.paged, false}));
    check.write_notices();
    return std::move(first_read).error();
  }
  std::optional<Snapshot> snapshot = std::move(*first_read);
  QD_ASSIGN_OR_RETURN(int lock, take_lock(path));
  auto db = std::make_unique<Database>();
  db->attach_directory(path, lock);  // the lock is released with the Database, also on failure below
  QD_ASSIGN_OR_RETURN(CheckpointRecovery recovery, recover_checkpoint(path));
  QD_ASSIGN_OR_RETURN(CheckpointCheck check, check_checkpoint(path, direct, CheckOptions{options.paged, true}));
  check.write_notices();
  if (recovery.changed_files || !(stamp_of(snapshot_path) == stamp)) {
    QD_ASSIGN_OR_RETURN(snapshot, read_snapshot_file(path));
  }
  QD_ASSIGN_OR_RETURN(bool has_topology, file_exists(join(path, "nodes.bin")));
  QD_ASSIGN_OR_RETURN(FieldTable field_table, load_field_table(check.trusted(direct)));
  const bool has_checkpoint = snapshot.has_value() || has_topology;
  // Beside a checkpoint without a record (written before records existed)
  // no payloads.sums is started: its presence tells a later open that the
  // record was written (checkpoint_check.h). The next compaction writes
  // both.
  const bool payload_sums = !has_checkpoint || check.recorded;
  if (snapshot ? snapshot->is_disk_backed : has_topology) {
    QD_TRY(reuse_payload_store(*db, path, check.payload_seal, payload_sums));
  } else {
    QD_TRY(empty_payload_store(*db, path, payload_sums));
  }
  db->set_payload_format(options.binary_payloads, std::move(field_table));
  db->apply_open_options(options);
  db->set_checkpoint_identity(check.identity);
  // Not while a kept marker names a superseded log: the conversion's
  // marker, which supersedes none, would replace it.
  const bool convert = snapshot && recovery.replay_from == 0 && stamp_of(snapshot_path).size >
                                       static_cast<off_t>(g_conversion_bytes ? g_conversion_bytes : kSnapshotConversionBytes);
  QD_ASSIGN_OR_RETURN(bool has_collections, file_exists(join(path, "collections.bin")));
  if (options.paged && snapshot && snapshot->topology_in_files && has_topology && has_collections) {
    QD_TRY(bring_in_paged_graph(*db, path, std::move(*snapshot)));
  } else {
    QD_TRY(bring_in_graph(*db, std::move(snapshot), has_topology,
                          [&](std::string_view name) { return path_in(path, name); }));
  }
  if (convert) (void)db->compact();

  const std::string wal_path = join(path, "wal.log");
  OpenReport local;
  OpenReport& found = report ? *report : local;
  QD_ASSIGN_OR_RETURN(bool has_log, file_exists(wal_path));
  // A log that a kept marker vouches for (replay_from above 0) goes on
  // from the superseded one, whose mark is the previous checkpoint's.
  std::optional<std::string> stale;
  if (has_log && recovery.replay_from == 0) {
    QD_ASSIGN_OR_RETURN(stale, set_aside_stale_log(path, wal_path, db->checkpoint_identity()));
  }
  if (has_checkpoint && !stale && !recovery.log_was_rotating) report_missing_log(wal_path);
  if (has_log && !stale) QD_TRY(replay_log_or_undo(*db, path, wal_path, recovery.replay_from, found));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<WalWriter> writer,
                      WalWriter::open(wal_path, options.binary_wal,
                                      mark_for_new_log(db->checkpoint_identity(), has_checkpoint)));
  db->install_wal_writer(std::move(writer));
  const IndexOpenMode indexes{found.nodes_changed, has_checkpoint, true};
  // Indexes built over a deferred topology would miss its nodes (and a
  // file written from them would lose them for good): they wait for the
  // load, which every reader of an index runs first.
  if (!db->defer_index_step(indexes)) open_indexes(*db, path, indexes, found);
  return db;
}

void Database::attach_directory(std::string path, int lock) {
  directory = std::move(path);
  lock_fd = lock;
}

void Database::install_payload_store(PayloadStore store) { payloads = std::move(store); }

void Database::set_payload_format(bool binary, FieldTable fields) {
  payloads.write_binary = binary;
  payloads.field_table = std::move(fields);
}

void Database::apply_open_options(const OpenOptions& options) {
  wal_compact_bytes = options.wal_compact_bytes;
  overlay_node_limit = options.overlay_node_limit;
  auto_compact = options.auto_compact_mode == 2;
  no_sync = options.no_sync;
  compact_on_close = options.compact_on_close == 1;
}

}  // namespace quendal

namespace quendal::session {

// The session's directory opens (lib/session.h).
Result<std::unique_ptr<Database>> open_directory(const std::string& path) {
  return open_database_dir(path, OpenOptions{});
}

Result<std::unique_ptr<Database>> open_paged(const std::string& path) {
  OpenOptions options;
  options.paged = true;
  return open_database_dir(path, options);
}

Result<std::unique_ptr<Database>> open_read_only(const std::string& path) {
  return quendal::open_read_only(path);
}

}  // namespace quendal::session
