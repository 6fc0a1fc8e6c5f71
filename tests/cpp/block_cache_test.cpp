// The payload block cache over a fake object: which ranges it asks for,
// how it counts ticks, what it keeps in memory and on disk, and which
// spill files it takes over from an earlier open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/crc32c.h"
#include "engine/remote/block_cache.h"
#include "temp_dir.h"

namespace quendal::remote {
namespace {

namespace fs = std::filesystem;
// Drives a block cache over an in-memory object whose bytes follow from their offset, so a test
// can compute the expected answer without storing it. FakeObject hands the cache a fetcher that
// logs each range asked for, and read_ok unwraps a successful read; comparing the log before and
// after a read shows whether memory, disk or the object answered. The SpillDir fixture plants and
// lists files in the spill directory. A cache under a memory budget gets its spill directory
// attached first, and block sums are set before the reads they are to check.
constexpr uint64_t kB = BlockCache::kBlockSize;

// 65536 * 7 is a multiple of 256, so without the second term all blocks would hold the same bytes
// and a mixed-up block would pass. With it, offset 0 gives 0 and offset 65536 gives 13.
char byte_at(uint64_t i) { return static_cast<char>((i * 7 + i / kB * 13) & 0xff); }

// The range is half-open, as in the fetcher: `end` itself is left out, and equal bounds give an
// empty string.
std::string object_bytes(uint64_t start, uint64_t end) {
  std::string out;
  for (uint64_t i = start; i < end; ++i) out.push_back(byte_at(i));
  return out;
}

// An object of `size` bytes whose range reads are recorded; a start listed
// in `failing` fails.
struct FakeObject {
  uint64_t size;
  // A request is recorded before the failure check, so failed fetches count too.
  std::vector<std::pair<uint64_t, uint64_t>> requests{};
  // Matched against the exact start of a request, so an entry has to be the first offset of a
  // block to have an effect.
  std::set<uint64_t> failing{};

