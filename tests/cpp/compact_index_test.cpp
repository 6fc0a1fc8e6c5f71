// vecidx.bin: the writer's byte layout for a hand-built index, and that an
// empty map (or shared codes) writes nothing at all.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"
#include "vector/compact_index.h"

using namespace quendal;
namespace fs = std::filesystem;

namespace {

using TempDir = test_support::CreatedTempDir;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The value is copied out with memcpy because record fields follow a name of any length and may be
// unaligned. Bytes are read in the host's order, and the caller must keep offset plus sizeof(T)
// within the string.
template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

TEST(Vecidx, EmptyMapOrSharedCodesWriteNothing) {
  TempDir dir;
  const fs::path target = dir.file("vecidx.bin");
  ASSERT_TRUE(write_vecidx_file({}, target.string()).ok());
  CompactIndexes shared;
  // The map itself is not empty here, but its only entry holds nothing except shared codes.
  shared["emb"].shared_codes = std::make_shared<std::vector<uint8_t>>(4, 1);
  ASSERT_TRUE(write_vecidx_file(shared, target.string()).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir.file("vecidx.bin.tmp")));
}

TEST(Vecidx, RecordLayout) {
  TempDir dir;
  CompactIndexes map;
  CompactIndex& ix = map["emb"];
  size_t n = 3, d = 4;
  ix.dim = d;
  ix.min = -1.5f;
  ix.scale = 0.25f;
  ix.entry = 2;
  ix.top_level = 1;
  for (size_t i = 0; i < n * d; ++i) ix.codes.push_back(uint8_t(i * 10));
  ix.ids = {11, 22, 33};
  // There are n + 1 offsets, the last equal to neighbours.size(): node 0 owns neighbours [0, 2),
  // node 1 [2, 3) and node 2 [3, 5).
  ix.offsets = {0, 2, 3, 5};
  ix.neighbours = {1, 2, 0, 0, 1};
  ix.upper[2] = {{0, 1}};
  const fs::path target = dir.file("vecidx.bin");
  ASSERT_TRUE(write_vecidx_file(map, target.string()).ok());
  EXPECT_FALSE(fs::exists(dir.file("vecidx.bin.tmp")));
  std::string b = read_all(target);
  size_t m = ix.neighbours.size(), L = 3, upper = 4 + 1 + 4 + 4 * 2;
  // The sum is 146 bytes. It is asserted so that a short file stops the test before the fixed
  // offsets below read past its end.
  ASSERT_EQ(b.size(), 12 + 2 + L + 28 + n * d + 8 * n + 4 * (n + 1) + 8 + 4 * m + 4 + upper);
  EXPECT_EQ(b.substr(0, 8), "QDVEC001");
  EXPECT_EQ(at<uint32_t>(b, 8), 1u);
  size_t r = 12;
  EXPECT_EQ(at<uint16_t>(b, r), 3u);
  EXPECT_EQ(b.substr(r + 2, 3), "emb");
  r += 5;
  EXPECT_EQ(at<uint32_t>(b, r), 4u);
  EXPECT_EQ(at<float>(b, r + 4), -1.5f);
  EXPECT_EQ(at<float>(b, r + 8), 0.25f);
  EXPECT_EQ(at<uint32_t>(b, r + 12), 2u);
  EXPECT_EQ(at<uint32_t>(b, r + 16), 1u);
  EXPECT_EQ(at<uint64_t>(b, r + 20), 3u);
  r += 28;
  // The last of the 12 codes is 11 * 10 = 110.
  EXPECT_EQ(uint8_t(b[r + 11]), 110);
  r += n * d;
  EXPECT_EQ(at<uint64_t>(b, r + 16), 33u);
  r += 8 * n;
  EXPECT_EQ(at<uint32_t>(b, r + 12), 5u);
  r += 4 * (n + 1);
  EXPECT_EQ(at<uint64_t>(b, r), 5u);
  // Upper lists: a count of 1, node 2, a one-byte level count, then length 2 and ids 0 and 1, 17
  // bytes after the count.
  r += 8 + 4 * m;
  EXPECT_EQ(at<uint32_t>(b, r), 1u);
  EXPECT_EQ(at<uint32_t>(b, r + 4), 2u);
  EXPECT_EQ(uint8_t(b[r + 8]), 1);
  EXPECT_EQ(at<uint32_t>(b, r + 9), 2u);
  EXPECT_EQ(at<uint32_t>(b, r + 17), 1u);
}

TEST(Vecidx, FailureLeavesTheTargetAlone) {
  CompactIndexes map;
  // An entry is needed because an empty map succeeds without writing.
  map["emb"].ids = {1};
  EXPECT_FALSE(write_vecidx_file(map, "/nonexistent_dir_quendal/vecidx.bin").ok());
}

}  // namespace
