// The log-only open of a database directory (see database_open.h).
#include "lib/database_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "lib/checkpoint.h"
#include "lib/database.h"
#include "lib/restore.h"
#include "lib/snapshot.h"
#include "lib/topology_files.h"
#include "storage/checkpoint_files.h"
#include "storage/payload_record.h"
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

Status empty_payload_store(Database& db, const std::string& dir) {
  int fd = ::open(join(dir, "payloads.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  db.payloads = PayloadStore::adopt_file(fd, 0);
  return {};
}

// payloads.bin as it is, appended to after its last byte.
Status reuse_payload_store(Database& db, const std::string& dir) {
  const std::string path = join(dir, "payloads.bin");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return system_error();
    return empty_payload_store(db, dir);
  }
  QD_ASSIGN_OR_RETURN(PayloadStore store, PayloadStore::open_file(path, static_cast<uint64_t>(st.st_size)));
  db.payloads = std::move(store);
  return {};
}

// The first of the three field-table copies that reads; an empty table
// when none does. A copy written by a newer version fails the open, and so
// does a read error when no later copy reads: a failing disk must not pass
// for a directory without a field table.
Result<FieldTable> load_field_table(const std::string& dir) {
  std::optional<Error> unreadable;
  for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"}) {
    Result<std::optional<std::string>> bytes = read_file_in(dir, name);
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

// The topology files loaded into the node map and the edge store.
Status load_topology_files(Database& db, const std::string& dir) {
  QD_ASSIGN_OR_RETURN(TopologyImages images, read_topology_images(dir));
  return load_topology(db, std::move(images));
}

// Nodes and edges: from the snapshot, from the topology files, or both
// (the snapshot then holds the edges the files cannot); the field indexes
// and the rebuilds restore collects run once every node is in memory.
Status bring_in_graph(Database& db, const std::string& dir, std::optional<Snapshot> snapshot, bool has_topology) {
  if (!snapshot) {
    if (has_topology) QD_TRY(load_topology_files(db, dir));
    return {};
  }
  const bool in_files = snapshot->topology_in_files;
  RestoreWork work = db.restore_snapshot(std::move(*snapshot), !in_files);
  if (in_files) QD_TRY(load_topology_files(db, dir));
  db.finish_restore(std::move(work));
  return {};
}

// Replays wal.log into `db` and cuts off what follows its last usable
// entry. Writes the notices of an unterminated group and of damage.
Status replay_log(Database& db, const std::string& dir, const std::string& wal_path,
                  uint64_t start, OpenReport& report) {
  db.replaying = true;
  Result<WalReplayOutcome> outcome = replay_wal_file(wal_path, [&](OwnedWalEntry&& entry) {
    if (Database::changes_indexed_state(entry)) report.nodes_changed = true;
    db.apply_wal_entry(std::move(entry));
  }, start);
  db.replaying = false;
  if (!outcome.ok()) return std::move(outcome).error();
  if (outcome->group_open) {
    std::fprintf(stderr,
                 "quendal: WAL at `%s` had an incomplete transaction — discarded uncommitted "
                 "entries.\n",
                 wal_path.c_str());
  }
  if (outcome->damaged) {
    std::fprintf(stderr,
                 "quendal: WAL at `%s` had a corrupted frame — replayed up to last good entry. "
                 "Run compact() to clean up.\n",
                 wal_path.c_str());
  }
  std::fflush(stderr);
  if (std::optional<uint64_t> cut = outcome->cut_point()) QD_TRY(cut_wal_tail(dir, wal_path, *cut));
  return {};
}

}  // namespace

void TEST_set_snapshot_conversion_bytes(uint64_t bytes) { g_conversion_bytes = bytes; }

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path,
                                                    const OpenOptions& options,
                                                    OpenReport* report) {
  QD_TRY(create_directories(path));
  const std::string snapshot_path = join(path, kSnapshotFileName);
  // Read before anything is created, so that a refused snapshot leaves the
  // directory as it was.
  FileStamp stamp = stamp_of(snapshot_path);
  QD_ASSIGN_OR_RETURN(std::optional<Snapshot> snapshot, read_snapshot_file(path));
  QD_ASSIGN_OR_RETURN(int lock, take_lock(path));
  auto db = std::make_unique<Database>();
  db->lock_fd = lock;  // released with the Database, also on failure below
  db->directory = path;
  QD_ASSIGN_OR_RETURN(CheckpointRecovery recovery, recover_checkpoint(path));
  if (recovery.changed_files || !(stamp_of(snapshot_path) == stamp)) {
    QD_ASSIGN_OR_RETURN(snapshot, read_snapshot_file(path));
  }
  QD_ASSIGN_OR_RETURN(bool has_topology, file_exists(join(path, "nodes.bin")));
  QD_ASSIGN_OR_RETURN(FieldTable field_table, load_field_table(path));
  if (snapshot ? snapshot->is_disk_backed : has_topology) QD_TRY(reuse_payload_store(*db, path));
  else QD_TRY(empty_payload_store(*db, path));
  db->payloads.write_binary = options.binary_payloads;
  db->payloads.field_table = std::move(field_table);
  db->wal_compact_bytes = options.wal_compact_bytes;
  db->overlay_node_limit = options.overlay_node_limit;
  db->auto_compact = options.auto_compact_mode == 2;
  db->no_sync = options.no_sync;
  db->compact_on_close = options.compact_on_close == 1;
  // Not while a kept marker names a superseded log: the conversion's
  // marker, which supersedes none, would replace it.
  const bool convert = snapshot && recovery.replay_from == 0 && stamp_of(snapshot_path).size >
                                       static_cast<off_t>(g_conversion_bytes ? g_conversion_bytes : kSnapshotConversionBytes);
  QD_TRY(bring_in_graph(*db, path, std::move(snapshot), has_topology));
  if (convert) (void)db->compact();

  const std::string wal_path = join(path, "wal.log");
  OpenReport local;
  QD_ASSIGN_OR_RETURN(bool has_log, file_exists(wal_path));
  if (has_log) QD_TRY(replay_log(*db, path, wal_path, recovery.replay_from, report ? *report : local));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<WalWriter> writer, WalWriter::open(wal_path, options.binary_wal));
  db->install_wal_writer(std::move(writer));
  return db;
}

}  // namespace quendal
