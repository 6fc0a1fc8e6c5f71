// Database::compact, the auto-compaction check, and the recovery of a
// checkpoint at open (see checkpoint.h and storage/checkpoint_files.h).
//
// Order of a compaction, each step stopping it on failure:
//   1. flush the log and payloads.bin to disk, note the log's length and
//      CRC-32: the log this checkpoint supersedes;
//   2. prepare every contributor's file (the field-table copies, the
//      topology files, the field-index files, the text-index and spatial
//      grid files, snapshot.json, in this order) under its ".tmp" name,
//      flush the
//      directory (a failure deletes the temporary files; nothing changed);
//   3. commit checkpoint.commit;
//   4. install the files, snapshot.json last, delete the listed names;
//   5. rotate the log: old writer flushed, wal.log renamed to wal.old, a
//      new wal.log created and flushed with the new checkpoint's identity
//      in its header (storage/wal/wal_mark.h), the new writer installed,
//      wal.old deleted; a failure before the new writer keeps the old one
//      on wal.log, so no write goes unlogged;
//   6. delete checkpoint.commit.
// From step 3 on a failure leaves the marker, and the next open finishes
// what is left and replays only the frames after the superseded bytes.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "lib/database.h"
#include "persist/checkpoint.h"
#include "persist/database_open.h"
#include "persist/payload_rewrite.h"
#include "persist/snapshot.h"
#include "persist/topology_files.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_file.h"
#include "storage/payload_record.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_writer.h"

namespace quendal {
namespace {

constexpr const char* kWalLog = "wal.log";
constexpr const char* kWalOld = "wal.old";

// Names a checkpoint writes besides the field-index files.
constexpr const char* kCheckpointNames[] = {
    "snapshot.json", "checkpoint.commit", "field_table.bin", "field_table.bin.1", "field_table.bin.2",
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin", "spatial.bin",
    "edgemeta.bin", "collections.bin", "spatialgrid.bin", "vecidx.bin", "bm25.bin", "gin.bin", "search.bin",
    "checkpoint.sums", "payloads.bin", "payloads.sums"};

bool is_checkpoint_name(std::string_view name) {
  if (parse_field_index_file_name(name)) return true;
  return std::find(std::begin(kCheckpointNames), std::end(kCheckpointNames), name) != std::end(kCheckpointNames);
}

// The names in the directory. A directory that cannot be listed is an
// error: a failing disk must not pass for an empty directory.
Result<std::vector<std::string>> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return make_error(std::strerror(errno));
  errno = 0;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  const int failed = errno;
  ::closedir(d);
  if (failed != 0) return make_error(std::strerror(failed));
  std::sort(out.begin(), out.end());
  return out;
}

// The files a compaction prepares, and what it deletes on failure.
class Checkpoint {
 public:
  explicit Checkpoint(const std::string& dir) : dir_(dir) {}
  ~Checkpoint() {
    if (committed_) return;
    for (const std::string& name : prepared_) (void)remove_in(dir_, name + ".tmp");
  }

  Status add(std::string name, std::string_view bytes) {
    QD_TRY(write_prepared_file(dir_, name, bytes));
    sums_.set(sum_of_bytes(name, bytes));
    prepared_.push_back(std::move(name));
    return {};
  }
  // A file prepared by another writer under name + ".tmp".
  void adopt(std::string name) { prepared_.push_back(std::move(name)); }
  void remove(std::string name) { removed_.push_back(std::move(name)); }
  // A file of the checkpoint that stays as it is: its present bytes are
  // summed.
  Status keep(const std::string& name) {
    QD_ASSIGN_OR_RETURN(std::optional<FileSum> sum, sum_of_file(path_in(dir_, name), name));
    if (sum) sums_.set(std::move(*sum));
    return {};
  }
  // An entry written by the file's own contributor.
  void record(FileSum sum) { sums_.set(std::move(sum)); }
  // The identity the record gives the checkpoint.
  void identify(std::optional<uint32_t> identity) { sums_.identity = identity; }
  bool committed() const { return committed_; }

