// The cache of freed large blocks: which sizes share a mapped size and so
// reuse each other's blocks, what it counts, its byte cap, and that small
// blocks stay with the heap and large ones go back to the system. The cache is shared by the whole process, so
// each case starts from an empty one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/large_alloc.h"

namespace quendal {
namespace {

class LargeAllocTest : public ::testing::Test {
 protected:
  void SetUp() override { release_cached_blocks(); }
  void TearDown() override { release_cached_blocks(); }
};

struct ReuseCase {
  const char* name;
  size_t freed;      // the size the freed block was asked with
  size_t asked;      // the size asked next
  size_t mapped;     // the mapped size both share
};

class LargeAllocReuse : public LargeAllocTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(LargeAllocReuse, FreedBlockServesTheNextOfItsMappedSize) {
  const ReuseCase& c = GetParam();
  void* first = allocate_large(c.freed, BlockUse::Appended);
  std::memset(first, 0x5a, c.freed);
  free_large(first, c.freed);
  EXPECT_EQ(cached_block_bytes(), c.mapped);
  // Asked for other use and another size of the same mapped size, the
  // block comes back, and all of it is writable.
  void* second = allocate_large(c.asked, BlockUse::Probed);
  EXPECT_EQ(second, first);
  EXPECT_EQ(cached_block_bytes(), 0u);
  std::memset(second, 0x33, c.asked);
  free_large(second, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeAllocReuse,
    ::testing::Values(ReuseCase{"SmallestMapped", kMinMappedBlock, kMinMappedBlock, kMinMappedBlock},
                      ReuseCase{"PowerOfTwoClass", 100 << 10, 128 << 10, 128 << 10},
                      ReuseCase{"JustUnderAHugePage", kHugePageSize - 32, kHugePageSize, kHugePageSize}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

TEST_F(LargeAllocTest, OtherMappedSizesSmallAndLargeBlocksAreNotReused) {
  void* big = allocate_large(256 << 10);
  free_large(big, 256 << 10);
  // A smaller class does not take the 256 KiB block.
  void* other = allocate_large(128 << 10);
  EXPECT_NE(other, big);
  EXPECT_EQ(cached_block_bytes(), size_t{256} << 10);
  free_large(other, 128 << 10);
  EXPECT_EQ(cached_block_bytes(), size_t{384} << 10);
  // Below the mapped sizes, blocks go back to the heap.
  void* small = allocate_large(kMinMappedBlock - 1);
  free_large(small, kMinMappedBlock - 1);
  EXPECT_EQ(cached_block_bytes(), size_t{384} << 10);
  // Past one huge page, blocks go back to the system.
  void* large = allocate_large(2 * kHugePageSize);
  free_large(large, 2 * kHugePageSize);
  EXPECT_EQ(cached_block_bytes(), size_t{384} << 10);
}

TEST_F(LargeAllocTest, CacheKeepsAtMostItsCapAndReleaseEmptiesIt) {
  // Never touched, so mapping them costs no memory.
  const size_t count = kCachedBlockBytes / kHugePageSize + 8;
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) blocks.push_back(allocate_large(kHugePageSize));
  for (void* block : blocks) free_large(block, kHugePageSize);
  EXPECT_EQ(cached_block_bytes(), kCachedBlockBytes);
  // A block that does not fit under the cap any more is unmapped, even a
  // smaller one.
  void* extra = allocate_large(kMinMappedBlock);
  free_large(extra, kMinMappedBlock);
  EXPECT_EQ(cached_block_bytes(), kCachedBlockBytes);
  release_cached_blocks();
  EXPECT_EQ(cached_block_bytes(), 0u);
}

}  // namespace
}  // namespace quendal
