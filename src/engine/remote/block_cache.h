// The payload block cache of a remote database. payloads.bin stays in the
// store and is read in blocks of 64 KiB on demand: one range request per
// missing block a read touches, no read-ahead. Blocks are kept in memory
// within a memory budget and, with a spill directory, blocks evicted from
// memory go to one file each within a disk budget, the least recently used
// block leaving first at both levels.
//
// Invariants:
//   (1) mem_used and disk_used are the sums of the lengths of the blocks
//       held in memory and recorded on disk;
//   (2) every block in memory or on disk has a tick; ticks only grow, so
//       no two blocks share one and the smallest marks the least recently
//       used block;
//   (3) a block may be in memory and on disk at once (after it was read
//       back from its file); it is never evicted from disk while it is in
//       memory;
//   (4) every block recorded on disk is a file "<b>.blk" (b in decimal, no
//       sign or leading zero) holding exactly the block's bytes, written
//       under a temporary name and renamed into place, of the publication
//       the spill directory's marker names.
//
// Within one call of the database (begin_call .. end_call), memory holds
// at least kCallWorkingSet bytes of blocks whatever the budget, so that a
// call reading payloads out of file order (an index rebuild, a scan in key
// order) fetches each block once as long as it reads no more than that;
// end_call evicts down to the budget again. Outside a call the budget
// alone bounds memory.
//
// With the publication's block sums (set_block_sums), every block is
// checked as it enters memory, from the store or from a spill file, as a
// local handle checks payloads.bin: a block the store serves damaged fails
// the read with "payloads.bin is damaged at offset {n}" and is not kept; a
// spill file that fails is deleted and the block fetched again.
//
// Spill files are outside input: at setup only canonical names of the
// right length for a block of this object are taken over, and every other
// "*.blk" is deleted; a marker naming another publication (bucket, prefix,
// generation, size and checksum of payloads.bin) empties the directory.
// Files are opened without following links, and created exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.h"
#include "storage/payload_source.h"
#include "storage/payload_sums.h"

namespace quendal::remote {

// Fetches the bytes [start, end) of the object; an error with its text.
using RangeFetcher = std::function<Result<std::string>(uint64_t start, uint64_t end)>;

class BlockCache final : public PayloadSource {
 public:
  static constexpr uint64_t kBlockSize = 65536;
  static constexpr uint64_t kDefaultMemBudget = 268435456;
  static constexpr const char* kMarkerName = "publication.marker";
  static constexpr uint64_t kCallWorkingSet = uint64_t{64} << 20;

  // A cache of an object of `object_size` bytes: empty, memory budget
  // 256 MiB, no spill directory.
  BlockCache(RangeFetcher fetch, uint64_t object_size, uint64_t disk_budget);

  void set_mem_budget(uint64_t bytes) { mem_budget_ = bytes; }
  void set_block_sums(PayloadBlockSums sums) { sums_.emplace(std::move(sums)); }

  // Spills to `dir` from now on: creates it (mode 0700) with its missing
  // parents ("creating cache dir: <reason>" when it cannot), empties it of
  // blocks when its marker is not `marker`, then takes over the valid
  // block files (in listing order, each a tick) and deletes the others.
  Status attach_spill_dir(const std::string& dir, std::string_view marker);

  // See PayloadSource::read. A block that cannot be fetched fails the read;
  // blocks fetched before it in the same read stay cached.
  Result<std::optional<std::string>> read(uint64_t offset, uint64_t length) override;
  void begin_call() override { ++calls_; }
  void end_call() override;

  uint64_t object_size() const { return object_size_; }
  uint64_t tick() const { return tick_; }
  uint64_t mem_used() const { return mem_used_; }
  uint64_t disk_used() const { return disk_used_; }
  bool in_memory(uint64_t block) const { return mem_blocks_.count(block) != 0; }
  bool on_disk(uint64_t block) const { return disk_blocks_.count(block) != 0; }
  // The length of block b (the last one ends with the object).
  uint64_t block_length(uint64_t block) const;
  uint64_t block_count() const;

 private:
  void touch(uint64_t block);
  Result<std::string> load_block(uint64_t block);
  std::optional<std::string> read_spill_file(uint64_t block);
  void insert(uint64_t block, std::string data);
  void evict_oldest();
  void spill(uint64_t block, std::string data);
  void forget_disk_block(uint64_t block);
  std::string file_of(uint64_t block) const;
  void take_over_files();

  RangeFetcher fetch_;
  std::optional<PayloadBlockSums> sums_;
  std::optional<std::string> spill_dir_;
  std::unordered_map<uint64_t, std::string> mem_blocks_;
  std::unordered_map<uint64_t, uint32_t> disk_blocks_;
  std::unordered_map<uint64_t, uint64_t> ticks_;
  // (tick, block) of the blocks in memory, and of the blocks on disk that
  // are not in memory: the eviction orders of the two levels.
  std::set<std::pair<uint64_t, uint64_t>> mem_lru_;
  std::set<std::pair<uint64_t, uint64_t>> disk_lru_;
  uint64_t object_size_;
  uint64_t disk_budget_;
  uint64_t mem_budget_ = kDefaultMemBudget;
  uint64_t mem_used_ = 0;
  uint64_t disk_used_ = 0;
  uint64_t tick_ = 0;
  uint64_t temp_serial_ = 0;
  uint32_t calls_ = 0;  // calls open (nested ones included)
};

// The marker text of one publication: its bucket, prefix, generation and
// the listed size and checksum of payloads.bin.
std::string spill_marker(std::string_view bucket, std::string_view prefix, uint64_t generation,
                         uint64_t payload_size, uint32_t payload_crc32);

}  // namespace quendal::remote
