// Blocks of payloads.bin in memory and in spill files (see block_cache.h).
#include "engine/remote/block_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/json_writer.h"
#include "storage/file_io.h"

namespace quendal::remote {
namespace {

// Serves byte ranges of one object by cutting it into fixed-size blocks and keeping recently used
// ones. read touches each block and looks in memory; on a miss, load_block tries the spill file
// and then the fetcher. insert evicts the oldest blocks to make room, and evict_oldest passes them
// to spill when a spill directory is attached. One tick counter orders both the memory and the
// disk index; their entries are (tick, block) pairs, so an entry can be erased only with the exact
// tick kept in ticks_.
constexpr std::string_view kBlockSuffix = ".blk";

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The block number of a canonical spill-file name ("17.blk": digits, no
// leading zero unless the number is 0, within 64 bits); none otherwise.
std::optional<uint64_t> canonical_block(std::string_view name) {
  if (name.size() <= kBlockSuffix.size() || !name.ends_with(kBlockSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kBlockSuffix.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: with value 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a digit 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Writes all of `bytes` to a new file at `path` (which must not exist).
bool write_new_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes, "spill write made no progress").ok();
  // A write error may surface only at close, so a failed close also discards the file.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Writes `bytes` under a temporary name in `dir`, then renames the file
// over `name`: a reader never sees a partial file under the final name.
bool write_file_in_place(const std::string& dir, std::string_view name, std::string_view bytes,
                         uint64_t serial) {
  // The temporary name ends in ".blk" but is not canonical, so a leftover
  // of a crash is deleted by the next setup.
  std::string temp = join(dir, "tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial) +
                                   std::string(kBlockSuffix));
  ::unlink(temp.c_str());
  if (!write_new_file(temp, bytes)) return false;
  if (::rename(temp.c_str(), join(dir, name).c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Returns the whole file or nothing. A file longer than limit is refused before the excess is
// appended, and an empty file gives an empty string, not nullopt.
std::optional<std::string> read_small_file(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The names of the entries of `dir` that end in ".blk", in listing order.
std::vector<std::string> block_file_names(const std::string& dir) {
  // The names are collected first, so callers delete files only after the listing is closed. A
  // directory that cannot be opened gives an empty list.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name.ends_with(kBlockSuffix)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Status create_spill_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path path(dir);
  if (path.has_parent_path() && !path.parent_path().empty())
    std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("creating cache dir: " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return make_error(std::string("creating cache dir: ") + std::strerror(errno));
  struct stat st;
  // lstat does not follow links, so a symbolic link at this path is refused below even when it
  // points to a directory.
  if (::lstat(dir.c_str(), &st) != 0)
    return make_error(std::string("creating cache dir: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(std::string("creating cache dir: ") + std::strerror(ENOTDIR));
  return {};
}

}  // namespace

// Any change in generation, size or checksum changes this text, and attach_spill_dir compares
// markers byte for byte.
std::string spill_marker(std::string_view bucket, std::string_view prefix, uint64_t generation,
                         uint64_t payload_size, uint32_t payload_crc32) {
  std::string out = "[";
  json::write_string(bucket, out);
  out += ",";
  json::write_string(prefix, out);
  out += "," + std::to_string(generation) + "," + std::to_string(payload_size) + "," +
         std::to_string(payload_crc32) + "]\n";
  return out;
}

BlockCache::BlockCache(RangeFetcher fetch, uint64_t object_size, uint64_t disk_budget)
    : fetch_(std::move(fetch)), object_size_(object_size), disk_budget_(disk_budget) {}

uint64_t BlockCache::block_length(uint64_t block) const {
  // Requires: block < block_count().
  assert(block < block_count());
  uint64_t start = block * kBlockSize;
  return std::min(object_size_ - start, kBlockSize);
}

uint64_t BlockCache::block_count() const {
  // Rounds up without adding to object_size_, which could overflow: an object of two and a half
  // blocks has 3 blocks, the last one half as long.
  return object_size_ / kBlockSize + (object_size_ % kBlockSize != 0 ? 1 : 0);
}

std::string BlockCache::file_of(uint64_t block) const {
  return join(*spill_dir_, std::to_string(block) + std::string(kBlockSuffix));
}

Status BlockCache::attach_spill_dir(const std::string& dir, std::string_view marker) {
  QD_TRY(create_spill_dir(dir));
  spill_dir_ = dir;
  std::string marker_path = join(dir, kMarkerName);
  std::optional<std::string> found = read_small_file(marker_path, 1 << 16);
  if (!found || *found != marker) {
    // Old blocks go before the new marker is written, so a crash in between cannot leave them
    // under a marker that vouches for them.
    for (const std::string& name : block_file_names(dir)) ::unlink(join(dir, name).c_str());
    write_file_in_place(dir, kMarkerName, marker, temp_serial_++);
  }
  take_over_files();
  return {};
}

void BlockCache::take_over_files() {
  const std::string& dir = *spill_dir_;
  for (const std::string& name : block_file_names(dir)) {
    std::string path = join(dir, name);
    std::optional<uint64_t> block = canonical_block(name);
    struct stat st;
    // The order matters: block_length requires a block below block_count(), and st is filled only
    // once lstat succeeds. Only the size is checked here; the contents are left to
    // read_spill_file.
    bool valid = block && *block < block_count() && ::lstat(path.c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == block_length(*block);
    if (!valid) {
      ::unlink(path.c_str());
      continue;
    }
    uint32_t length = static_cast<uint32_t>(st.st_size);
    disk_blocks_[*block] = length;
    disk_used_ += length;
    // Adopted files get ticks in listing order, so all of them count as older than any block
    // touched later.
    ticks_[*block] = ++tick_;
    disk_lru_.emplace(tick_, *block);
  }
}

// Makes the block the newest in whichever index holds it. With tick_ at 9, an entry {3, 7} becomes
// {10, 7}. A block not yet known only gets a tick here; insert enters it in the memory index
// later.
void BlockCache::touch(uint64_t block) {
  auto it = ticks_.find(block);
  uint64_t now = ++tick_;
  if (it != ticks_.end()) {
    std::pair<uint64_t, uint64_t> old{it->second, block};
    if (mem_lru_.erase(old)) mem_lru_.emplace(now, block);
    if (disk_lru_.erase(old)) disk_lru_.emplace(now, block);
    it->second = now;
  } else {
    ticks_.emplace(block, now);
  }
}

std::optional<std::string> BlockCache::read_spill_file(uint64_t block) {
  uint64_t want = block_length(block);
  // A file longer than want already fails in the read; the size comparison catches a shorter one.
  std::optional<std::string> data = read_small_file(file_of(block), static_cast<size_t>(want));
  if (data && data->size() == want && (!sums_ || sums_->check(block, *data).ok())) return data;
  // Damaged or gone (or differing from the block sums): the record goes,
  // and the store answers instead. The block keeps the tick this read gave
  // it.
  uint64_t tick = ticks_.at(block);
  ::unlink(file_of(block).c_str());
  // This also erases the tick of a block that is not in memory. insert still needs it: without the
  // restore, ticks_[block] would create a tick of 0 and make the block the oldest.
  forget_disk_block(block);
  ticks_[block] = tick;
  return std::nullopt;
}

Result<std::string> BlockCache::load_block(uint64_t block) {
  if (spill_dir_ && disk_blocks_.count(block)) {
    if (std::optional<std::string> data = read_spill_file(block)) return std::move(*data);
  }
  uint64_t start = block * kBlockSize;
  // The range is half-open: the end passed is one past the last byte wanted.
  QD_ASSIGN_OR_RETURN(std::string data, fetch_(start, start + block_length(block)));
  // Establishes the rule that a held block has its exact length, which read depends on when it
  // copies.
  if (data.size() != block_length(block))
    return make_error("block " + std::to_string(block) + " came back with " +
                      std::to_string(data.size()) + " bytes");
  if (sums_) QD_TRY(sums_->check(block, data));
  return data;
}

Result<std::optional<std::string>> BlockCache::read(uint64_t offset, uint64_t length) {
  // An offset at or past the end gives an empty optional, not an error; a range that starts inside
  // the object is clipped to its end.
  if (offset >= object_size_) return std::optional<std::string>();
  uint64_t n = std::min(length, object_size_ - offset);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (n > 0) {
    uint64_t block = offset / kBlockSize;
    uint64_t at = offset % kBlockSize;
    // A read of 30 bytes starting 10 bytes before a block boundary takes 10 in the first pass,
    // then 20 from the start of the next block.
    uint64_t take = std::min(n, kBlockSize - at);
    // Must come before the load: read_spill_file and insert both look up the tick of the block.
    touch(block);
    auto it = mem_blocks_.find(block);
    if (it == mem_blocks_.end()) {
      QD_ASSIGN_OR_RETURN(std::string data, load_block(block));
      insert(block, std::move(data));
      it = mem_blocks_.find(block);
    }
    // Every block held is exactly block_length long (checked on load), so
    // the bytes asked for lie within it.
    const std::string& data = it->second;
    if (at + take > data.size()) return make_error("block " + std::to_string(block) + " is short");
    out.append(data, static_cast<size_t>(at), static_cast<size_t>(take));
    offset += take;
    n -= take;
  }
  return std::optional<std::string>(std::move(out));
}

void BlockCache::end_call() {
  // Requires: a call is open.
  assert(calls_ > 0);
  // Only the close of the outermost call trims memory back to mem_budget_; with calls_ at 2, this
  // drops it to 1 and returns.
  if (calls_ == 0 || --calls_ > 0) return;
  // The most recent block stays, as after any insert.
  while (mem_blocks_.size() > 1 && mem_used_ > mem_budget_) evict_oldest();
}

// Requires at least one block in memory. The block leaves mem_blocks_ before spill runs, so
// forget_disk_block sees it as no longer held there.
void BlockCache::evict_oldest() {
  auto oldest = mem_lru_.begin();
  uint64_t victim = oldest->second;
  mem_lru_.erase(oldest);
  auto node = mem_blocks_.extract(victim);
  // The size is taken off before the string is moved away.
  mem_used_ -= node.mapped().size();
  if (spill_dir_) {
    spill(victim, std::move(node.mapped()));
  } else {
    // With no spill directory the block is now held nowhere, so its tick goes too.
    ticks_.erase(victim);
  }
}

void BlockCache::insert(uint64_t block, std::string data) {
  // Requires: the block is not in memory.
  assert(!mem_blocks_.count(block));
  // An open call may hold up to kCallWorkingSet bytes, so that blocks it loaded are less likely to
  // be evicted while it still uses them.
  const uint64_t bound = calls_ > 0 ? std::max(mem_budget_, kCallWorkingSet) : mem_budget_;
  while (!mem_blocks_.empty() && mem_used_ + data.size() > bound) evict_oldest();
  // While a block is in memory, its disk copy stays in disk_blocks_ but leaves disk_lru_, so spill
  // does not pick it for deletion. Eviction enters it again.
  if (disk_blocks_.count(block)) disk_lru_.erase({ticks_[block], block});
  mem_used_ += data.size();
  mem_lru_.emplace(ticks_[block], block);
  mem_blocks_.emplace(block, std::move(data));
}

// Drops the records only; deleting the file is up to the caller. The tick survives while the block
// is in memory, because its entry in mem_lru_ is keyed by it.
void BlockCache::forget_disk_block(uint64_t block) {
  auto it = disk_blocks_.find(block);
  if (it == disk_blocks_.end()) return;
  disk_used_ -= it->second;
  disk_blocks_.erase(it);
  auto tick = ticks_.find(block);
  if (tick != ticks_.end()) {
    disk_lru_.erase({tick->second, block});
    if (!mem_blocks_.count(block)) ticks_.erase(tick);
  }
}

void BlockCache::spill(uint64_t block, std::string data) {
  // The victim's own file, if it has one, is replaced, not added to.
  uint64_t own = disk_blocks_.count(block) ? disk_blocks_[block] : 0;
  // The old copy is discounted: with 100 bytes used, 20 of them its own, a new 20-byte copy fits a
  // budget of 100 without deleting anything. Copies of blocks held in memory are not in disk_lru_,
  // so they are passed over although their bytes count.
  while (!disk_lru_.empty() && disk_used_ - own + data.size() > disk_budget_) {
    uint64_t oldest = disk_lru_.begin()->second;
    if (oldest == block) break;  // only the victim itself is left
    ::unlink(file_of(oldest).c_str());
    forget_disk_block(oldest);
  }
  std::string name = std::to_string(block) + std::string(kBlockSuffix);
  if (!write_file_in_place(*spill_dir_, name, data, temp_serial_++)) {
    ::unlink(file_of(block).c_str());
    forget_disk_block(block);
    // forget_disk_block does nothing for a block without a disk record, so the tick is erased here
    // as well.
    ticks_.erase(block);
    return;
  }
  disk_used_ = disk_used_ - own + data.size();
  disk_blocks_[block] = static_cast<uint32_t>(data.size());
  // The entry keeps the tick of the last read; being evicted does not count as a use.
  disk_lru_.emplace(ticks_[block], block);
}

}  // namespace quendal::remote
