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

#include "lib/database.h"
#include "lib/snapshot.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_writer.h"

namespace quendal {
namespace {

Error system_error() { return make_error(std::strerror(errno)); }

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

// The snapshot steps, and the checkpoint files the open cannot restore
// yet. They run before anything in the directory is created or emptied, so
// that every refusal (a newer format, a damaged snapshot.json, a checkpoint
// left for restore) leaves the directory as it was.
Status refuse_checkpoint_files(const std::string& dir) {
  QD_ASSIGN_OR_RETURN(std::optional<Snapshot> snapshot, read_snapshot_file(dir));
  if (snapshot) return make_error("restoring snapshot.json is not supported yet");
  QD_ASSIGN_OR_RETURN(bool topology, file_exists(join(dir, "nodes.bin")));
  if (topology) return make_error("topology files are not supported yet");
  return {};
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

Status empty_payload_store(Database& db, const std::string& dir, bool binary_payloads) {
  int fd = ::open(join(dir, "payloads.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  db.payloads = PayloadStore::adopt_file(fd, 0);
  db.payloads.write_binary = binary_payloads;
  return {};
}

// Replays wal.log into `db` and cuts off what follows its last usable
// entry. Writes the notices of an unterminated group and of damage.
Status replay_log(Database& db, const std::string& dir, const std::string& wal_path,
                  OpenReport& report) {
  db.replaying = 1;
  Result<WalReplayOutcome> outcome = replay_wal_file(wal_path, [&](OwnedWalEntry&& entry) {
    if (Database::changes_indexed_state(entry)) report.nodes_changed = true;
    db.apply_wal_entry(std::move(entry));
  });
  db.replaying = 0;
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

Result<std::unique_ptr<Database>> open_database_dir(const std::string& path,
                                                    const OpenOptions& options,
                                                    OpenReport* report) {
  QD_TRY(create_directories(path));
  QD_TRY(refuse_checkpoint_files(path));
  QD_ASSIGN_OR_RETURN(int lock, take_lock(path));
  auto db = std::make_unique<Database>();
  db->lock_fd = lock;  // released with the Database, also on failure below
  db->directory = path;
  QD_TRY(empty_payload_store(*db, path, options.binary_payloads));
  db->wal_compact_bytes = options.wal_compact_bytes;
  db->overlay_node_limit = options.overlay_node_limit;
  db->auto_compact = options.auto_compact_mode;
  db->no_sync = options.no_sync ? 1 : 0;

  const std::string wal_path = join(path, "wal.log");
  OpenReport local;
  QD_ASSIGN_OR_RETURN(bool has_log, file_exists(wal_path));
  if (has_log) QD_TRY(replay_log(*db, path, wal_path, report ? *report : local));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<WalWriter> writer, WalWriter::open(wal_path, options.binary_wal));
  db->install_wal_writer(std::move(writer));
  return db;
}

}  // namespace quendal