  // Sums the adopted files and prepares checkpoint.sums, installed just
  // before snapshot.json so that the record in place always describes the
  // snapshot in place.
  Status seal() {
    for (const std::string& name : prepared_) {
      if (sums_.find(name)) continue;
      QD_ASSIGN_OR_RETURN(std::optional<FileSum> sum, sum_of_file(path_in(dir_, name + ".tmp"), name));
      if (sum) sums_.set(std::move(*sum));
    }
    for (const std::string& name : removed_) sums_.drop(name);
    QD_TRY(write_prepared_file(dir_, kCheckpointSumsName, encode_checkpoint_sums(sums_)));
    auto snapshot = std::find(prepared_.begin(), prepared_.end(), kSnapshotFileName);
    prepared_.insert(snapshot, kCheckpointSumsName);
    return {};
  }

  // Flushes the directory and writes the marker; from here on the
  // temporary files stay for the open to install.
  Status commit(uint64_t superseded_len, uint32_t superseded_crc) {
    QD_TRY(sync_dir(dir_));
    CheckpointCommit c{superseded_len, superseded_crc, prepared_, removed_};
    QD_TRY(write_prepared_file(dir_, kCheckpointFileName, encode_checkpoint_commit(c)));
    prepared_.push_back(kCheckpointFileName);  // its .tmp goes if the rename fails
    QD_TRY(rename_in(dir_, std::string(kCheckpointFileName) + ".tmp", kCheckpointFileName));
    prepared_.pop_back();
    committed_ = true;
    return sync_dir(dir_);
  }

  Status install() {
    for (const std::string& name : prepared_) QD_TRY(rename_in(dir_, name + ".tmp", name));
    for (const std::string& name : removed_) QD_TRY(remove_in(dir_, name));
    return sync_dir(dir_);
  }

 private:
  const std::string& dir_;
  std::vector<std::string> prepared_;
  std::vector<std::string> removed_;
  CheckpointSums sums_;
  bool committed_ = false;
};

// The field-index files of the in-memory indexes, and the deletion of
// every other field-index file but those `kept` (the images a paged
// handle carries as they are).
Status add_field_index_files(const Database& db, const std::string& dir, Checkpoint& checkpoint,
                             std::vector<std::string> kept) {
  for (const std::string& name : kept) QD_TRY(checkpoint.keep(name));
  std::vector<std::string> written = std::move(kept);
  Status status;
  db.view().btree_indexes().for_each([&](uint64_t hash, std::string_view field, const OrderedIndex& index) {
    if (!status.ok()) return;
    std::string name = field_index_file_name(hash, field);
    status = checkpoint.add(name, encode_field_index_file(index));
    written.push_back(std::move(name));
  });
  QD_TRY(status);
  QD_ASSIGN_OR_RETURN(std::vector<std::string> names, list_dir(dir));
  for (const std::string& name : names) {
    if (!parse_field_index_file_name(name)) continue;
    if (std::find(written.begin(), written.end(), name) == written.end()) checkpoint.remove(name);
  }
  return {};
}

Status add_topology_files(const TopologyWriter& writer, Checkpoint& checkpoint) {
  for (TopoFile file : kTopoFiles) QD_TRY(checkpoint.add(std::string(topo_file_name(file)), writer.image(file)));
  return {};
}

// The payload file's contributor (persist/payload_rewrite.h), before the
// topology files, whose nodes then point where it put the payloads.
Result<PayloadCheckpoint> add_payload_file(const PayloadStore& store, const std::string& dir,
                                           TopologyWriter& writer, Checkpoint& checkpoint, bool automatic) {
  const uint64_t dead_divisor = automatic ? PayloadCheckpoint::kAutoDeadDivisor : PayloadCheckpoint::kAskedDeadDivisor;
  QD_ASSIGN_OR_RETURN(PayloadCheckpoint payload_file, PayloadCheckpoint::prepare(store, dir, writer, dead_divisor));
  for (FileSum& sum : payload_file.sums()) checkpoint.record(std::move(sum));
  for (const std::string& name : payload_file.prepared()) checkpoint.adopt(name);
  return payload_file;
}

// The index files: gin.bin and search.bin always, bm25.bin while a BM25
// index exists, spatialgrid.bin while the grid exists. A file that cannot
// be produced (or was built while a payload could not be read) is deleted
// instead, so that the next open rebuilds its
// indexes rather than load stale ones; so are the text files of a paged
// handle that declares text indexes it has not built. No compact vector
// index is ever built, so vecidx.bin is never written and an old one goes.
Status add_index_files(const Database& db, Checkpoint& checkpoint) {
  auto add_or_remove = [&](const char* name, Result<std::optional<std::string>> bytes) -> Status {
    // An index built while a payload could not be read lacks it.
    if (db.view().payloads().has_read_failure()) bytes = std::optional<std::string>();
    if (bytes.ok() && *bytes) return checkpoint.add(name, **bytes);
    checkpoint.remove(name);
    return {};
  };
  auto some = [](Result<std::string> r) -> Result<std::optional<std::string>> {
    if (!r.ok()) return std::move(r).error();
    return std::optional<std::string>(std::move(r).value());
  };
  if (db.text_index_files_unbuilt()) {
    for (const char* name : {"gin.bin", "search.bin", "bm25.bin"}) checkpoint.remove(name);
  } else {
    QD_TRY(add_or_remove("gin.bin", some(db.gin_file_bytes())));
    QD_TRY(add_or_remove("search.bin", some(db.search_file_bytes())));
    QD_TRY(add_or_remove("bm25.bin", db.bm25_file_bytes()));
  }
  QD_TRY(add_or_remove("spatialgrid.bin", db.spatial_grid_file_image()));
  checkpoint.remove("vecidx.bin");
  return {};
}

Result<bool> log_is_binary(const std::string& dir) {
  QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_file_in(dir, kWalLog));
  return bytes && wal_form_of(std::string_view(*bytes).substr(0, 4)).binary;
}

