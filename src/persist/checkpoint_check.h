// The check of a checkpoint's files against checkpoint.sums, run by every
// directory open before it reads or maps any of them (see
// storage/checkpoint_sums.h for the record). What it finds decides the
// open:
//   - snapshot.json, the topology files, payloads.bin (by length) and
//     payloads.sums (the prefix the checkpoint covers) must match: a mismatch or a missing file fails the open with "checkpoint
//     file {name} is damaged" or "checkpoint file {name} is missing";
//   - the three field-table copies hold the same bytes: a copy that fails
//     is passed over (with a notice) while another matches;
//   - an index file the open can rebuild (gin.bin, search.bin, and for a
//     paged open the field-index files it would map) that fails is read as
//     absent, so its index is rebuilt, with a notice; a writable open
//     deletes it and drops it from the record;
//   - files no open reads (bm25.bin, spatialgrid.bin, vecidx.bin) are left
//     to the next checkpoint, which writes them anew.
// A directory without checkpoint.sums opens unchecked, as written before
// the record existed, unless it shows that it had the record: a checkpoint
// beside payloads.sums (which only a build that writes the record starts
// next to a checkpoint), or a log that names a checkpoint's identity
// (storage/wal/wal_mark.h). Then the open fails with "checkpoint file
// checkpoint.sums is missing", for the record was lost and with it every
// check. The remote open runs the same check over the objects of a
// publication (check_recorded_files, persist/remote_open.h).
//
// The notices are collected rather than written, so that a read-only open
// that finds the directory changed under it (a compaction replaced an index
// file it was checking) can try again without a false notice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "persist/open_steps.h"
#include "storage/checkpoint_sums.h"
#include "storage/payload_sums.h"

namespace quendal {

struct CheckpointCheck {
  bool recorded = false;
  // Files that failed and are read as absent.
  std::vector<std::string> distrusted;
  // payloads.bin as the checkpoint sealed it, when it records block sums
  // (payloads.sums checked up to the prefix it covers).
  std::optional<PayloadSeal> payload_seal;
  // The checkpoint's identity, when the record holds one.
  std::optional<uint32_t> identity;
  // Lines for standard error, in order (without "quendal: " and the line
  // feed); write_notices writes them.
  std::vector<std::string> notices;

  // `path_of` with the distrusted files absent (the empty path).
  FilePath trusted(FilePath path_of) const;
  void write_notices() const;
};

struct CheckOptions {
  bool paged = false;     // the open maps the field-index files
  bool writable = false;  // the open may delete a distrusted index file
};

// Checks the files of the checkpoint found through `path_of` (checkpoint.sums
// included, and wal.log for its mark); `dir` is the directory a writable
// open changes.
Result<CheckpointCheck> check_checkpoint(const std::string& dir, const FilePath& path_of,
                                         const CheckOptions& options);

// How the check learns the state of one recorded file: the directory opens
// read it at its path, the remote open compares the object it fetched. An
// error ends the check with its text.
using FileStateOf = std::function<Result<FileState>(const FileSum& sum)>;

// The same check over a record already read, each file's state taken from
// `state_of` (called once per file that some open reads, in record order).
Result<CheckpointCheck> check_recorded_files(const CheckpointSums& sums, const FileStateOf& state_of,
                                             const std::string& dir, const CheckOptions& options);

}  // namespace quendal