  // The lambda holds `this`, so the object has to outlive each cache that still reads through it.
  RangeFetcher fetcher() {
    return [this](uint64_t start, uint64_t end) -> Result<std::string> {
      requests.emplace_back(start, end);
      if (failing.count(start)) return make_error("HTTP 500 InternalError");
      return object_bytes(start, std::min(end, size));
    };
  }
};

// The error text is only evaluated when the expectation fails. A failed or absent read returns a
// marker string, so the caller's comparison fails as well instead of an empty optional being
// dereferenced.
std::string read_ok(BlockCache& cache, uint64_t offset, uint64_t length) {
  Result<std::optional<std::string>> r = cache.read(offset, length);
  EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r.ok() && r->has_value());
  return r.ok() && r->has_value() ? **r : "<none>";
}

// The spill directory "payloads" inside a scratch directory of the test's
// own, absent until the cache or the test makes it.
class SpillDir : public testing::Test {
 protected:
  void write_file(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_);
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next step looks at it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // A set makes the comparison independent of directory order. The iterator throws if the
  // directory does not exist yet.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // Has to stay declared above dir_, whose initializer calls it.
  test_support::TempDir root_;
  std::string dir_ = root_.file("payloads");
};

TEST(BlockCache, ReadAcrossTwoBlocksFetchesEachAndTicksTwice) {
  FakeObject object{3 * kB};
  BlockCache cache(object.fetcher(), object.size, 0);
  // Six bytes come from the end of block 0 and fourteen from the start of block 1.
  EXPECT_EQ(read_ok(cache, 65530, 20), object_bytes(65530, 65550));
  EXPECT_EQ(object.requests, (std::vector<std::pair<uint64_t, uint64_t>>{{0, kB}, {kB, 2 * kB}}));
  // Ticks count blocks touched, not reads: one read over two blocks makes two. Hits count as well,
  // which is why the next read brings the total to 4.
  EXPECT_EQ(cache.tick(), 2u);
  // Served from memory now.
  EXPECT_EQ(read_ok(cache, 65535, 2), object_bytes(65535, 65537));
  EXPECT_EQ(object.requests.size(), 2u);
  EXPECT_EQ(cache.tick(), 4u);
}

TEST(BlockCache, LastBlockEndsWithTheObjectAndReadsAreClipped) {
  FakeObject object{100000};
  BlockCache cache(object.fetcher(), object.size, 0);
  // Only ten bytes are left at 99990, so a request for 100 returns ten.
  EXPECT_EQ(read_ok(cache, 99990, 100), object_bytes(99990, 100000));
  ASSERT_EQ(object.requests.size(), 1u);
  EXPECT_EQ(object.requests[0], (std::pair<uint64_t, uint64_t>{65536, 100000}));
  // 100000 - 65536 = 34464. Memory is charged with this real length, not with a full block.
  EXPECT_EQ(cache.block_length(1), 34464u);
  EXPECT_EQ(cache.mem_used(), 34464u);
}

TEST(BlockCache, NothingAtOrPastTheEndAndEmptyForZeroLength) {
  FakeObject object{100};
  BlockCache cache(object.fetcher(), object.size, 0);
  // An offset equal to the size is already past the last byte. UINT64_MAX checks that offset +
  // length is not allowed to wrap round to a small offset.
  for (uint64_t offset : {uint64_t{100}, uint64_t{101}, UINT64_MAX}) {
    Result<std::optional<std::string>> r = cache.read(offset, 5);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << offset;
  }
  // Inside the object a zero length is an empty answer, which is distinct from no answer.
  EXPECT_EQ(read_ok(cache, 10, 0), "");
  // 10 + UINT64_MAX wraps to 9, so the length has to be clipped to the 90 bytes left without
  // trusting that sum.
  EXPECT_EQ(read_ok(cache, 10, UINT64_MAX), object_bytes(10, 100));

  FakeObject empty{0};
  BlockCache none(empty.fetcher(), 0, 0);
  // In an empty object offset 0 is already the end, and that rule wins over the one for zero
  // length.
  Result<std::optional<std::string>> r = none.read(0, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(empty.requests.empty());
}

TEST(BlockCache, FailedSecondBlockFailsTheReadButKeepsTheFirst) {
  FakeObject object{2 * kB};
  object.failing.insert(kB);
  BlockCache cache(object.fetcher(), object.size, 0);
  // Needs the last four bytes of block 0 and the first four of block 1, whose fetch fails.
  Result<std::optional<std::string>> r = cache.read(kB - 4, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "HTTP 500 InternalError");
  // The failed block used up a tick too.
  EXPECT_EQ(cache.tick(), 2u);
  EXPECT_EQ(read_ok(cache, 0, 4), object_bytes(0, 4));
  // Block 0 and the failed block 1 are the two requests; the read just above was answered from
  // memory.
  EXPECT_EQ(object.requests.size(), 2u);
}

TEST(BlockCache, ShortAnswerFromTheStoreIsAnError) {
  BlockCache cache([](uint64_t, uint64_t) -> Result<std::string> { return std::string(10, 'x'); },
                   kB, 0);
  EXPECT_FALSE(cache.read(0, 4).ok());
  // Ten bytes where 65536 were due must not be admitted, or later reads would be served from a
  // truncated block.
  EXPECT_FALSE(cache.in_memory(0));
}

TEST(BlockCache, ZeroBudgetWithoutSpillKeepsOnlyTheLastBlock) {
  FakeObject object{4 * kB};
  BlockCache cache(object.fetcher(), object.size, 0);
  cache.set_mem_budget(0);
  for (uint64_t b = 0; b < 3; ++b) read_ok(cache, b * kB, 1);
  EXPECT_FALSE(cache.in_memory(0));
  EXPECT_FALSE(cache.in_memory(1));
  // The block just read stays although it alone exceeds the budget, so the floor is one block and
  // not zero bytes.
  EXPECT_TRUE(cache.in_memory(2));
  EXPECT_EQ(cache.mem_used(), kB);
  read_ok(cache, 0, 1);
  // With no spill directory an evicted block is simply dropped, so block 0 costs a fourth request.
  EXPECT_EQ(object.requests.size(), 4u);
}

TEST_F(SpillDir, EvictionFollowsTicksAtBothLevels) {
  FakeObject object{8 * kB};
  BlockCache cache(object.fetcher(), object.size, 2 * kB);
  ASSERT_TRUE(cache.attach_spill_dir(dir_, "m").ok());
  // Two blocks fit in memory and, by the constructor's last argument, two on disk.
  cache.set_mem_budget(2 * kB);
  read_ok(cache, 0 * kB, 1);
  read_ok(cache, 1 * kB, 1);
  read_ok(cache, 0 * kB, 1);  // block 0 is now more recent than block 1
  read_ok(cache, 2 * kB, 1);  // evicts 1 to disk
  EXPECT_TRUE(cache.on_disk(1));
  EXPECT_TRUE(cache.in_memory(0));
  read_ok(cache, 3 * kB, 1);  // evicts 0 to disk
  read_ok(cache, 4 * kB, 1);  // evicts 2; the disk holds two blocks: 1 (oldest) goes
  EXPECT_FALSE(cache.on_disk(1));
  EXPECT_TRUE(cache.on_disk(0));
  EXPECT_TRUE(cache.on_disk(2));
  EXPECT_EQ(cache.disk_used(), 2 * kB);
  // The marker lies beside the blocks but is not part of disk_used.
  EXPECT_EQ(files(), (std::set<std::string>{"0.blk", "2.blk", BlockCache::kMarkerName}));

  // Block 0 comes back from its file: in memory and on disk, counted once.
  size_t requests = object.requests.size();
  EXPECT_EQ(read_ok(cache, 0, 3), object_bytes(0, 3));
  EXPECT_EQ(object.requests.size(), requests);
  EXPECT_TRUE(cache.in_memory(0));
  EXPECT_TRUE(cache.on_disk(0));
  EXPECT_EQ(cache.disk_used(), 2 * kB);
  // Leaving memory again rewrites its file; never chosen for disk eviction
  // while in memory, and still counted once.
  read_ok(cache, 5 * kB, 1);
  read_ok(cache, 6 * kB, 1);
  read_ok(cache, 7 * kB, 1);
  EXPECT_LE(cache.disk_used(), 2 * kB);
  uint64_t recorded = 0;
  // Adds up the blocks reported on disk independently, so a block counted twice after being
  // rewritten would show as a difference.
  for (uint64_t b = 0; b < 8; ++b) recorded += cache.on_disk(b) ? kB : 0;
  EXPECT_EQ(cache.disk_used(), recorded);
}

TEST_F(SpillDir, SetupTakesOverOnlyCanonicalWholeBlocksOfThisPublication) {
  // The last block is number 4 and holds 100 bytes, so a 100-byte 4.blk is whole while a 9-byte
  // 3.blk is not.
  FakeObject object{4 * kB + 100};
  write_file(BlockCache::kMarkerName, "m");
  write_file("2.blk", object_bytes(2 * kB, 3 * kB));
  write_file("4.blk", object_bytes(4 * kB, 4 * kB + 100));
  write_file("007.blk", object_bytes(0, kB));
  write_file("+1.blk", object_bytes(kB, 2 * kB));
  write_file("x.blk", "x");
  write_file("-1.blk", "x");
  write_file(".blk", "x");
  // This number is 2^64, which would come out as block 0 if the parse were allowed to wrap.
  write_file("18446744073709551616.blk", "x");
  write_file("5.blk", object_bytes(0, kB));            // past the last block
  write_file("3.blk", object_bytes(3 * kB, 3 * kB + 9));  // short
  write_file("tmp-1-0.blk", object_bytes(0, kB));     // a crash's leftover
  write_file("notes.txt", "kept");
  BlockCache cache(object.fetcher(), object.size, 1 << 30);
  ASSERT_TRUE(cache.attach_spill_dir(dir_, "m").ok());
  EXPECT_EQ(files(), (std::set<std::string>{"2.blk", "4.blk", "notes.txt", BlockCache::kMarkerName}));
  EXPECT_EQ(cache.disk_used(), kB + 100);
  // One tick for each of the two files taken over, so they have an age for eviction before
  // anything is read.
  EXPECT_EQ(cache.tick(), 2u);
  EXPECT_EQ(read_ok(cache, 2 * kB + 5, 10), object_bytes(2 * kB + 5, 2 * kB + 15));
  EXPECT_EQ(read_ok(cache, 4 * kB, 100), object_bytes(4 * kB, 4 * kB + 100));
  EXPECT_TRUE(object.requests.empty());
  EXPECT_EQ(read_ok(cache, 3 * kB, 4), object_bytes(3 * kB, 3 * kB + 4));
  // The short 3.blk was turned away at setup, so block 3 has to come from the object.
  EXPECT_EQ(object.requests.size(), 1u);
}

TEST_F(SpillDir, AnotherPublicationEmptiesTheDirectory) {
  FakeObject object{2 * kB};
  // Only the third argument differs from the marker attached below; the same object size does not
  // make it the same publication.
  write_file(BlockCache::kMarkerName, spill_marker("b", "p", 1, 2 * kB, 9));
  // A full-length block with wrong contents: its length alone would let it through, so only the
  // marker can rule it out.
  write_file("0.blk", std::string(kB, 'o'));
  BlockCache cache(object.fetcher(), object.size, 1 << 30);
  std::string marker = spill_marker("b", "p", 2, 2 * kB, 9);
  ASSERT_TRUE(cache.attach_spill_dir(dir_, marker).ok());
  EXPECT_EQ(files(), (std::set<std::string>{BlockCache::kMarkerName}));
  EXPECT_EQ(read_ok(cache, 0, 4), object_bytes(0, 4));
  std::ifstream in(dir_ + "/" + BlockCache::kMarkerName);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, marker);
}

TEST_F(SpillDir, SecondCacheReadsSpilledBlocksWithoutRequests) {
  FakeObject object{3 * kB};
  {
    BlockCache cache(object.fetcher(), object.size, 1 << 30);
    ASSERT_TRUE(cache.attach_spill_dir(dir_, "m").ok());
    // Each read pushes the block before it out to disk, so blocks 0 and 1 have files by the end
    // while block 2 is still in memory. The second cache is therefore asked for bytes of blocks 0
    // and 1 only.
    cache.set_mem_budget(0);
    for (uint64_t b = 0; b < 3; ++b) read_ok(cache, b * kB, 1);
  }
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The directory is open to its owner alone; the mask drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t requests = object.requests.size();
  BlockCache again(object.fetcher(), object.size, 1 << 30);
  ASSERT_TRUE(again.attach_spill_dir(dir_, "m").ok());
  EXPECT_EQ(read_ok(again, kB - 2, 4), object_bytes(kB - 2, kB + 2));
  EXPECT_EQ(object.requests.size(), requests);
}

TEST_F(SpillDir, TruncatedSpillFileIsFetchedAgain) {
  FakeObject object{kB};
  write_file(BlockCache::kMarkerName, "m");
  write_file("0.blk", object_bytes(0, kB));
  BlockCache cache(object.fetcher(), object.size, 1 << 30);
  ASSERT_TRUE(cache.attach_spill_dir(dir_, "m").ok());
  // Cut after setup has already accepted the file, so it is the read that has to notice the wrong
  // length.
  fs::resize_file(dir_ + "/0.blk", 10);
  EXPECT_EQ(read_ok(cache, 100, 4), object_bytes(100, 104));
  EXPECT_EQ(object.requests.size(), 1u);
}

// The sums of payloads.bin for the fake object, sealed at its length.
PayloadBlockSums sums_of(uint64_t size) {
  std::vector<uint32_t> sums;
  // Covers full blocks only. For 3 * kB + 100 bytes that is three sums, and the last 100 bytes are
  // covered by the checksum in the seal.
  for (uint64_t b = 0; b < size / kB; ++b) sums.push_back(crc32c(object_bytes(b * kB, (b + 1) * kB)));
  const uint64_t tail = size / kB * kB;
  return PayloadBlockSums(std::move(sums), PayloadSeal{size, crc32c(object_bytes(tail, size))});
}

TEST(BlockCache, ABlockThatDiffersFromItsSumFailsEveryReadOfItAndIsNotKept) {
  const uint64_t size = 3 * kB + 100;
  // One damaged byte lies in a full block, checked by its own sum, the other in the tail, checked
  // by the seal.
  for (uint64_t damaged_at : {kB + 17, 3 * kB + 99}) {
    FakeObject object{size};
    RangeFetcher intact = object.fetcher();
    BlockCache cache([&](uint64_t start, uint64_t end) -> Result<std::string> {
      QD_ASSIGN_OR_RETURN(std::string bytes, intact(start, end));
      // Flips a single bit, and only in the answer that covers the damaged offset.
      if (damaged_at >= start && damaged_at < end) bytes[damaged_at - start] ^= 0x01;
      return bytes;
    }, size, 0);
    cache.set_block_sums(sums_of(size));
    const uint64_t block = damaged_at / kB;
    // The message names the start of the block: damage at 65553 is reported at 65536.
    const std::string text = "payloads.bin is damaged at offset " + std::to_string(block * kB);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // These four bytes are themselves intact, but a block is refused as a whole.
      Result<std::optional<std::string>> r = cache.read(damaged_at - 10, 4);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, text);
      EXPECT_FALSE(cache.in_memory(block));
    }
    // Two attempts make two requests because the refused block was not kept.
    EXPECT_EQ(object.requests.size(), 2u);
    EXPECT_EQ(read_ok(cache, 10, 4), object_bytes(10, 14));
  }
}