// The identity in the record of the checkpoint in place; none without a
// record or an identity.
Result<std::optional<uint32_t>> installed_identity(const std::string& dir) {
  QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_file_in(dir, kCheckpointSumsName));
  if (!bytes) return std::optional<uint32_t>();
  QD_ASSIGN_OR_RETURN(CheckpointSums sums, decode_checkpoint_sums(*bytes));
  return sums.identity;
}

// Replaces a wal.log that a checkpoint holds whole by an empty log of the
// same form, through wal.old; the new log names the checkpoint in place.
Status restart_log(const std::string& dir) {
  QD_ASSIGN_OR_RETURN(bool binary, log_is_binary(dir));
  QD_ASSIGN_OR_RETURN(std::optional<uint32_t> identity, installed_identity(dir));
  QD_TRY(rename_in(dir, kWalLog, kWalOld));
  QD_ASSIGN_OR_RETURN(std::unique_ptr<WalWriter> fresh,
                      WalWriter::open(path_in(dir, kWalLog), binary, mark_for_new_log(identity, true)));
  fresh.reset();
  QD_TRY(remove_in(dir, kWalOld));
  return sync_dir(dir);
}

// A marker kept after its install has run (the log went on past the
// superseded bytes) keeps only what the replay needs: its lists would
// otherwise install the temporary files of a later checkpoint that never
// committed.
// Step 3 of a committed checkpoint, for what is still to do: a name whose
// temporary file is gone was installed already.
Status finish_install(const std::string& dir, const CheckpointCommit& commit) {
  for (const std::string& name : commit.install) {
    QD_ASSIGN_OR_RETURN(bool pending, exists_in(dir, name + ".tmp"));
    if (pending) QD_TRY(rename_in(dir, name + ".tmp", name));
  }
  for (const std::string& name : commit.remove) QD_TRY(remove_in(dir, name));
  return sync_dir(dir);
}

Status retire_marker_lists(const std::string& dir, CheckpointCommit commit) {
  if (commit.install.empty() && commit.remove.empty()) return {};
  commit.install.clear();
  commit.remove.clear();
  return write_file_atomic(dir, kCheckpointFileName, encode_checkpoint_commit(commit));
}

Status remove_leftovers(const std::string& dir) {
  bool removed = false;
  QD_ASSIGN_OR_RETURN(std::vector<std::string> names, list_dir(dir));
  for (const std::string& name : names) {
    if (name.size() <= 4 || !name.ends_with(".tmp")) continue;
    if (!is_checkpoint_name(std::string_view(name).substr(0, name.size() - 4))) continue;
    QD_TRY(remove_in(dir, name));
    removed = true;
  }
  if (removed) return sync_dir(dir);
  return {};
}

}  // namespace

