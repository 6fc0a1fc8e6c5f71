// The term map: the published byte examples, round trips over random key
// sets through get and both streams, the node-size thresholds, the reader's
// version rules and refusals, and damaged maps read without leaving the
// string.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "search/term_map.h"
#include "hex_text.h"

using namespace quendal;
using namespace quendal::term_map;

namespace {

using test_support::hex;

std::string build(const std::vector<std::pair<std::string, uint64_t>>& keys) {
  Writer w;
  for (const auto& [k, v] : keys) EXPECT_TRUE(w.insert(k, v).ok()) << k;
  return w.finish();
}

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

bool collect(void* ctx, std::string_view key, uint64_t value) {
  static_cast<Pairs*>(ctx)->emplace_back(std::string(key), value);
  return true;
}

const std::string kHeader = "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(TermMapBytes, EmptyMap) {
  std::string m = build({});
  EXPECT_EQ(hex(m), kHeader + " 00 00 00 00 00 00 00 00 00 00 00 12 00 00 00 00 00 00 00 54 6B 2D 0F");
  auto r = Reader::open(m);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->get(""));
  EXPECT_FALSE(r->get("a"));
}

TEST(TermMapBytes, EmptyKey) {
  std::string zero = build({{"", 0}});
  EXPECT_EQ(zero.size(), 36u);
  EXPECT_EQ(hex(zero.substr(16, 16)), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  auto r0 = Reader::open(zero);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->get(""), 0u);

  std::string five = build({{"", 5}});
  EXPECT_EQ(five.size(), 40u);
  EXPECT_EQ(hex(five.substr(16, 4)), "05 01 00 40");
  auto r5 = Reader::open(five);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->root(), 19u);
  EXPECT_EQ(r5->get(""), 5u);
  EXPECT_FALSE(r5->get("x"));
}

TEST(TermMapBytes, ThreeKeys) {
  std::string m = build({{"abc", 0}, {"abd", 7}, {"xyz", 300}});
  EXPECT_EQ(hex(m), kHeader +
                        " 07 00 00 00 64 63 11 02 DA 00 10 B6 DD 2C 01 00 00 01 05 78 61 12 02"
                        " 03 00 00 00 00 00 00 00 26 00 00 00 00 00 00 00 DB 5D 54 94");
  auto r = Reader::open(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("abc"), 0u);
  EXPECT_EQ(r->get("abd"), 7u);
  EXPECT_EQ(r->get("xyz"), 300u);
  EXPECT_FALSE(r->get("ab"));    // a proper prefix ends on a node that is not final
  EXPECT_FALSE(r->get("abcd"));  // an extension finds no transition
}

TEST(TermMapWriter, RefusesDuplicateAndOutOfOrderKeys) {
  Writer w;
  ASSERT_TRUE(w.insert("b", 1).ok());
  EXPECT_EQ(w.insert("b", 2).error().message, "term map: duplicate key");
  EXPECT_EQ(w.insert("a", 2).error().message, "term map: key out of order");
}

// Keys over a small alphabet with 0x00 and 0xFF, values over the whole range.
Pairs random_keys(std::mt19937_64& rng) {
  static const char alphabet[] = {'\x00', '\xff', 'a', 'b', 'e', 't', '/', 'z'};
  std::map<std::string, uint64_t> keys;
  size_t n = rng() % 200;
  for (size_t i = 0; i < n; ++i) {
    std::string k;
    size_t len = rng() % 7;
    for (size_t j = 0; j < len; ++j) k.push_back(alphabet[rng() % sizeof(alphabet)]);
    uint64_t v;
    switch (rng() % 4) {
      case 0: v = 0; break;
      case 1: v = rng() % 300; break;
      case 2: v = ~uint64_t{0} - rng() % 3; break;
      default: v = rng(); break;
    }
    keys[k] = v;
  }
  return Pairs(keys.begin(), keys.end());
}

// Accepts keys whose length is even.
class EvenLength : public ByteAutomaton {
 public:
  uint64_t start() override { return 0; }
  uint64_t step(uint64_t s, uint8_t) override { return s ^ 1; }
  bool is_match(uint64_t s) override { return s == 0; }
  bool can_match(uint64_t) override { return true; }
};

TEST(TermMapRoundTrip, RandomKeySets) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    Pairs keys = random_keys(rng);
    std::string m = build(keys);
    auto r = Reader::open(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key_count(), keys.size());
    for (const auto& [k, v] : keys) ASSERT_EQ(r->get(k), v) << round;
    Pairs all;
    ASSERT_EQ(r->range(nullptr, collect, &all), StreamEnd::kDone);
    ASSERT_EQ(all, keys);
    // From a bound: every key at or above it.
    std::string bound = keys.empty() ? "b" : keys[rng() % keys.size()].first + "a";
    Pairs from;
    ASSERT_EQ(r->range(&bound, collect, &from), StreamEnd::kDone);
    Pairs want;
    for (const auto& kv : keys)
      if (kv.first >= bound) want.push_back(kv);
    ASSERT_EQ(from, want) << round;
    EvenLength even;
    Pairs evens;
    ASSERT_EQ(r->search(even, collect, &evens), StreamEnd::kDone);
    want.clear();
    for (const auto& kv : keys)
      if (kv.first.size() % 2 == 0) want.push_back(kv);
    ASSERT_EQ(evens, want);
  }
}