TEST(BlockCache, BytesPastTheSealAreNotChecked) {
  // The checkpoint sealed 2 blocks and 10 bytes; the object grew since.
  FakeObject object{4 * kB};
  BlockCache cache(object.fetcher(), object.size, 0);
  PayloadBlockSums sealed = sums_of(2 * kB + 10);
  cache.set_block_sums(std::move(sealed));
  // Ten of these bytes lie under the seal and ten past it. The fetched block is longer than the
  // sealed tail, so comparing the tail's sum with the whole block would fail.
  EXPECT_EQ(read_ok(cache, 2 * kB, 20), object_bytes(2 * kB, 2 * kB + 20));
  // Block 3 lies wholly past the seal and has no sum to compare with.
  EXPECT_EQ(read_ok(cache, 3 * kB, 20), object_bytes(3 * kB, 3 * kB + 20));
}

TEST_F(SpillDir, ASpillFileThatDiffersFromItsSumIsFetchedAgain) {
  FakeObject object{2 * kB};
  write_file(BlockCache::kMarkerName, "m");
  std::string wrong = object_bytes(kB, 2 * kB);
  // The length stays right, so setup has no reason to reject the file by its size.
  wrong[5] ^= 0x01;
  write_file("1.blk", wrong);
  BlockCache cache(object.fetcher(), object.size, 1 << 30);
  cache.set_block_sums(sums_of(object.size));
  ASSERT_TRUE(cache.attach_spill_dir(dir_, "m").ok());
  EXPECT_EQ(read_ok(cache, kB, 10), object_bytes(kB, kB + 10));
  EXPECT_EQ(object.requests.size(), 1u);
  // The bad file is no longer on record, though the block itself was read correctly from the
  // object.
  EXPECT_FALSE(cache.on_disk(1));
}

