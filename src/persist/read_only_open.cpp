// The read-only open of a database directory (see database_open.h). It runs
// beside a writer that may append to wal.log and payloads.bin and compact
// at any moment, so it opens nothing for writing and settles consistency by
// checking, after it has read everything, that it read one checkpoint:
// checkpoint.commit is absent or the same file with the same bytes as at
// the start, and snapshot.json is the very file it read (a held descriptor
// keeps its inode from being reused). A compaction replaces both by
// renames, snapshot.json last and before the log rotates, so a change
// between the start and the check shows in one of them; the attempt is
// then thrown away and the open starts again. Its notices (a file the
// check found failing, a log that names another checkpoint) are written
// only by the attempt that is kept, and an attempt that found a failing
// file while a checkpoint's files were being installed is thrown away too:
// the file may have moved under the check rather than be damaged.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/database.h"
#include "persist/checkpoint_check.h"
#include "persist/database_open.h"
#include "persist/open_indexes.h"
#include "persist/open_steps.h"
#include "persist/restore.h"
#include "persist/snapshot.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/payload_store.h"
#include "storage/payload_sums.h"
#include "storage/wal/wal_mark.h"
#include "storage/wal/wal_reader.h"

namespace quendal {
namespace {

// A writer compacting in a loop may change the directory under several
// attempts in a row; each retry waits a little longer (1 ms more each
// time, at most 20 ms), so the retries span about three seconds.
constexpr int kAttempts = 160;
constexpr const char* kWalLog = "wal.log";

Error system_error() { return make_error(std::strerror(errno)); }

// A descriptor closed with its holder.
struct HeldFile {
  int fd = -1;
  HeldFile() = default;
  explicit HeldFile(int f) : fd(f) {}
  HeldFile(HeldFile&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  HeldFile& operator=(HeldFile&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~HeldFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file for reading; none when it does not exist.
Result<std::optional<HeldFile>> open_if_present(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return std::optional<HeldFile>(HeldFile(fd));
  if (errno == ENOENT) return std::optional<HeldFile>();
  return system_error();
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

Identity identity_of(const HeldFile& file) {
  struct stat st {};
  (void)::fstat(file.fd, &st);
  return Identity{st.st_dev, st.st_ino};
}

// checkpoint.commit as the attempt found it, and checkpoint.sums, whose
// bytes name the checkpoint in place: a compaction that ran whole while the
// attempt read (the marker absent at both ends) still changes them.
struct MarkerState {
  std::optional<Identity> identity;
  std::optional<std::string> bytes;
  std::optional<std::string> sums;
  bool operator==(const MarkerState&) const = default;
};

Result<MarkerState> read_marker(const std::string& dir) {
  MarkerState out;
  out.identity = identity_of(path_in(dir, kCheckpointFileName));
  QD_ASSIGN_OR_RETURN(out.bytes, read_file_in(dir, kCheckpointFileName));
  if (!out.bytes) out.identity.reset();
  QD_ASSIGN_OR_RETURN(out.sums, read_file_in(dir, kCheckpointSumsName));
  return out;
}

// Where the attempt reads each file: the committed checkpoint's files from
// their ".tmp" names while those exist, and the files it deletes as absent
// (the empty path, which no open finds).
struct CheckpointView {
  std::string dir;
  std::vector<std::string> from_tmp;
  std::vector<std::string> removed;

  std::string path(std::string_view name) const {
    if (std::find(removed.begin(), removed.end(), name) != removed.end()) return {};
    if (std::find(from_tmp.begin(), from_tmp.end(), name) != from_tmp.end())
      return path_in(dir, std::string(name) + ".tmp");
    return path_in(dir, name);
  }
};

Result<CheckpointView> view_of(const std::string& dir, const std::optional<CheckpointCommit>& commit) {
  CheckpointView view{dir, {}, {}};
  if (!commit) return view;
  for (const std::string& name : commit->install) {
    QD_ASSIGN_OR_RETURN(bool pending, exists_in(dir, name + ".tmp"));
    if (pending) view.from_tmp.push_back(name);
  }
  view.removed = commit->remove;
  return view;
}

// The offset from which wal.log holds frames the checkpoint does not:
// none when the log is wholly the superseded one.
Result<std::optional<uint64_t>> replay_start(const std::string& wal_path,
                                             const std::optional<CheckpointCommit>& commit) {
  if (!commit || commit->superseded_len == kNoSupersededLog) return std::optional<uint64_t>(0);
  QD_ASSIGN_OR_RETURN(std::optional<FilePrefix> log, scan_file_prefix(wal_path, commit->superseded_len));
  const bool holds = log && log->length >= commit->superseded_len && log->prefix_crc == commit->superseded_crc;
  if (!holds) return std::optional<uint64_t>(0);  // already rotated: a new log
  if (log->length == commit->superseded_len) return std::optional<uint64_t>();
  return std::optional<uint64_t>(commit->superseded_len);
}

// The payload store: payloads.bin below its present length when the
// checkpoint's nodes point into it, checked against its block sums when
// the checkpoint records them; else memory alone.
Status set_payload_store(Database& db, const CheckpointView& view, bool file_backed,
                         const std::optional<PayloadSeal>& seal) {
  const std::string path = view.path("payloads.bin");
  struct stat st;
  if (!file_backed || ::stat(path.c_str(), &st) != 0) {
    if (file_backed && errno != ENOENT) return system_error();
    // A pending payloads.bin.tmp that is gone was just installed: the
    // attempt starts again rather than read without the file.
    if (file_backed && std::find(view.from_tmp.begin(), view.from_tmp.end(), "payloads.bin") != view.from_tmp.end())
      return system_error();
    QD_ASSIGN_OR_RETURN(PayloadStore store, PayloadStore::read_only("", 0));
    db.install_payload_store(std::move(store));
    return {};
  }
  QD_ASSIGN_OR_RETURN(PayloadStore store, PayloadStore::read_only(path, static_cast<uint64_t>(st.st_size)));
  QD_TRY(set_up_payload_sums(store, view.path(kPayloadSumsName), seal, false));
  db.install_payload_store(std::move(store));
  return {};
}

// Whether a writable handle holds db.lock: its last frame may be one it is
// appending. The probe takes a shared lock for an instant and drops it.
bool writer_holds_lock(const std::string& dir) {
  int fd = ::open(path_in(dir, "db.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the probe's lock
  return held;
}

Status replay(Database& db, const std::string& dir, const std::string& wal_path, uint64_t start) {
  db.set_replaying(true);
  Result<WalReplayOutcome> outcome =
      replay_wal_file(wal_path, [&](OwnedWalEntry&& entry) { db.apply_wal_entry(std::move(entry)); }, start);
  db.set_replaying(false);
  if (!outcome.ok()) return std::move(outcome).error();
  ReplayTail tail;
  tail.quiet_cut_short = writer_holds_lock(dir);
  tail.can_compact = false;
  report_replay(*outcome, wal_path, tail);
  return {};
}

// One attempt from the marker it starts with; none when the directory
// changed while it read.
Result<std::optional<std::unique_ptr<Database>>> attempt(const std::string& dir, const MarkerState& marker) {
  using Out = std::optional<std::unique_ptr<Database>>;
  std::optional<CheckpointCommit> commit;
  if (marker.bytes) {
    QD_ASSIGN_OR_RETURN(commit, decode_checkpoint_commit(*marker.bytes));
  }
  QD_ASSIGN_OR_RETURN(CheckpointView view, view_of(dir, commit));
  QD_ASSIGN_OR_RETURN(CheckpointCheck check,
                      check_checkpoint(dir, [&view](std::string_view name) { return view.path(name); },
                                       CheckOptions{false, false}));
  FilePath path_of = check.trusted([&view](std::string_view name) { return view.path(name); });

  QD_ASSIGN_OR_RETURN(std::optional<HeldFile> snapshot_file, open_if_present(view.path(kSnapshotFileName)));
  std::optional<Snapshot> snapshot;
  if (snapshot_file) {
    QD_ASSIGN_OR_RETURN(snapshot, read_snapshot_fd(snapshot_file->fd));
  }
  const bool has_topology = identity_of(view.path("nodes.bin")).has_value();
  const bool has_checkpoint = snapshot.has_value() || has_topology;

  auto db = std::make_unique<Database>();
  db->set_read_only();
  QD_ASSIGN_OR_RETURN(FieldTable field_table, load_field_table(path_of));
  QD_TRY(set_payload_store(*db, view, snapshot ? snapshot->is_disk_backed : has_topology, check.payload_seal));
  db->set_payload_format(true, std::move(field_table));
  QD_TRY(bring_in_graph(*db, std::move(snapshot), has_topology, path_of));

  const std::string wal_path = path_in(dir, kWalLog);
  bool stale_log = false;
  QD_ASSIGN_OR_RETURN(std::optional<HeldFile> log, open_if_present(wal_path));
  if (log) {
    QD_ASSIGN_OR_RETURN(std::optional<uint64_t> start, replay_start(wal_path, commit));
    // A log that a marker vouches for (a start past 0) goes on from the
    // superseded one, whose mark is the previous checkpoint's.
    if (start && *start == 0) {
      QD_ASSIGN_OR_RETURN(LogMark mark, read_log_mark(wal_path));
      stale_log = !log_continues(mark, check.identity);
      if (stale_log) start.reset();
    }
    if (start) QD_TRY(replay(*db, dir, wal_path, *start));
  }
  // A missing or empty log beside the checkpoint, as this attempt found
  // it; not while a marker names a superseded log, which the checkpoint
  // holds whole and whose rotation may be under way.
  std::optional<bool> log_missing;
  const bool rotating = commit && commit->superseded_len != kNoSupersededLog;
  if (has_checkpoint && !rotating) {
    struct stat st {};
    if (!log) log_missing = true;
    else if (::fstat(log->fd, &st) == 0 && st.st_size == 0) log_missing = false;
  }

  // Built in memory only: the index files may belong to a checkpoint a
  // writer is installing, and this handle writes nothing.
  OpenReport unused;
  open_indexes(*db, dir, IndexOpenMode{true, false, false}, unused);

  QD_ASSIGN_OR_RETURN(MarkerState marker_now, read_marker(dir));
  if (!(marker_now == marker)) return Out();
  std::optional<Identity> snapshot_now = identity_of(view.path(kSnapshotFileName));
  if (!snapshot_now && !view.from_tmp.empty()) snapshot_now = identity_of(path_in(dir, kSnapshotFileName));
  const bool same_snapshot = snapshot_file ? snapshot_now == identity_of(*snapshot_file) : !snapshot_now;
  if (!same_snapshot) return Out();
  if (!check.notices.empty()) {
    QD_ASSIGN_OR_RETURN(CheckpointView view_now, view_of(dir, commit));
    if (view_now.from_tmp != view.from_tmp) return Out();
  }
  check.write_notices();
  if (stale_log) report_stale_log(wal_path, path_in(dir, kCheckpointSumsName), std::nullopt);
  if (log_missing) report_absent_log(wal_path, *log_missing);
  return Out(std::move(db));
}

}  // namespace

Result<std::unique_ptr<Database>> open_read_only(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return system_error();
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return system_error();
  }
  std::optional<Error> last_error;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(i, 20)));
    QD_ASSIGN_OR_RETURN(MarkerState marker, read_marker(path));
    Result<std::optional<std::unique_ptr<Database>>> db = attempt(path, marker);
    if (db.ok() && *db) return std::move(**db);
    if (db.ok()) continue;
    // A file a writer renamed or deleted under the attempt fails it too:
    // that is a change, not damage, when the marker or the record of sums
    // moved meanwhile, or while a checkpoint is being installed (its files
    // move from their ".tmp" names one by one). Damage fails every
    // attempt alike, and the last one's error, which names the file, is
    // the open's.
    QD_ASSIGN_OR_RETURN(MarkerState marker_now, read_marker(path));
    if (marker_now == marker && !marker.bytes) return std::move(db).error();
    last_error = std::move(db).error();
  }
  if (last_error) return std::move(*last_error);
  return make_error("database changed during the read-only open; retry");
}

}  // namespace quendal