// A root with n transitions on the bytes 0 .. n-1, each to the empty node.
std::string fan_out(size_t n) {
  Pairs keys;
  for (size_t i = 0; i < n; ++i) keys.emplace_back(std::string(1, static_cast<char>(i)), i);
  return build(keys);
}

struct FanCase {
  size_t n;
  bool table;
  bool count_byte;
};

class TermMapFanOut : public ::testing::TestWithParam<FanCase> {};

TEST_P(TermMapFanOut, IndexTableAndCountByte) {
  const FanCase& c = GetParam();
  std::string m = fan_out(c.n);
  auto r = Reader::open(m);
  ASSERT_TRUE(r);
  auto root = r->node(r->root());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->count, c.n);
  EXPECT_EQ(root->table != 0, c.table);
  uint8_t state = static_cast<uint8_t>(m[r->root()]);
  EXPECT_EQ((state & 63) == 0, c.count_byte);
  if (c.n == 256) {
    EXPECT_EQ(static_cast<uint8_t>(m[r->root() - 1]), 1);
  }
  for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(r->get(std::string(1, static_cast<char>(i))), i);
  Pairs all;
  EXPECT_EQ(r->range(nullptr, collect, &all), StreamEnd::kDone);
  EXPECT_EQ(all.size(), c.n);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, TermMapFanOut,
                         ::testing::Values(FanCase{32, false, false}, FanCase{33, true, false},
                                           FanCase{63, true, false}, FanCase{64, true, true},
                                           FanCase{256, true, true}));

// Rewrites a version 3 map as version 1 or 2: the 16-byte footer without
// the checksum.
std::string as_version(std::string m, uint8_t version) {
  m[0] = static_cast<char>(version);
  m.resize(m.size() - 4);
  return m;
}

TEST(TermMapReader, OlderVersionsAndIndexTables) {
  // 40 transitions from the root to the empty final node: the only written
  // node, with an index table.
  std::string m = fan_out(40);
  auto r3 = Reader::open(m);
  ASSERT_TRUE(r3);
  uint64_t root = r3->root();
  std::string v2 = as_version(m, 2);
  // The same node without its table, as a version 1 writer laid it out.
  std::string v1 = m.substr(0, root - 257) + m.substr(root - 1, 2);
  v1[0] = 1;
  for (int k = 0; k < 8; ++k) v1.push_back(static_cast<char>(uint64_t{40} >> (8 * k)));
  for (int k = 0; k < 8; ++k) v1.push_back(static_cast<char>((root - 256) >> (8 * k)));
  for (const std::string& bytes : {v2, v1}) {
    auto r = Reader::open(bytes);
    ASSERT_TRUE(r);
    auto node = r->node(r->root());
    ASSERT_TRUE(node);
    EXPECT_EQ(node->table != 0, r->version() == 2);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(r->get(std::string(1, static_cast<char>(i))), i);
  }
}

TEST(TermMapReader, Refusals) {
  std::string m = build({{"abc", 0}});
  EXPECT_FALSE(Reader::open(m.substr(0, 35)));
  std::string v4 = m;
  v4[0] = 4;
  EXPECT_FALSE(Reader::open(v4));
  std::string v0 = m;
  v0[0] = 0;
  EXPECT_FALSE(Reader::open(v0));
  // Root 0 in a 40-byte string.
  std::string forty = build({{"", 5}});
  ASSERT_EQ(forty.size(), 40u);
  for (size_t k = 0; k < 8; ++k) forty[forty.size() - 12 + k] = 0;
  EXPECT_FALSE(Reader::open(forty));
}

TEST(TermMapReader, ByteFlipsStayInBounds) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string m = build(random_keys(rng));
    for (int flip = 0; flip < 8; ++flip) {
      // A copy sized exactly, so that AddressSanitizer sees any overread.
      std::unique_ptr<char[]> copy(new char[m.size()]);
      std::memcpy(copy.get(), m.data(), m.size());
      copy[rng() % m.size()] ^= static_cast<char>(1 + rng() % 255);
      auto r = Reader::open(std::string_view(copy.get(), m.size()));
      if (!r) continue;
      Pairs all;
      (void)r->range(nullptr, collect, &all);
      for (const auto& kv : all) (void)r->get(kv.first);
      EvenLength even;
      Pairs evens;
      (void)r->search(even, collect, &evens);
    }
  }
}

}  // namespace
