// The search index: its build, term lookups, fuzzy expansion with the
// automaton's state bound, prefix streams, the SEARCH candidates, the
// SEARCH_SCORE parts and search.bin.
#include <gtest/gtest.h>

#include <cmath>

#include "search/levenshtein.h"
#include "search/search_file.h"
#include "search/search_index.h"
#include "search/search_lookup.h"
#include "search/search_score.h"

using namespace quendal;

namespace {

// One record per text, NodeIds 100, 101, ... over one field.
SearchIndex one_field(const std::vector<std::string>& texts) {
  std::vector<SearchRecordTexts> records;
  // Position i in texts becomes both the record's ordinal and NodeId 100 + i, which is what lets
  // words_of turn an id back into a word.
  for (size_t i = 0; i < texts.size(); ++i) records.push_back({100 + i, {texts[i]}});
  return build_search_index({"w"}, records);
}

// Order matters here: moving a word changes its NodeId and with it the expected candidate lists.
// Against "kitten", "iktten" is two edits away, since swapped letters are not a single edit, and
// "sitting" is three.
const std::vector<std::string> kWords = {"sitten", "kittens", "kiten",       "sitting",
                                         "iktten", "cats",    "ΟΔΟΣ", "cafe"};

// Valid just for ids from an index that one_field built over kWords: the subscript is unchecked,
// so an id below 100 or past the last word would read outside the vector. The order of ids is
// kept, so a comparison covers ranking as well as content.
std::vector<std::string> words_of(const SearchIndex& index, const std::vector<uint64_t>& ids) {
  std::vector<std::string> out;
  for (uint64_t id : ids) out.push_back(kWords[id - 100]);
  return out;
}

TEST(SearchIndexBuild, RecordsCountsAndKeys) {
  std::vector<SearchRecordTexts> records = {
      {7, {"one two three four five six seven eight nine ten", "alpha"}},
      {9, {"", ""}},
  };
  SearchIndex index = build_search_index({"a", "b"}, records);
  EXPECT_EQ(index.record_count, 2u);
  EXPECT_EQ(index.ids, (std::vector<uint64_t>{7, 9}));
  // Counts lie flat, record by record and field by field: 10 and 1 for record 7, then 0 and 0 for
  // record 9, whose empty texts still take their slots.
  EXPECT_EQ(index.token_counts, (std::vector<uint16_t>{10, 1, 0, 0}));
  EXPECT_EQ(index.ordinals.at(9), 1u);
  // The first token of the second field has running index 10: bucket 1.
  auto hit = lookup_key_postings(index.term_positions, search_key_term_position("alpha", 1));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(hit);
  // Postings hold ordinals, not NodeIds: 0 stands for record 7.
  EXPECT_EQ(hit->values(), (std::vector<uint32_t>{0}));
  auto field = lookup_key_postings(index.term_fields, search_key_term_field("alpha", 1));
  ASSERT_TRUE(field);
  // The field number is part of the key, so "alpha", present in field 1 alone, has no entry under
  // field 0.
  EXPECT_FALSE(lookup_key_postings(index.term_fields, search_key_term_field("alpha", 0)));
}

TEST(SearchIndexBuild, NoRecordsGivesEmptyMaps) {
  SearchIndex index = build_search_index({"a"}, {});
  EXPECT_EQ(index.record_count, 0u);
  // A map without keys is still 39 bytes long, so emptiness shows in the postings and not in the
  // map's size.
  EXPECT_EQ(index.terms.map.size(), 39u);
  EXPECT_TRUE(index.terms.postings.empty());
}

TEST(SearchLookup, FuzzyExpansionListsTermsWithinDistance) {
  SearchIndex index = one_field({"kitten", "sitten", "kittens", "kiten", "sitting", "iktten"});
  FuzzyExpansion one = expand_fuzzy_terms(index, "kitten", 1);
  // Terms come in byte order, while the ordinals below are the merged records in ascending order,
  // so the two lists do not pair up: "kiten" is first here but is record 3.
  EXPECT_EQ(one.terms, (std::vector<std::string>{"kiten", "kitten", "kittens", "sitten"}));
  EXPECT_EQ(one.ordinals.values(), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Distance 0: the exact lookup, present or not.
  EXPECT_EQ(expand_fuzzy_terms(index, "kitten", 0).terms, (std::vector<std::string>{"kitten"}));
  EXPECT_TRUE(expand_fuzzy_terms(index, "kittez", 0).terms.empty());
  // Characters, not bytes: café is one substitution from cafe.
  SearchIndex cafe = one_field({"cafe", "abcdef"});
  // In UTF-8 the é takes two bytes, so a distance counted in bytes would be 2 and miss "cafe".
  EXPECT_EQ(expand_fuzzy_terms(cafe, "café", 1).terms, (std::vector<std::string>{"cafe"}));
  // The whole key must be close, not a prefix of it.
  EXPECT_TRUE(expand_fuzzy_terms(cafe, "abc", 1).terms.empty());
}

TEST(SearchLookup, StateBoundFallsBackToExactLookup) {
  // A long term with a wide distance needs more than 10,000 row states.
  std::string longword(400, 'a');
  // Every third letter becomes one of 'b' to 'u', the rest stay 'a'. Index 7 is not a multiple of
  // 3, so the 'z' set below replaces an 'a' and leaves near exactly one substitution away.
  for (size_t i = 0; i < longword.size(); i += 3) longword[i] = static_cast<char>('b' + i % 20);
  std::string near = longword;
  near[7] = 'z';
  SearchIndex index = one_field({longword, near});
  EXPECT_TRUE(LevenshteinAutomaton(longword, 6).too_large());
  EXPECT_FALSE(LevenshteinAutomaton(longword, 1).too_large());
  FuzzyExpansion wide = expand_fuzzy_terms(index, longword, 6);
  // near is well within six edits, so its absence proves that the exact lookup ran instead of the
  // automaton.
  EXPECT_EQ(wide.terms, (std::vector<std::string>{longword}));
  EXPECT_EQ(wide.ordinals.values(), (std::vector<uint32_t>{0}));
  // With distance 1 the automaton stays small and finds both.
  EXPECT_EQ(expand_fuzzy_terms(index, longword, 1).ordinals.values(),
            (std::vector<uint32_t>{0, 1}));
}

TEST(SearchLookup, PrefixStreamStaysInsideItsTerm) {
  SearchIndex index = one_field({"data database data", "other"});
  auto entries = stream_prefix_postings(index.term_positions, search_key_term_prefix("data"));
  // One entry, for two reasons: both occurrences of "data" fall in bucket 0 and share a key, and
  // the term prefix ends the term, so "database" is not streamed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, search_key_term_position("data", 0));
  // 35 bytes is less than even a map without keys takes, so this one is cut short. Both readers
  // must answer with nothing found.
  TermPostingsMap broken{index.term_positions.map.substr(0, 35), index.term_positions.postings};
  EXPECT_TRUE(stream_prefix_postings(broken, "data").empty());
  EXPECT_FALSE(lookup_key_postings(broken, search_key_term_position("data", 0)));
}

// An empty typo leaves the allowed distance to the search; a number sets it. found is compared in
// order.
struct SearchCase {
  const char* query;
  std::optional<uint32_t> typo;
  std::vector<std::string> found;
};

class SearchCandidates : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchCandidates, ExactFirstThenTypos) {
  SearchIndex index = one_field(kWords);
  const SearchCase& c = GetParam();
  EXPECT_EQ(words_of(index, search_candidates(index, c.query, c.typo)), c.found) << c.query;
}

// Without a given distance "kitten" tolerates one edit but the shorter "cat" none, so "cats"
// appears just when 1 is passed. With two query words a record must match both: "kittens" is one
// edit from "kitten" but two from "sitten", which leaves "sitten".
INSTANTIATE_TEST_SUITE_P(
    Queries, SearchCandidates,
    ::testing::Values(SearchCase{"kitten", {}, {"sitten", "kittens", "kiten"}},
                      SearchCase{"kitten", 2, {"sitten", "kittens", "kiten", "iktten"}},
                      SearchCase{"cat", {}, {}}, SearchCase{"cat", 1, {"cats"}},
                      SearchCase{"οδος", {}, {"ΟΔΟΣ"}}, SearchCase{"café", {}, {"cafe"}},
                      SearchCase{"kitten sitten", {}, {"sitten"}}, SearchCase{"a an of", {}, {}}));

TEST(SearchScore, PartsOfTheScore) {
  std::vector<SearchRecordTexts> records = {
      {1, {"kitten", "big grey animal"}}, {2, {"dog", "kitten"}}, {3, {"kittens", ""}}};
  SearchIndex index = build_search_index({"title", "body"}, records);
  // The parts are added at separate magnitudes: words 1e12, typo 1e9, proximity 1e6, attribute
  // 1e3, exactness 1. These sums are whole numbers that a double holds exactly, so plain equality
  // works.
  EXPECT_EQ(search_score_record(index, "kitten", 0), 1001001001001.0);
  // The match is in the second field, so the attribute part drops from 1000 to 0; exactness stays
  // 1 as that field is the single word.
  EXPECT_EQ(search_score_record(index, "kitten", 1), 1001001000001.0);
  // "kittens" is one typo away, so the typo part is 5e8 instead of 1e9.
  EXPECT_EQ(search_score_record(index, "kitten", 2), 1000501001001.0);
  EXPECT_EQ(search_score_record(index, "a an of", 0), 0.0);
  // With no term matched the whole score is zero, not just the words part.
  EXPECT_EQ(search_score_record(index, "zebra", 0), 0.0);
}

TEST(SearchScore, ProximityByBuckets) {
  std::string far = "alpha";
  // The 23 fillers b101 to b123 take tokens 1 to 23, which puts "omega" at token 24 of 25.
  for (int i = 1; i <= 23; ++i) far += " b" + std::to_string(100 + i);
  SearchIndex index = one_field({"alpha www xxx yyy zzz omega", far + " omega"});
  // Tokens 0 and 5 share bucket 0; tokens 0 and 24 are 3 buckets apart.
  EXPECT_DOUBLE_EQ(search_score_record(index, "alpha omega", 0), 1e12 + 1e9 + 1e6 + 1000 + 2.0 / 6);
  // Three buckets apart gives 1e6 / (1 + 3) = 250,000. Exactness is the query's 2 terms over the
  // field's 25 tokens.
  EXPECT_DOUBLE_EQ(search_score_record(index, "alpha omega", 1),
                   1e12 + 1e9 + 250000 + 1000 + 2.0 / 25);
  // The second term unmatched: half the words, proximity 500,000.
  EXPECT_DOUBLE_EQ(search_score_record(index, "alpha zebra", 0), 5e11 + 1e9 + 500000 + 1000 + 2.0 / 6);
  // One typo on a 6-byte term halves the typo part.
  EXPECT_DOUBLE_EQ(search_score_record(index, "omegaa", 0), 1e12 + 5e8 + 1e6 + 1000 + 1.0 / 6);
}

struct ExactnessCase {
  std::vector<uint16_t> counts;
  double attribute;
  double exactness;
};

class SearchExactness : public ::testing::TestWithParam<ExactnessCase> {};

TEST_P(SearchExactness, FieldCountsAgainstQueryLength) {
  // Two query terms held by one record with the given field token counts.
  const ExactnessCase& c = GetParam();
  // Gives "fill0 fill1 ..." with n tokens, so a field holds both query terms once n is at least 2,
  // and an empty text for 0.
  auto words = [](uint16_t n) {
    std::string s;
    for (uint16_t i = 0; i < n; ++i) s += "fill" + std::to_string(i) + " ";
    return s;
  };
  std::string a = words(c.counts[0]), b = words(c.counts[1]);
  SearchIndex index = build_search_index({"a", "b"}, {{1, {a, b}}});
  // Confirms that the texts were tokenized into the intended counts before the score is judged by
  // them.
  ASSERT_EQ(index.token_counts, c.counts);
  double s = search_score_record(index, "fill0 fill1", 0);
  EXPECT_DOUBLE_EQ(s, 1e12 + 1e9 + 1e6 + c.attribute + c.exactness);
}

// A match in the first field is measured against that field, whatever the second holds: 2 / 2 = 1.
// A first field of one token, shorter than the query, gives 0, not 2. When the first is empty the
// second counts: attribute 0 and 2 / 5 = 0.4.
INSTANTIATE_TEST_SUITE_P(Counts, SearchExactness,
                         ::testing::Values(ExactnessCase{{2, 5}, 1000, 1.0},
                                           ExactnessCase{{1, 5}, 1000, 0.0},
                                           ExactnessCase{{0, 5}, 0, 0.4},
                                           ExactnessCase{{2, 9}, 1000, 1.0}));

TEST(SearchFile, RoundTripAndRefusals) {
  SearchIndex index = one_field(kWords);
  SearchIndex empty = build_search_index({"a", "b"}, {});
  auto bytes = search_file::encode({{"words", &index}, {"none", &empty}});
  ASSERT_TRUE(bytes.ok());
  auto back = search_file::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  const SearchIndex& got = (*back)[0].second;
  EXPECT_EQ((*back)[0].first, "words");
  EXPECT_EQ(got.fields, index.fields);
  EXPECT_EQ(got.ids, index.ids);
  EXPECT_EQ(got.token_counts, index.token_counts);
  EXPECT_EQ(got.terms.map, index.terms.map);
  EXPECT_EQ(got.term_positions.postings, index.term_positions.postings);
  EXPECT_EQ(got.ordinals, index.ordinals);
  EXPECT_EQ((*back)[1].second.record_count, 0u);

  // The explicit length keeps the four zero count bytes, which a plain C string would lose.
  EXPECT_EQ(*search_file::encode({}), std::string("QDSRCH01\0\0\0\0", 12));
  // The section version sits after the name and the section magic.
  size_t version_at = 12 + 2 + 5 + 8;
  for (char v : {'\x03', '\x05'}) {
    std::string bad = *bytes;
    bad[version_at] = v;
    EXPECT_EQ(search_file::decode(bad).error().message, "search index version mismatch");
  }
  std::string magic = *bytes;
  magic[12 + 2 + 5 + 7] = 'X';
  EXPECT_EQ(search_file::decode(magic).error().message, "bad search index magic");
  // The header promises two sections, so even the cut at 12, right after a complete header, must
  // fail.
  for (size_t cut = 12; cut < bytes->size(); cut += 7)
    EXPECT_FALSE(search_file::decode(bytes->substr(0, cut)).ok()) << cut;
}

TEST(SearchFile, OrdinalTableSortedByNodeId) {
  SearchIndex index = build_search_index({"a"}, {{9, {"x"}}, {2, {"y"}}, {5, {"z"}}});
  std::string bytes = *search_file::encode({{"c", &index}});
  // The file's last part is the ordinal table: 3 entries of 12 bytes, an 8-byte NodeId and then a
  // 4-byte ordinal.
  std::string table = bytes.substr(bytes.size() - 36);
  auto entry = [&](int i) {
    uint64_t id = 0;
    uint32_t ord = 0;
    // Little-endian, read from the highest byte down. The cast to uint8_t stops a negative char
    // from spreading its sign over the upper bits.
    for (int k = 7; k >= 0; --k) id = id << 8 | static_cast<uint8_t>(table[12 * i + k]);
    for (int k = 3; k >= 0; --k) ord = ord << 8 | static_cast<uint8_t>(table[12 * i + 8 + k]);
    return std::make_pair(id, ord);
  };
  // Sorting moves whole entries: NodeId 2 comes first but keeps ordinal 1, its place in the build
  // input.
  EXPECT_EQ(entry(0), std::make_pair(uint64_t{2}, 1u));
  EXPECT_EQ(entry(1), std::make_pair(uint64_t{5}, 2u));
  EXPECT_EQ(entry(2), std::make_pair(uint64_t{9}, 0u));
}

}  // namespace
