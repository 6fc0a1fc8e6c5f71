// payloads.sums: a CRC-32C per 64 KiB block of payloads.bin, kept beside
// it so that damage inside the large, append-only payload file is found
// where it is read, without reading the whole file at open.
//
// Facts the check rests on:
//   (1) payloads.bin is only ever appended to, so a full block's bytes
//       never change once written, and neither does its sum.
//   (2) The writer appends a block's sum after the block's bytes, so after
//       a kill the file of sums may lag payloads.bin, never lead it (a
//       writable open trims sums past the payload file, as a lost power
//       cut may leave, and computes the missing ones). Neither file is
//       synced until a checkpoint, payloads.bin first, so a power cut may
//       also keep a sum and lose the bytes it was computed over: only the
//       sums a checkpoint sealed are trusted as they are; a writable open
//       checks the later ones against the file (see resume).
//   (3) A checkpoint records payloads.bin's length and the sum of its
//       last, partial block, and the sums file's prefix up to the last
//       full block (checkpoint.sums). The checkpoint's nodes point below
//       that length; anything after it was written later and is dead at
//       the next open (the log replay appends its payloads again), so only
//       the recorded part is checked: its full blocks the first time a
//       handle reads from them (one bit per block), its partial last block
//       once, at the open.
// A directory whose checkpoint records no sums (written before they
// existed) reads unchecked until its next compaction writes them.
//
// Layout of payloads.sums, little-endian:
//   offset 0   8 bytes  magic "QDPSUM" and two zero bytes
//   offset 8   u32      version, 1
//   offset 12  u32      block size, 65536
//   offset 16  u32 per full block of payloads.bin, in block order: the
//              CRC-32C of the block's bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quendal {

inline constexpr const char* kPayloadSumsName = "payloads.sums";
inline constexpr uint64_t kPayloadBlock = uint64_t{64} << 10;
inline constexpr uint64_t kPayloadSumsHeader = 16;

// What a checkpoint records of payloads.bin: the length its nodes point
// below, and the CRC-32C of the bytes of its last, partial block (from the
// last multiple of the block size up to the length; 0 for no bytes).
struct PayloadSeal {
  uint64_t length = 0;
  uint32_t tail_crc = 0;
};

std::string payload_sums_header();
// The sums of a payloads.sums file; a torn last entry is left out.
// Refuses another magic, version or block size as damage of the file.
Result<std::vector<uint32_t>> decode_payload_sums(std::string_view bytes);

// "payloads.bin is damaged at offset {n}".
std::string damaged_payload_text(uint64_t offset);

// Reads the partial last block of the sealed length and compares it with
// the seal; the damage text names the block's first offset.
Status check_payload_tail(int fd, const PayloadSeal& seal);

// The read side: which blocks of the recorded part a handle has found
// intact, and the first damage found since it was last taken. Reads may
// run on several threads, so the marks are atomic words.
class PayloadBlockCheck {
 public:
  // Checks the full blocks below `seal.length` against `sums`.
  // Requires: sums holds at least seal.length / kPayloadBlock entries.
  PayloadBlockCheck(std::vector<uint32_t> sums, const PayloadSeal& seal);

  // Whether [offset, offset + length) of the file behind `fd` may be
  // returned: a block not read before is read and summed first. Hot path:
  // one bit test per block once it has been checked.
  bool passes(int fd, uint64_t offset, uint64_t length) const;

  bool has_failure() const;
  std::optional<std::string> take_failure() const;

 private:
  bool verify(int fd, uint64_t first, uint64_t last) const;
  bool marked(uint64_t block) const {
    return (verified_[block >> 6].load(std::memory_order_relaxed) >> (block & 63)) & 1;
  }

  std::vector<uint32_t> sums_;
  uint64_t end_;  // the first byte past the checked full blocks
  std::unique_ptr<std::atomic<uint64_t>[]> verified_;
  mutable std::mutex failure_mutex_;
  mutable std::optional<std::string> failure_;
};

// The same check for blocks whose bytes are in hand, as a remote handle's
// block cache receives them from the store: every block is checked as it
// arrives, so there is nothing to remember.
class PayloadBlockSums {
 public:
  // Checks the blocks below `seal.length`: the full ones against `sums`,
  // the partial last one against the seal.
  // Requires: sums holds at least seal.length / kPayloadBlock entries.
  PayloadBlockSums(std::vector<uint32_t> sums, const PayloadSeal& seal);

  // Checks the bytes of block `block` as stored from block * kPayloadBlock
  // (a full block, or the shorter last block of the file): "payloads.bin
  // is damaged at offset {n}", n the block's first byte, when the bytes
  // the checkpoint recorded differ. Bytes past the seal pass unchecked.
  Status check(uint64_t block, std::string_view bytes) const;

 private:
  std::vector<uint32_t> sums_;
  PayloadSeal seal_;
};

// The write side: follows the appends to payloads.bin, and appends each
// block's sum to payloads.sums as the block fills.
class PayloadSumWriter {
 public:
  // A new, empty payloads.sums at `path` (created or truncated), for a
  // payload file that starts empty.
  static Result<std::unique_ptr<PayloadSumWriter>> create(const std::string& path);
  // Continues the payloads.sums at `path` for the payload file `payload_fd`
  // of `length` bytes, whose checkpoint sealed its first `sealed` bytes.
  // The sums of the blocks whole below `sealed` are kept as they are (the
  // block check finds damage there); those of the block holding `sealed`
  // and every later one were written since, over bytes that may never have
  // reached the disk, so each is read and compared, and from the first
  // that differs all are computed again from the file. Sums past the
  // file's full blocks are dropped, and the partial last block read.
  static Result<std::unique_ptr<PayloadSumWriter>> resume(const std::string& path, int payload_fd,
                                                          uint64_t length, uint64_t sealed);
  ~PayloadSumWriter();
  PayloadSumWriter(const PayloadSumWriter&) = delete;
  PayloadSumWriter& operator=(const PayloadSumWriter&) = delete;

  // Follows bytes appended at the payload file's end. A failed write of
  // a sum is a FatalError, as a failed payload write is.
  void appended(std::string_view bytes);
  // Follows [from, to) of the payload file behind `fd` as if just
  // appended.
  Status appended_from(int fd, uint64_t from, uint64_t to);

  PayloadSeal seal() const;
  // The sums file's length and the CRC-32C of its bytes (header and every
  // full block's sum).
  uint64_t file_size() const { return kPayloadSumsHeader + 4 * sums_.size(); }
  uint32_t file_crc() const;
  const std::vector<uint32_t>& sums() const { return sums_; }
  // Flushes the file to disk (its header written first, if still due).
  Status sync();

 private:
  explicit PayloadSumWriter(int fd) : fd_(fd) {}
  Status write_header();

  int fd_;
  bool header_written_ = true;
  std::vector<uint32_t> sums_;
  uint64_t length_ = 0;   // bytes followed
  uint32_t state_;        // CRC-32C state of the partial block
};

}  // namespace quendal
