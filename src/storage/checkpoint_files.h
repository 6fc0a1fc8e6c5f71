// The files of a checkpoint and how they replace the previous ones as one
// unit. A checkpoint is written in three phases:
//   1. prepare: every file is written under its name plus ".tmp" and
//      flushed to disk, then the directory is flushed;
//   2. commit: checkpoint.commit (written as checkpoint.commit.tmp, flushed,
//      renamed, the directory flushed) lists what to install and delete and
//      names the wal.log the checkpoint supersedes; its rename is the
//      commit point;
//   3. install: every ".tmp" is renamed over its name (snapshot.json last),
//      the listed names are deleted and the directory is flushed.
// The log is then rotated and the marker deleted. An open that finds the
// marker finishes phase 3 and compares wal.log with the superseded log, so
// that whatever step a crash stops, the directory reads as either the old
// checkpoint with its whole log or the new one with the log that follows.
//
// checkpoint.commit layout, little-endian:
//   offset 0   8 bytes  magic "QDCKPT" and two zero bytes
//   offset 8   u32      version, 1
//   offset 12  u32      CRC-32 (zlib) of every byte from offset 16 on
//   offset 16  u64      length L of the superseded wal.log (all ones: none)
//   offset 24  u32      CRC-32 of those L bytes
//   offset 28  u32 count, then the names to install, each a u16 byte
//              length and the UTF-8 name; then a u32 count and the names
//              to delete in the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quendal {

inline constexpr char kCheckpointMagic[8] = {'Q', 'D', 'C', 'K', 'P', 'T', '\0', '\0'};
inline constexpr uint32_t kCheckpointVersion = 1;
inline constexpr const char* kCheckpointFileName = "checkpoint.commit";
inline constexpr uint64_t kNoSupersededLog = ~uint64_t{0};

struct CheckpointCommit {
  uint64_t superseded_len = kNoSupersededLog;
  uint32_t superseded_crc = 0;
  std::vector<std::string> install;
  std::vector<std::string> remove;
};

std::string encode_checkpoint_commit(const CheckpointCommit& commit);
// Refuses a damaged marker with "checkpoint.commit is damaged" and a newer
// one with the newer-format text for the kind "checkpoint".
Result<CheckpointCommit> decode_checkpoint_commit(std::string_view bytes);

// The newer-format refusal of a file of `kind` ("snapshot", "field table",
// "checkpoint") written in `version` where this build reads up to
// `supported`.
std::string newer_format_text(std::string_view kind, uint64_t version, uint64_t supported);

// The refusal of a file whose version field is above `supported`: the
// newer-format text when the version could be one of the next few formats,
// and "checkpoint file {file} is damaged" for any other value, which no
// quendal wrote.
std::string version_refusal(std::string_view kind, std::string_view file, uint64_t version, uint64_t supported);

// ---- File operations; each error carries the system's text.

std::string path_in(const std::string& dir, std::string_view name);
// Writes `bytes` to name + ".tmp" (created or truncated), flushes it to
// disk and closes it.
Status write_prepared_file(const std::string& dir, std::string_view name, std::string_view bytes);
// write_prepared_file, then the rename over `name` and a flush of the
// directory.
Status write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes);
// Renames a file. A directory under either name is refused, naming it:
// "quendal: `{path}` is a directory, not a checkpoint file; ...".
Status rename_in(const std::string& dir, std::string_view from, std::string_view to);
// Deletes a file; a missing one is no error, a directory is refused as
// rename_in refuses it.
Status remove_in(const std::string& dir, std::string_view name);
Result<bool> exists_in(const std::string& dir, std::string_view name);
// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_file_in(const std::string& dir, std::string_view name);
// Flushes the directory's entries to disk.
Status sync_dir(const std::string& dir);

// The length of a file and the CRC-32 of its first `prefix` bytes (of all
// of them when it is shorter); none when the file does not exist.
struct FilePrefix {
  uint64_t length = 0;
  uint32_t prefix_crc = 0;
};
Result<std::optional<FilePrefix>> scan_file_prefix(const std::string& path, uint64_t prefix);

// Test hook: after `count` more file operations of a checkpoint (writes,
// renames, deletes, flushes) the process ends at once, as a crash would
// stop it. Negative turns it off.
void TEST_stop_after_file_ops(int64_t count);
// Called by each file operation of a checkpoint.
void checkpoint_file_op_done();

}  // namespace quendal
