// search.bin's reader compares each term map's key count with its postings:
// a map claiming more keys than its postings can hold (4 bytes a key at
// least) is refused, since its streams stop only at the claimed count.
#include <gtest/gtest.h>

#include <string>

#include "search/search_file.h"
#include "search/search_index.h"
#include "search/term_map.h"

using namespace quendal;

namespace {

// The term map's key count is the u64 20 bytes from the end (version 3).
void claim_keys(std::string& map, uint64_t count) {
  size_t at = map.size() - 20;
  for (int k = 0; k < 8; ++k) map[at + k] = static_cast<char>(count >> (8 * k));
}

class KeyCount : public ::testing::TestWithParam<int> {};

TEST_P(KeyCount, AMapClaimingMoreKeysThanItsPostingsIsRefused) {
  SearchIndex index = build_search_index({"body"}, {{1, {"red fox"}}, {2, {"lazy dog"}}});
  TermPostingsMap* maps[] = {&index.terms, &index.term_fields, &index.term_positions};
  TermPostingsMap& m = *maps[GetParam()];
  auto sound = search_file::encode({{"docs", &index}});
  ASSERT_TRUE(sound.ok());
  ASSERT_TRUE(search_file::decode(*sound).ok());

  claim_keys(m.map, m.postings.size() / 4);
  auto at_limit = search_file::encode({{"docs", &index}});
  EXPECT_TRUE(search_file::decode(*at_limit).ok());

  claim_keys(m.map, uint64_t{1} << 40);
  auto claimed = search_file::encode({{"docs", &index}});
  auto decoded = search_file::decode(*claimed);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "search.bin: a term map holds more keys than its postings");
}

INSTANTIATE_TEST_SUITE_P(Maps, KeyCount, ::testing::Values(0, 1, 2));

}  // namespace