// With a budget of 0, a call reading blocks out of order fetches each
// once; memory goes back to one block when the call ends. Outside a call
// every switch of block is a request.
TEST(BlockCache, ACallKeepsItsBlocksUntilItEnds) {
  FakeObject object{4 * kB};
  BlockCache cache(object.fetcher(), object.size, 0);
  cache.set_mem_budget(0);
  const uint64_t order[] = {0, 2, 1, 2, 0, 3, 1, 0};
  cache.begin_call();
  cache.begin_call();  // nested: the outer call counts
  for (uint64_t b : order) read_ok(cache, b * kB + 5, 3);
  cache.end_call();
  EXPECT_EQ(object.requests.size(), 4u);
  // Ending the inner call releases nothing; all four blocks stay over the budget of 0 until the
  // outer call ends.
  EXPECT_EQ(cache.mem_used(), 4 * kB);
  cache.end_call();
  EXPECT_EQ(cache.mem_used(), kB);
  EXPECT_TRUE(cache.in_memory(0));  // the last one read
  object.requests.clear();
  for (uint64_t b : order) read_ok(cache, b * kB + 5, 3);
  // Eight reads, each of a different block than the one before, but block 0 was still in memory
  // for the first.
  EXPECT_EQ(object.requests.size(), 7u);
}

TEST_F(SpillDir, UncreatableDirectoryFailsSetup) {
  root_.create();
  root_.write("file", "x");
  BlockCache cache(FakeObject{kB}.fetcher(), kB, 0);
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  Status s = cache.attach_spill_dir((fs::path(root_.file("file")) / "payloads").string(), "m");
  ASSERT_FALSE(s.ok());
  // Only the prefix is fixed; the text after it is left open.
  EXPECT_EQ(s.error().message.rfind("creating cache dir: ", 0), 0u) << s.error().message;
}

}  // namespace
}  // namespace quendal::remote
