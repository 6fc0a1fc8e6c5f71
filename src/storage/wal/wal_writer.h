// Appending to wal.log. A frame is assembled whole (length, payload, then
// the checksum over both in one pass) in a pending buffer and handed to the
// system with one write; a batch, or the frames a caller holds back for the
// length of one call, go in few writes. The writer never rewrites its
// header and keeps the form of the log it opened.
//
// Invariants:
// (1) Between calls nothing is pending unless the caller holds frames back;
//     the caller writes them out before its call returns.
// (2) No frame longer than kWalFrameMax is ever added: replay would take
//     it for damage and lose it with everything after it.
// (3) A newly created or emptied log has its header on disk, and its
//     directory entry too, before open returns.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>

#include "common/result.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_mark.h"
#include "storage/wal/wal_sync.h"

namespace quendal {

class WalWriter {
 public:
  // Opens the log at `path`: a file above 7 bytes is kept and appended to
  // in the form its first bytes name; a missing file, or one of 7 bytes or
  // fewer, is created or emptied and gets the header of the requested form.
  // Only a missing file counts as absent: any other failure to look at it
  // is returned. A created log carries `mark` in its header; a kept one
  // keeps the mark it has.
  static Result<std::unique_ptr<WalWriter>> open(const std::string& path, bool binary,
                                                 const LogMark& mark = UnmarkedLog{});

  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  // Writes out pending frames (a failure is ignored) and closes the file.
  ~WalWriter();

  bool binary() const { return binary_; }

  // Encodes the entry as one frame behind the pending ones. Refuses, adding
  // nothing, an entry whose payload would exceed the frame limit.
  Status add(const WalEntry& entry);
  // Adds every entry or none: all are encoded and checked first.
  Status add_batch(std::span<const WalEntry> entries);
  // Encodes the entry as one frame in front of the pending frame that
  // begins at byte `at` of the pending bytes (a frame held back until
  // what goes before it is known).
  // Requires: `at` is where a pending frame begins.
  Status add_before(size_t at, const WalEntry& entry);
  // Hands the pending frames to the system.
  Status write_pending();
  // Flushes what was written to disk.
  Status sync();

  bool has_pending() const { return !pending_.empty(); }
  size_t pending_bytes() const { return pending_.size(); }
  // Frames were written since the last flush to disk.
  bool unsynced() const { return unsynced_; }
  // The length of the log file and the CRC-32 (zlib) of all its bytes, as
  // far as they were handed to the system: read once at open, then kept up
  // by every write.
  uint64_t file_length() const { return length_; }
  uint32_t file_crc() const { return crc_; }

  // SET WAL_SYNC's value. Stored only: every flush to disk is the same in
  // the three modes.
  WalSync sync_mode = WalSync::Full;

 private:
  WalWriter(int fd, bool binary) : fd_(fd), binary_(binary) {}
  // Reads the file once for file_length and file_crc.
  Status measure();
  // Appends one frame of `entry` to pending_; refuses an oversized one.
  Status encode_frame(const WalEntry& entry);

  int fd_;
  bool binary_;
  bool unsynced_ = false;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
  std::string pending_;
};

// Moves the bytes of the log at `path` from `cut_at` to its end into
// `<path>.cut-N` (N one above the highest already present, 1 at first),
// flushes that file, truncates the log to `cut_at`, and flushes the log
// and its directory. Returns the path of the file written; none when the
// log ends at `cut_at` already.
Result<std::optional<std::string>> cut_wal_tail(const std::string& dir, const std::string& path, uint64_t cut_at);

// Renames the log at `path` to `<path>.stale-N` (N numbered as the cut
// files are) and flushes its directory; returns the new path. For a log
// that follows another checkpoint than the one in place.
Result<std::string> set_aside_stale_wal(const std::string& dir, const std::string& path);

}  // namespace quendal