Status Database::compact() {
  if (read_only) return make_error(kReadOnlyRefusal);
  if (directory.empty()) {
    // An in-memory database has no files to write: compacting it gives
    // back the bytes of replaced and removed payloads at once.
    reclaim_payloads();
    trim_memory();
    return {};
  }
  // A paged handle writes its files and overlay as they are, without
  // loading them (persist/paged_checkpoint.cpp).
  const bool paged = deferred_ != nullptr;
  if (paged) ready_paged_checkpoint();
  if (wal_failed_ || payloads.failed()) return make_error("quendal: the database can no longer write");
  const std::string& dir = directory;
  uint64_t superseded_len = kNoSupersededLog;
  uint32_t superseded_crc = 0;
  if (wal_writer_) {
    QD_TRY(wal_writer_->sync());
    superseded_len = wal_writer_->file_length();
    superseded_crc = wal_writer_->file_crc();
  }
  QD_TRY(payloads.sync());
  // A marker left by a failed rotation still lists the files it installed.
  QD_ASSIGN_OR_RETURN(std::optional<std::string> marker, read_file_in(dir, kCheckpointFileName));
  if (marker) {
    QD_ASSIGN_OR_RETURN(CheckpointCommit kept, decode_checkpoint_commit(*marker));
    QD_TRY(finish_install(dir, kept));
    QD_TRY(retire_marker_lists(dir, std::move(kept)));
  }
  QD_TRY(remove_leftovers(dir));

  // Images become in-memory indexes first, so that the new files and the
  // snapshot's records cover every index and no live index's file is
  // deleted as stale.
  if (!paged) absorb_all_field_index_images();
  Checkpoint checkpoint(dir);
  if (payloads.write_binary && !payloads.field_table.names.empty()) {
    const std::string table = encode_field_table(payloads.field_table);
    for (const char* name : {"field_table.bin", "field_table.bin.1", "field_table.bin.2"})
      QD_TRY(checkpoint.add(name, table));
  }
  Snapshot image = build_snapshot_image();
  std::vector<std::string> kept_field_index_files;
  std::optional<PayloadCheckpoint> payload_file;
  {
    // The graph: the nine topology files, built one at a time, and in the
    // image the edges they cannot hold (an end that is no node).
    QD_ASSIGN_OR_RETURN(TopologyWriter writer, paged ? paged_topology_writer() : topology_writer_of(*this));
    if (payloads.file()) {
      // The compacting flag is set around an auto-compaction only.
      QD_ASSIGN_OR_RETURN(payload_file, add_payload_file(payloads, dir, writer, checkpoint, compacting));
    }
    QD_TRY(add_topology_files(writer, checkpoint));
    add_edge_records(*this, image, /*dangling_only=*/true);
    if (paged) carry_field_index_records(image, kept_field_index_files);
  }
  QD_TRY(add_field_index_files(*this, dir, checkpoint, std::move(kept_field_index_files)));
  QD_TRY(add_index_files(*this, checkpoint));
  checkpoint.adopt(kSnapshotFileName);  // from here on its .tmp goes on failure
  QD_TRY(prepare_snapshot_file(dir, image));
  // A checkpoint that rotates the log gets a new identity, which the new
  // log names. Without a writer (the open's conversion, before the replay)
  // the log in place goes on from this checkpoint as from the one it
  // replaces, so the identity stays.
  const std::optional<uint32_t> identity =
      wal_writer_ ? std::optional<uint32_t>(new_checkpoint_identity(checkpoint_identity_)) : checkpoint_identity_;
  checkpoint.identify(identity);
  QD_TRY(checkpoint.seal());
  Status committed = checkpoint.commit(superseded_len, superseded_crc);
  // From the commit on, the new checkpoint is what an open reads: the
  // handle follows it at once, also when the commit's last flush failed.
  // A paged handle whose payload file was rewritten answers from its old
  // files until the re-base, so it follows the new file only then.
  const bool follows_at_rebase = paged && payload_file && payload_file->rewritten();
  if (checkpoint.committed()) checkpoint_identity_ = identity;
  if (checkpoint.committed() && payload_file) {
    payload_file->hand_over();
    if (!follows_at_rebase) follow_payload_file(*payload_file);
  }
  Status finished = [&]() -> Status {
    QD_TRY(std::move(committed));
    QD_TRY(checkpoint.install());
    // Without a writer (the open's conversion, before the replay) no log
    // is superseded and none is rotated.
    if (wal_writer_) QD_TRY(rotate_wal());
    QD_TRY(remove_in(dir, kCheckpointFileName));
    return sync_dir(dir);
  }();
  const bool rebased = paged && finished.ok() && rebase_overlay(image);
  if (follows_at_rebase && checkpoint.committed()) {
    // On its old files the handle still answers right, but its appends
    // would go to a payload file the directory no longer holds.
    if (rebased) follow_payload_file(*payload_file);
    else wal_failed_ = true;
  }
  return finished;
}

