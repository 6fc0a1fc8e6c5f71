// Which checkpoint a log continues. Every checkpoint gets an identity (a
// random 32-bit value kept in checkpoint.sums), and a log records the
// identity of the checkpoint it follows in the u32 after its magic, the
// header field older builds write as 1 and no reader ever looked at. A log
// restored from a backup, or copied back from an earlier state of the
// directory, then names another checkpoint than the one in place, and the
// open sets it aside instead of replaying superseded changes over newer
// ones.
//
// The field is written once, with the header, when the log is created, so
// a log is marked from its first byte: no crash can leave a log of this
// build unmarked. Values:
//   0 and 1    unmarked: a log of a build before the mark (which writes 1);
//              it replays as it always did
//   2          the log was started in a directory without a checkpoint
//   3 to 15    reserved, read as unmarked
//   16 and up  the identity of the checkpoint the log follows
// A log without a header (a JSON log whose frames start at offset 0) is
// unmarked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace quendal {

inline constexpr uint32_t kFirstCheckpointIdentity = 16;

// The mark of a log written before logs named their checkpoint.
struct UnmarkedLog {};
// A log started in a directory that had no checkpoint yet.
struct LogBeforeCheckpoint {};
// A log that continues the checkpoint of this identity.
struct LogOfCheckpoint {
  uint32_t identity = 0;
};
using LogMark = std::variant<UnmarkedLog, LogBeforeCheckpoint, LogOfCheckpoint>;

// The header field that holds the mark.
uint32_t encode_log_mark(const LogMark& mark);
LogMark decode_log_mark(uint32_t field);

// The mark of the log in the first bytes of a file (fewer than 8, or no
// magic: unmarked).
LogMark log_mark_of(std::string_view first_bytes);
// The mark of the log at `path`; an unreadable file is an error.
Result<LogMark> read_log_mark(const std::string& path);

// The mark a new log gets: the identity of the checkpoint in place; with
// none, "before a checkpoint" when the directory has no checkpoint, and
// unmarked beside a checkpoint written before identities existed.
LogMark mark_for_new_log(std::optional<uint32_t> checkpoint_identity, bool has_checkpoint);

// Whether a log of this mark may be replayed over the checkpoint of
// `checkpoint_identity`: an unmarked log always, and any log beside a
// checkpoint without an identity (nothing tells them apart).
bool log_continues(const LogMark& mark, std::optional<uint32_t> checkpoint_identity);

// A new checkpoint's identity, random, at least kFirstCheckpointIdentity,
// and never that of the checkpoint it replaces.
uint32_t new_checkpoint_identity(std::optional<uint32_t> previous);

}  // namespace quendal
