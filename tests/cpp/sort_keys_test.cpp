// Row orderings: the ORDER BY value ordering, multi-key stable sorts, and the robust sort's guarantee of finishing with a
// permutation whatever the comparison answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/json_reader.h"
#include "query/exec/robust_sort.h"
#include "query/exec/sort_keys.h"

using namespace quendal;
using namespace quendal::query;

namespace {

// Null stands for an absent value and comes back as an empty optional, which the ordering keeps
// apart from the JSON text "null". Other text is parsed into a value.
std::optional<json::Value> v(const char* text) {
  if (text == nullptr) return std::nullopt;
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return *r;
}

// Both texts go through v(), and expected is the place of a relative to b. The test derives the
// answer for b against a, so a pair is listed in one direction only.
struct KeyCase {
  const char* a;  // nullptr: absent
  const char* b;
  Ordering expected;
};

class SortKeyOrdering : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SortKeyOrdering, ComparesTwoValues) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(compare_sort_keys(v(c.a), v(c.b)), c.expected) << (c.a ? c.a : "absent") << " vs " << (c.b ? c.b : "absent");
  // Swapping the arguments must mirror the answer. A comparison that said Less both ways would
  // pass the line above and still break a sort.
  EXPECT_EQ(compare_sort_keys(v(c.b), v(c.a)), reverse(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Values, SortKeyOrdering,
    ::testing::Values(KeyCase{nullptr, "null", Ordering::Less}, KeyCase{nullptr, nullptr, Ordering::Equal},
                      KeyCase{"null", "5", Ordering::Less}, KeyCase{"null", "null", Ordering::Equal},
                      KeyCase{"null", "false", Ordering::Less}, KeyCase{"2", "10", Ordering::Less},
                      KeyCase{R"("10")", R"("9")", Ordering::Less}, KeyCase{R"("ab")", R"("abc")", Ordering::Less},
                      KeyCase{R"("B")", R"("a")", Ordering::Less}, KeyCase{R"("\u00e9")", R"("z")", Ordering::Greater},
                      KeyCase{"false", "true", Ordering::Less}, KeyCase{"1", "1.0", Ordering::Equal},
                      KeyCase{"-0.0", "0", Ordering::Equal}, KeyCase{"-1", "0.5", Ordering::Less},
                      KeyCase{"3", R"("3")", Ordering::Less}, KeyCase{"true", "-1e308", Ordering::Less},
                      KeyCase{R"("zz")", "[]", Ordering::Less}, KeyCase{"[]", "{}", Ordering::Less},
                      KeyCase{"[1]", "[2]", Ordering::Equal}, KeyCase{R"({"a":1})", R"({"b":2})", Ordering::Equal},
                      KeyCase{"{}", "1", Ordering::Greater}, KeyCase{"true", "1", Ordering::Less},
                      KeyCase{"9007199254740993", "9007199254740992", Ordering::Greater},
                      KeyCase{"9007199254740993", "9007199254740992.0", Ordering::Greater},
                      KeyCase{"18446744073709551615", "18446744073709551616.0", Ordering::Less},
                      KeyCase{"-9223372036854775807", "-9223372036854775808.0", Ordering::Greater}));

// Values in ascending order, each with its tie group: every pair must
// compare as its groups do, which makes the order total and transitive.
TEST(SortKeyOrdering, EveryPairComparesAsItsPlaceInTheOneOrder) {
  // JSON text has no NaN, so these entries are built as values directly. They belong after the
  // largest number and before the empty string, and the sign of a NaN does not matter.
  const double nan = std::nan("");
  std::vector<std::pair<std::optional<json::Value>, int>> order = {
      {std::nullopt, 0},      {v("null"), 1},           {v("false"), 2},        {v("true"), 3},
      {v("-1e308"), 4},       {v("-3"), 5},             {v("-0.0"), 6},         {v("0"), 6},
      {v("0.0"), 6},          {v("7"), 7},              {v("7.0"), 7},          {v("18446744073709551615"), 8},
      {json::Value(nan), 9},  {json::Value(-nan), 9},   {v(R"("")"), 10},       {v(R"("7")"), 11},
      {v(R"("B")"), 12},      {v(R"("a")"), 13},        {v(R"("ab")"), 14},     {v(R"("\u00e9")"), 15},
      {v("[]"), 16},          {v("[1,2]"), 16},         {v("{}"), 17},          {v(R"({"a":[1]})"), 17}};
  // The 24 entries give 576 ordered pairs, including each value against itself, so symmetry and
  // reflexivity are checked along with the order.
  for (const auto& [a, ga] : order)
    for (const auto& [b, gb] : order) {
      Ordering want = ga < gb ? Ordering::Less : ga > gb ? Ordering::Greater : Ordering::Equal;
      EXPECT_EQ(compare_sort_keys(a, b), want) << ga << " vs " << gb;
    }
}

// Comparisons with NaN using < or > are false, so a comparison built on them alone would tie NaN
// with every number. Then 1 and 2 would both equal NaN yet differ from each other, and the order
// would not be transitive. NaN is therefore placed above infinity.
TEST(SortKeyOrdering, NumbersPutNaNLastAndTieNaNs) {
  const double nan = std::nan(""), inf = INFINITY;
  EXPECT_EQ(compare_numbers(nan, inf), Ordering::Greater);
  EXPECT_EQ(compare_numbers(-inf, nan), Ordering::Less);
  EXPECT_EQ(compare_numbers(nan, -nan), Ordering::Equal);
  EXPECT_EQ(compare_numbers(-0.0, 0.0), Ordering::Equal);
  EXPECT_EQ(compare_numbers(1.0, 2.0), Ordering::Less);
}

// The result of v() is dereferenced, so the text must not be null.
json::Value row(const char* text) { return *v(text); }

using Keys = std::vector<std::pair<std::string, bool>>;

// Sorts JSON rows by keys and returns them as text.
std::vector<std::string> sorted_rows(std::vector<json::Value> rows, const Keys& keys) {
  // The rows are taken by value and sorted in place, so a caller can sort the same input again
  // with other keys.
  robust_stable_sort(rows, [&](const json::Value& a, const json::Value& b) {
    // The bool of each key is true for ascending and false for descending.
    return compare_by_sort_keys(keys, &a, &b);
  });
  std::vector<std::string> out;
  for (const json::Value& r : rows) {
    const json::Value* id = r.find("id");
    // The id must be a non-negative integer, since the result of as_u64 is dereferenced. A row
    // without an id shows as "?".
    out.push_back(id ? std::to_string(*id->as_u64()) : "?");
  }
  return out;
}

// Absent is the lowest value, so ascending puts rows 1 and 3 first and descending puts them last.
// Descending must flip each comparison, not the finished list: rows 2 and 5 tie on 1 and stay in
// that order, while reversing the ascending result would give 4, 5, 2, 3, 1.
TEST(RowOrdering, DescendingKeepsEqualRowsInInputOrderAndAbsentLast) {
  std::vector<json::Value> rows = {row(R"({"id":1})"), row(R"({"id":2,"a":1})"), row(R"({"id":3})"),
                                   row(R"({"id":4,"a":5})"), row(R"({"id":5,"a":1})")};
  EXPECT_EQ(sorted_rows(rows, {{"a", false}}), (std::vector<std::string>{"4", "2", "5", "1", "3"}));
  EXPECT_EQ(sorted_rows(rows, {{"a", true}}), (std::vector<std::string>{"1", "3", "2", "5", "4"}));
}

TEST(RowOrdering, SecondKeyBreaksTiesAndFullTiesKeepInputOrder) {
  std::vector<json::Value> rows = {row(R"({"id":1,"a":1,"b":1})"), row(R"({"id":2,"a":0,"b":1})"),
                                   row(R"({"id":3,"a":1,"b":2})"), row(R"({"id":4,"a":1,"b":1})"),
                                   row(R"({"id":5,"a":0,"b":1})")};
  // Rows 2 and 5 have a = 0 and tie on b, so they lead in input order. Among the rows with a = 1,
  // descending b puts row 3 first, then 1 and 4, which tie on both keys.
  EXPECT_EQ(sorted_rows(rows, {{"a", true}, {"b", false}}),
            (std::vector<std::string>{"2", "5", "3", "1", "4"}));
}

// This form takes key values by position, slot i for key i, and a vector shorter than the key list
// counts as absent beyond its end. Here the first slots tie on 1, so the second key decides:
// absent is below null, and descending turns that into Greater.
TEST(RowOrdering, SortStepRowsReadKeysBySlot) {
  Keys keys = {{"x", true}, {"y", false}};
  std::vector<std::optional<json::Value>> a = {v("1")};  // second slot missing: absent
  std::vector<std::optional<json::Value>> b = {v("1"), v("null")};
  EXPECT_EQ(compare_by_sort_keys(keys, a, b), Ordering::Greater);  // DESC puts absent last
  // Without keys all rows tie, so a stable sort leaves them in input order.
  EXPECT_EQ(compare_by_sort_keys(Keys{}, a, b), Ordering::Equal);
}

// Elements carry their original position so that the result can be
// checked to be a permutation.
struct Tagged {
  json::Value value;
  size_t tag;
};

TEST(RobustSort, MixedValuesFinishAsAPermutation) {
  std::mt19937_64 rng(42);
  std::vector<Tagged> items;
  for (size_t i = 0; i < 10000; ++i) {
    json::Value x;
    // The narrow ranges make ties common among 10000 elements. Doubles from -50 to 49 overlap the
    // integers from 0 to 99, so equal numbers of different types meet as well.
    switch (rng() % 6) {
      // The cast comes before the subtraction because an unsigned 3 - 50 would wrap to a huge
      // value instead of giving -47.
      case 0: x = json::Value(static_cast<double>(rng() % 100) - 50.0); break;
      case 1: x = json::Value(std::nan("")); break;
      case 2: x = json::Value(std::to_string(rng() % 100)); break;
      case 3: x = json::Value(nullptr); break;
      case 4: x = json::Value(json::Array{json::Value(1)}); break;
      default: x = json::Value(static_cast<unsigned long long>(rng() % 100)); break;
    }
    items.push_back({std::move(x), i});
  }
  std::vector<Tagged> copy = items;
  robust_stable_sort(copy, [&](const Tagged& a, const Tagged& b) { return compare_sort_keys(&a.value, &b.value); });
  std::vector<size_t> tags;
  for (const Tagged& t : copy) tags.push_back(t.tag);
  // Once sorted, the tags of a permutation read 0, 1, 2 and so on. An element copied over another
  // would repeat a tag and put the following ones out of step.
  std::sort(tags.begin(), tags.end());
  for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], i);
}