void Database::follow_payload_file(PayloadCheckpoint& payload_file) {
  if (payload_file.rewritten()) {
    for (const auto& [id, offset] : payload_file.moves())
      if (NodeData* n = nodes.find(id)) n->payload_offset = offset;
  }
  payload_file.switch_store(payloads);
}

Status Database::rotate_wal() {
  const std::string& dir = directory;
  if (wal_writer_) QD_TRY(wal_writer_->sync());
  QD_TRY(rename_in(dir, kWalLog, kWalOld));
  Result<std::unique_ptr<WalWriter>> fresh = WalWriter::open(
      path_in(dir, kWalLog), wal_format == WalFormat::Binary, mark_for_new_log(checkpoint_identity_, true));
  if (!fresh.ok()) {
    (void)remove_in(dir, kWalLog);
    if (!rename_in(dir, kWalOld, kWalLog).ok()) wal_failed_ = true;
    return std::move(fresh).error();
  }
  (*fresh)->sync_mode = wal_sync;
  wal_writer_ = std::move(*fresh);
  QD_TRY(remove_in(dir, kWalOld));
  return sync_dir(dir);
}

Status Database::switch_wal_format(WalFormat format) {
  wal_format = format;
  Status s = compact();
  // The byte names the form of the log in use: the previous one when the
  // compaction failed before its rotation.
  if (wal_writer_) wal_format = wal_writer_->binary() ? WalFormat::Binary : WalFormat::Json;
  return s;
}

void Database::auto_compact_check() {
  if (++write_count < 64) return;
  write_count = 0;
  if (directory.empty() || !wal_writer_ || txn_depth > 0) return;
  const bool log_full = wal_writer_->file_length() + wal_writer_->pending_bytes() > wal_compact_bytes;
  // A paged handle also compacts when its overlay's node map grows past
  // the limit: the checkpoint moves those nodes into the files.
  const bool overlay_full = deferred_ && nodes.size() >= overlay_node_limit;
  if (!log_full && !overlay_full) return;
  compacting = true;
  (void)compact();
  compacting = false;
}

void Database::close_hook() {
  if (!compact_on_close || directory.empty() || wal_failed_ || !wal_writer_) return;
  if (std::uncaught_exceptions() > 0 || wal_writer_->file_length() <= 4096) return;
  (void)compact();
}

Result<CheckpointRecovery> recover_checkpoint(const std::string& dir) {
  CheckpointRecovery out;
  QD_ASSIGN_OR_RETURN(std::optional<std::string> marker, read_file_in(dir, kCheckpointFileName));
  if (!marker) {
    QD_TRY(remove_leftovers(dir));
    return out;
  }
  QD_ASSIGN_OR_RETURN(CheckpointCommit commit, decode_checkpoint_commit(*marker));
  out.changed_files = true;
  QD_TRY(finish_install(dir, commit));

  std::optional<FilePrefix> log;
  if (commit.superseded_len != kNoSupersededLog) {
    QD_ASSIGN_OR_RETURN(log, scan_file_prefix(path_in(dir, kWalLog), commit.superseded_len));
  }
  const bool holds_superseded =
      log && log->length >= commit.superseded_len && log->prefix_crc == commit.superseded_crc;
  if (holds_superseded && log->length == commit.superseded_len) {
    QD_TRY(restart_log(dir));
  } else if (holds_superseded) {
    out.replay_from = commit.superseded_len;
    QD_TRY(retire_marker_lists(dir, std::move(commit)));
    QD_TRY(remove_leftovers(dir));
    return out;  // the marker stays until the next rotation
  } else {
    out.log_was_rotating = commit.superseded_len != kNoSupersededLog && (!log || log->length < kWalHeaderSize);
    QD_TRY(remove_in(dir, kWalOld));
  }
  QD_TRY(remove_in(dir, kCheckpointFileName));
  QD_TRY(sync_dir(dir));
  return out;
}

}  // namespace quendal
