// A damaged term map whose nodes share their paths: 64 levels of a node
// with two transitions to the same next node hold 2^64 paths in 400 bytes.
// Every stream over it must end promptly, as damage where the map cannot
// be sound, whether its bottom node is final or not and whether an
// automaton drives the stream or not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "search/term_map.h"

using namespace quendal::term_map;

namespace {

// Version 1 (no checksum): a bottom node of no transitions, then `levels`
// many-transition nodes, each with 'a' and 'b' to the node below it.
std::string shared_paths(int levels, bool final_bottom, uint64_t key_count) {
  std::string b;
  auto u64 = [&](uint64_t v) {
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>(v >> (8 * k)));
  };
  u64(1);
  u64(0);
  b += std::string("\x00\x00", 2);
  b.push_back(final_bottom ? '\x40' : '\x00');
  uint64_t address = b.size() - 1;
  for (int i = 0; i < levels; ++i) {
    char delta = static_cast<char>(b.size() - address);
    b += {delta, delta, 'b', 'a', '\x10', '\x02'};
    address = b.size() - 1;
  }
  u64(key_count);
  u64(address);
  return b;
}

// Accepts nothing, prunes nothing: walks every path.
class Wanderer : public ByteAutomaton {
 public:
  uint64_t start() override { return 0; }
  uint64_t step(uint64_t state, uint8_t) override { return state; }
  bool is_match(uint64_t) override { return false; }
  bool can_match(uint64_t) override { return true; }
};

bool count(void* ctx, std::string_view, uint64_t) {
  ++*static_cast<uint64_t*>(ctx);
  return true;
}

struct Case {
  bool final_bottom;
  uint64_t key_count;
};

class SharedPaths : public ::testing::TestWithParam<Case> {};

TEST_P(SharedPaths, StreamsEndPromptlyAsDamage) {
  std::string bytes = shared_paths(64, GetParam().final_bottom, GetParam().key_count);
  auto reader = Reader::open(bytes);
  ASSERT_TRUE(reader.has_value());
  auto start = std::chrono::steady_clock::now();
  uint64_t n = 0;
  EXPECT_EQ(reader->range(nullptr, count, &n), StreamEnd::kDamaged);
  std::string bound = "ab";
  EXPECT_EQ(reader->range(&bound, count, &n), StreamEnd::kDamaged);
  Wanderer wanderer;
  StreamEnd end = reader->search(wanderer, count, &n);
  EXPECT_NE(end, StreamEnd::kStopped);
  EXPECT_LE(n, 2 * GetParam().key_count + 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Maps, SharedPaths,
                         ::testing::Values(Case{false, 1}, Case{true, 1}, Case{true, 1000}));

}  // namespace