TEST(RobustSort, AnyComparatorGivesAPermutationAndATotalOrderGivesTheStableOrder) {
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 2, 23, 24, 25, 48, 49, 1000, 4097}) {
    std::vector<std::pair<int, size_t>> items;
    // Only ten keys exist, so ties are certain from n = 23 up. The second member is the input
    // position, and since comparing pairs includes it, a tie that changed order makes got differ
    // from expected.
    for (size_t i = 0; i < n; ++i) items.push_back({static_cast<int>(rng() % 10), i});
    std::vector<std::pair<int, size_t>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::pair<int, size_t>> got = items;
    robust_stable_sort(got, [](auto& a, auto& b) {
      return a.first < b.first ? Ordering::Less : a.first > b.first ? Ordering::Greater : Ordering::Equal;
    });
    EXPECT_EQ(got, expected) << n;
    // A comparison that answers at random.
    got = items;
    // The remainder is cast to int before 1 is taken off, giving -1, 0 or 1. The same two elements
    // may get different answers when asked twice, which std::stable_sort does not permit, so only
    // the permutation is checked here.
    robust_stable_sort(got, [&](auto&, auto&) { return static_cast<Ordering>(static_cast<int>(rng() % 3) - 1); });
    std::vector<size_t> tags;
    for (auto& g : got) tags.push_back(g.second);
    std::sort(tags.begin(), tags.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(tags[i], i);
  }
}

}  // namespace
