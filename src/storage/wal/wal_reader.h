// Reading wal.log back: the frame loop of replay. Frames are checked
// (length bound, checksum, decode) one after another; the first one that
// fails ends the loop as damaged, and everything before it counts. Entries
// between TxnBegin and TxnEnd are held and handed over only when their
// TxnEnd is read, so a group cut off by a crash is never applied.
//
// The loop also reports where the usable log ends, so that the open can cut
// off what follows (damage, stray bytes, an unterminated group) before new
// frames are appended behind it.
//
// Hot path: frames are read through one large buffer and a payload is
// decoded in place; a payload longer than the buffer grows it, bounded by
// kWalFrameMax before anything is allocated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "storage/wal/wal_entry.h"

namespace quendal {

// What the frame loop found.
struct WalReplayOutcome {
  // The loop stopped at a frame it could not use (cut short, too long,
  // checksum mismatch, undecodable payload, read failure).
  bool damaged = false;
  // The damage is a last frame that the end of the file cuts short (a
  // frame a writer may be appending at this moment).
  bool cut_short = false;
  // The log ended with 1 to 7 bytes that cannot hold a frame header.
  bool stray_tail = false;
  // A group was still open at the end; its entries were discarded.
  bool group_open = false;
  // The offset just after the last frame the loop used.
  uint64_t good_end = 0;
  // The offset of the TxnBegin frame of the group left open.
  uint64_t group_begin = 0;
  // Where the file must be cut so that appends follow the last entry that
  // took effect; none when the log ends cleanly.
  std::optional<uint64_t> cut_point() const;
};

// Reads the log at `path` and calls `apply` with every entry that takes
// effect, in log order: entries outside groups at once, a group's entries
// at its TxnEnd; Unknown entries are skipped. Fails only when the file
// cannot be opened or its first bytes cannot be read. With `start` above
// the header, the frames begin at that offset: the bytes before it belong
// to a log that a checkpoint holds already.
Result<WalReplayOutcome> replay_wal_file(const std::string& path,
                                         const std::function<void(OwnedWalEntry&&)>& apply,
                                         uint64_t start = 0);

}  // namespace quendal
