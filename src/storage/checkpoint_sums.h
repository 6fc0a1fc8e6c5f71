// checkpoint.sums: the size and CRC-32C of every file a checkpoint wrote,
// so that an open can tell a damaged or missing checkpoint file from an
// intact one before it trusts it. The file is written with the others of
// a checkpoint (prepared under its ".tmp" name, listed in the commit
// record, installed before snapshot.json), so it always describes the
// checkpoint whose snapshot.json is in place. payloads.bin, which a
// checkpoint does not rewrite, is listed by length alone: the checkpoint's
// nodes point below that length, and by the sum of its last partial block
// (the full blocks have theirs in payloads.sums, which is listed by the
// prefix the checkpoint covers; storage/payload_sums.h). A directory
// without the file was written before it existed and opens unchecked,
// unless it shows that it had one (checkpoint_check.h).
//
// The record also holds the checkpoint's identity, which the log that
// follows the checkpoint names (storage/wal/wal_mark.h). It is stored as an
// entry under the record's own name, length only, of size 0, with the
// identity in its CRC field: a build that predates identities checks that
// entry as a file of at least 0 bytes that exists, which it always passes,
// and keeps it when it rewrites the record.
//
// Layout, little-endian:
//   offset 0   8 bytes  magic "QDSUMS" and two zero bytes
//   offset 8   u32      version, 1
//   offset 12  u32      CRC-32C of every byte from offset 16 on
//   offset 16  u32      count, then per file: a u16 byte length and the
//              UTF-8 name, a u8 of flags (bit 0: length only, the file is
//              at least `size` bytes and its bytes are not summed; bit 1:
//              prefix, the file is at least `size` bytes and the CRC is of
//              its first `size` bytes; bit 2: with bit 0, the CRC is of the
//              bytes from the last multiple of 64 KiB below `size` up to
//              `size`), the u64 size and the u32 CRC-32C of its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quendal {

inline constexpr const char* kCheckpointSumsName = "checkpoint.sums";
inline constexpr uint32_t kCheckpointSumsVersion = 1;

struct FileSum {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool length_only = false;
  bool prefix = false;
  bool tail_summed = false;
};

struct CheckpointSums {
  std::vector<FileSum> files;
  // The checkpoint's identity; none in a record written before identities.
  std::optional<uint32_t> identity;

  const FileSum* find(std::string_view name) const;
  // Replaces the entry of the same name, or adds it.
  void set(FileSum sum);
  void drop(std::string_view name);
};

FileSum sum_of_bytes(std::string name, std::string_view bytes);

std::string encode_checkpoint_sums(const CheckpointSums& sums);
// Refuses a damaged record with "checkpoint file checkpoint.sums is
// damaged", a plausible newer one with the newer-format text. The identity
// entry goes to `identity`, never to `files`. Every reader of the record
// (the local opens, the remote open, the refresh below) decodes it here.
Result<CheckpointSums> decode_checkpoint_sums(std::string_view bytes);

// The system's texts.
std::string damaged_file_text(std::string_view name);
std::string missing_file_text(std::string_view name);

enum class FileState { Intact, Damaged, Missing };

// Reads the file at `path` (the empty path is a missing file) and compares
// it with `sum`; a file that cannot be read is an error naming it.
Result<FileState> check_file(const std::string& path, const FileSum& sum);
// The same comparison for a file's bytes in hand (an object fetched from a
// store): never Missing.
FileState check_bytes(std::string_view bytes, const FileSum& sum);

// The entry of the file at `path` under `name`, its bytes read and summed;
// none when it does not exist.
Result<std::optional<FileSum>> sum_of_file(const std::string& path, std::string name);

// Sets or drops the entry of `name` in the record of `dir`, when the
// directory has one, from the file as it is now; the record is replaced
// atomically. For a writable open that rewrites or deletes an index file
// of the checkpoint.
Status refresh_checkpoint_sum(const std::string& dir, std::string_view name);

}  // namespace quendal
