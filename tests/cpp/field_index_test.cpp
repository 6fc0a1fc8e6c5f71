// Field indexes from C++: the order of index keys, the build, the answers
// of field_value_map next to a reference scan that applies the per-node
// test to every member, the upkeep of put and remove checked against a
// fresh build after every step of a scripted sequence, and the accessors.
// No index read may touch a payload, which the payload store's read
// counter shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <ostream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "storage/index/field_index.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"
#include "query/exec/field_value_map.h"
#include "query/plan/step.h"
#include "test_support.h"
#include "lib/test_hooks.h"

using namespace quendal;
using query::Step;
using query::field_value_map;

namespace quendal {
// Readable keys in failure messages.
void PrintTo(const IndexKey& key, std::ostream* os) {
  // Each alternative of the variant instantiates the lambda once, and the branch is chosen at
  // compile time. Argument-dependent lookup finds PrintTo only in the namespace of IndexKey, so
  // moving it elsewhere would bring back unreadable output in failures.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The last else stands for Str without a test of its own, so a further alternative with a
        // printable value member would compile and be shown as text.
        if constexpr (std::is_same_v<K, IndexKey::Null>) *os << "Null";
        else if constexpr (std::is_same_v<K, IndexKey::Bool>) *os << "Bool(" << k.value << ")";
        else if constexpr (std::is_same_v<K, IndexKey::Number>) *os << "Number(" << k.value << ")";
        else *os << "Str(\"" << k.value << "\")";
      },
      key.kind);
}
}  // namespace quendal

using namespace quendal::test_support;

namespace {

using Ids = std::optional<std::vector<std::string>>;
// The result is always engaged, so ids({}) means "answered, with no ids", while std::nullopt means
// "not answered". The cases below rely on that difference.
Ids ids(std::initializer_list<const char*> slugs) { return std::vector<std::string>(slugs.begin(), slugs.end()); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These four build a key directly and skip the normalisation of index_key_of. So num_key(-0.0)
// keeps its sign bit, which the last check of FollowsOneTable needs.
IndexKey null_key() { return IndexKey{IndexKey::Null{}}; }
IndexKey bool_key(bool b) { return IndexKey{IndexKey::Bool{b}}; }
IndexKey num_key(double d) { return IndexKey{IndexKey::Number{d}}; }
IndexKey str_key(std::string s) { return IndexKey{IndexKey::Str{std::move(s)}}; }

// Slugs of ids, for readable failures.
std::vector<std::string> slugs_of(const Database& db, const std::vector<NodeId>& ids) {
  // The order of the ids is kept, so comparing the result also checks the order of an answer. An
  // id without a slug shows up as # and its number, and so fails a comparison instead of vanishing
  // from it.
  std::vector<std::string> out;
  for (NodeId id : ids) {
    std::optional<std::string> slug = db.node_slug(id);
    out.push_back(slug ? *slug : "#" + std::to_string(id));
  }
  return out;
}

// The database looks up indexes by the hash of the collection name and by the plain field name.
// The result tests false when no such index was built.
FieldIndexRef index_of(const Database& db, std::string_view collection, std::string_view field) {
  return db.find_field_index(seahash(collection), field);
}

// ---- The reference scan: the per-node test of the query pipeline.

// A number's exact value: a long double with a 64-bit significand holds
// every 64-bit integer and every double exactly.
static_assert(std::numeric_limits<long double>::digits >= 64);
// The value must be a number, since the last line dereferences the optional unchecked. Integers
// are tried before the double because 2^62 + 1 read as a double would round to 2^62 and compare
// equal to it.
long double exact(const json::Value& v) {
  if (auto u = v.as_u64()) return static_cast<long double>(*u);
  if (auto i = v.as_i64()) return static_cast<long double>(*i);
  return *v.as_f64();
}

// Two numbers compare by value whatever their JSON form, so 1 equals 1.0, and 2^62 + 1 differs
// from the float 2^62. A pair with at least one non-number falls back to the equality of
// json::Value.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return exact(a) == exact(b);
  return a == b;
}

// This reads the node's payload and uses no index, which makes it independent of the code under
// test. A node without a payload is treated as one that lacks every field.
bool keeps(const Database& db, NodeId id, const Step& step) {
  std::optional<json::Value> payload = db.read_node_value(id);
  auto member = [&](const std::string& field) -> const json::Value* {
    return payload ? payload->find(field) : nullptr;
  };
  // A missing field and a value of another type both give no number, and the range tests below
  // then reject the node. That is why text, null and booleans never satisfy a greater-than or
  // less-than step.
  auto number = [&](const std::string& field) -> std::optional<long double> {
    const json::Value* v = member(field);
    return v && v->is_number() ? std::optional<long double>(exact(*v)) : std::nullopt;
  };
  if (const auto* x = std::get_if<Step::WhereEq>(&step.kind)) {
    const json::Value* v = member(x->field);
    return v && same_value(*v, x->value);
  }
  // Inequality also keeps a node that lacks the field: {} passes "p is not 5". The equality test
  // above is the exact opposite and needs the field to be there.
  if (const auto* x = std::get_if<Step::WhereNeq>(&step.kind)) {
    const json::Value* v = member(x->field);
    return !v || !same_value(*v, x->value);
  }
  if (const auto* x = std::get_if<Step::WhereGt>(&step.kind)) { auto f = number(x->field); return f && *f > exact(x->value); }
  if (const auto* x = std::get_if<Step::WhereLt>(&step.kind)) { auto f = number(x->field); return f && *f < exact(x->value); }
  if (const auto* x = std::get_if<Step::WhereGte>(&step.kind)) { auto f = number(x->field); return f && *f >= exact(x->value); }
  if (const auto* x = std::get_if<Step::WhereLte>(&step.kind)) { auto f = number(x->field); return f && *f <= exact(x->value); }
  // Both ends are inclusive. With low 9 and high 3 no number passes, and a NaN bound makes its
  // comparison false, so the result is empty in both cases.
  if (const auto* x = std::get_if<Step::WhereBetween>(&step.kind)) {
    auto f = number(x->field);
    return f && exact(x->low) <= *f && *f <= exact(x->high);
  }
  // An unhandled step kind fails the test instead of quietly counting as "not kept", so a new kind
  // in a case needs a branch here first.
  ADD_FAILURE() << "no reference test for step kind " << step.index();
  return false;
}

// The members of the collection kept by the answered steps.
std::set<NodeId> scan_answer(const Database& db, std::string_view collection,
                             const std::vector<Step>& steps, const IndexNarrowing& answer) {
  // A set drops the order on purpose: the scan follows the member list, while a range answer may
  // follow the keys. Callers that care about order compare slugs separately.
  std::set<NodeId> out;
  // A collection that the database does not know gives no member list and is scanned as an empty
  // one.
  std::optional<std::vector<NodeId>> members = db.collection_members(seahash(collection));
  for (NodeId id : members.value_or(std::vector<NodeId>{})) {
    // Only the steps that the answer claims to cover are applied. If it names steps 0 and 2, step
    // 1 is ignored here, because the answer leaves that filter undone.
    if (!keeps(db, id, steps[answer.step])) continue;
    if (answer.second_step && !keeps(db, id, steps[*answer.second_step])) continue;
    out.insert(id);
  }
  return out;
}

// ---- Key order

TEST(IndexKeyOrder, FollowsOneTable) {
  // The kinds come first, in the order null, booleans, numbers, text. Among the numbers a NaN with
  // its sign bit set lies below minus infinity and a positive NaN above plus infinity, so every
  // double has a definite place.
  const std::vector<IndexKey> ascending = {
      null_key(),          bool_key(false),     bool_key(true),
      num_key(std::copysign(kNaN, -1.0)),       num_key(-kInf),
      num_key(-1),         num_key(0.0),        num_key(1),
      num_key(kInf),       num_key(kNaN),       str_key(""),
      str_key("a"),        str_key("ab"),       str_key("z"),
      str_key("\xc3\xa9"),  // é sorts by its bytes, after every ASCII text
  };
  // Every pair is compared, not just neighbours, so 15 keys give 105 pairs. An order that is right
  // between neighbours but not transitive would fail here.
  for (size_t i = 0; i < ascending.size(); ++i) {
    // The NaN entries make this more than a formality: a NaN double is unequal to itself, but a
    // NaN key has to equal itself or it could not be found again.
    EXPECT_EQ(ascending[i], ascending[i]) << i;
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_LT(ascending[i], ascending[j]) << i << " < " << j;
      EXPECT_GT(ascending[j], ascending[i]) << j << " > " << i;
    }
  }
  // Keys made by hand keep the total order's two zeros apart.
  EXPECT_LT(num_key(-0.0), num_key(0.0));
}

TEST(IndexKeyOrder, KeysOfJsonValues) {
  // An empty key means that values of this type are not filed at all, which is a different thing
  // from the Null key.
  struct Case {
    const char* json;
    std::optional<IndexKey> key;
  };
  // The integer 1 and the float 1.0 must share one key. The largest 64-bit unsigned integer has no
  // exact double and is filed under the rounded value 2^64, so different integers can meet under
  // one key.
  const Case cases[] = {
      {"null", null_key()},
      {"true", bool_key(true)},
      {"1", num_key(1)},
      {"1.0", num_key(1)},
      {"-1", num_key(-1)},
      {"18446744073709551615", num_key(18446744073709551615.0)},
      {"\"a\"", str_key("a")},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(index_key_of(parse_json(c.json)), c.key) << c.json;
  // -0.0 is filed and probed as +0.0.
  std::optional<IndexKey> negative_zero = index_key_of(parse_json("-0.0"));
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(*negative_zero, *index_key_of(parse_json("0")));
  // The sign bit is checked directly because -0.0 == 0.0 holds for doubles and would hide a zero
  // that kept its sign.
  EXPECT_FALSE(std::signbit(std::get<IndexKey::Number>(negative_zero->kind).value));
}

// ---- Build

void expect_entries(const Database& db, FieldIndexRef index,
                    const std::vector<std::pair<IndexKey, std::vector<std::string>>>& expected) {
  // The size assertion guards the indexing below. ASSERT_EQ returns only from this helper, so the
  // calling test carries on after a mismatch.
  std::vector<IndexEntry> entries = field_index_scan(index, false);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].key, expected[i].first) << i;
    EXPECT_EQ(slugs_of(db, entries[i].ids), expected[i].second) << i;
  }
}

// The collection of the build's edge cases: a number, a text, a member
// without the field and an array.
void put_mixed(Database& db) {
  // Four members give only three entries: c/n3 is filed under Null because the field is missing,
  // and c/n4 is filed nowhere because an array has no key.
  put(db, "c/n1", R"({"_collection":"c","p":5})");
  put(db, "c/n2", R"({"_collection":"c","p":"x"})");
  put(db, "c/n3", R"({"_collection":"c"})");
  put(db, "c/n4", R"({"_collection":"c","p":[1]})");
}

// The node other/o1 also has p = 5, so a build that failed to filter by collection would list it
// next to c/n1.
TEST(BtreeBuild, FilesEachMemberUnderItsKey) {
  Database db;
  put_mixed(db);
  put(db, "other/o1", R"({"_collection":"other","p":5})");
  db.build_btree_index("c", "p");
  expect_entries(db, index_of(db, "c", "p"),
                 {{null_key(), {"c/n3"}}, {num_key(5), {"c/n1"}}, {str_key("x"), {"c/n2"}}});

  // A rebuild replaces the index whole; no id is filed twice.
  db.build_btree_index("c", "p");
  expect_entries(db, index_of(db, "c", "p"),
                 {{null_key(), {"c/n3"}}, {num_key(5), {"c/n1"}}, {str_key("x"), {"c/n2"}}});
  EXPECT_EQ(db.view().btree_indexes().size(), 1u);
}

// A missing index and an empty one are told apart: the reference tests false before the build and
// true after it, although the scan still lists nothing. The later put must then find the index by
// its collection name.
TEST(BtreeBuild, UnknownCollectionGetsAnEmptyIndexThatPutsFill) {
  Database db;
  EXPECT_FALSE(index_of(db, "later", "p"));
  db.build_btree_index("later", "p");
  FieldIndexRef index = index_of(db, "later", "p");
  ASSERT_TRUE(index);
  EXPECT_TRUE(field_index_scan(index, false).empty());
  put(db, "later/a", R"({"_collection":"later","p":2})");
  expect_entries(db, index_of(db, "later", "p"), {{num_key(2), {"later/a"}}});
}

// ---- field_value_map against the reference scan

struct MapCase {
  // The defaults describe the common case: the first step is answered alone, from the index only.
  // An empty pair of braces in the place of second_step also means none.
  MapCase(const char* name, std::vector<const char*> payloads, std::vector<Step> steps, Ids ids,
          size_t step = 0, std::optional<size_t> second_step = std::nullopt, bool reads_payloads = false)
      : name(name), payloads(std::move(payloads)), steps(std::move(steps)), ids(std::move(ids)),
        step(step), second_step(second_step), reads_payloads(reads_payloads) {}

  // GoogleTest uses this as part of the test's name, so it may hold only letters, digits and
  // underscores and must be unique within its suite.
  const char* name;
  std::vector<const char*> payloads;  // members n1, n2, ... of collection c
  std::vector<Step> steps;
  // The expected answer (ids as slugs, in answer order), or none.
  Ids ids;
  // Positions in steps: step is the one that the answer covers, and second_step is a later bound
  // on the same field that was folded into it, if there is one.
  size_t step = 0;
  std::optional<size_t> second_step;
  // Whether the answer tests the ids of a shared number key on their
  // payloads; no other answer reads one.
  bool reads_payloads = false;
};

// The texts leave out the collection, which the test body adds. The array of n4 has no key, so an
// answer that contains n4 cannot be put together from the index entries alone.
const std::vector<const char*> kMixed = {R"({"p":5})", R"({"p":"x"})", "{}", R"({"p":[1]})"};

class FieldValueMap : public testing::TestWithParam<MapCase> {};

// One body serves both suites below. It checks the answer against the ids written in the case and
// again against the scan, so a wrong expectation and a wrong answer do not easily cover for each
// other.
TEST_P(FieldValueMap, AnswersAsTheScanDoes) {
  const MapCase& c = GetParam();
  Database db;
  for (size_t i = 0; i < c.payloads.size(); ++i) {
    json::Object payload = parse_json(c.payloads[i]).as_object();
    payload["_collection"] = "c";
    put(db, "n" + std::to_string(i + 1), json::to_string(json::Value(payload)));
  }
  db.build_btree_index("c", "p");
  // This index exists so that PathFieldIsNotAnswered means something: the field is refused because
  // of its name, not because no index was found.
  db.build_btree_index("c", "__JP_OBJ__p");

  // The counter is taken after the puts and the builds and compared right after the call. The scan
  // further down reads payloads itself, so the comparison must stay ahead of it.
  const uint64_t reads = db.view().payloads().read_count();
  std::optional<IndexNarrowing> answer = field_value_map(db, seahash("c"), c.steps);
  // The flag only permits payload reads and does not demand them, so a case marked true still
  // passes if none happens.
  if (!c.reads_payloads) {
    EXPECT_EQ(db.view().payloads().read_count(), reads) << "an index answer read a payload";
  }

  // This must come before the dereferences below. When both sides are empty, the case is settled
  // and there is nothing to scan.
  ASSERT_EQ(answer.has_value(), c.ids.has_value());
  if (!answer) return;
  EXPECT_EQ(slugs_of(db, answer->ids), *c.ids);
  EXPECT_EQ(answer->step, c.step);
  EXPECT_EQ(answer->second_step, c.second_step);
  std::set<NodeId> got(answer->ids.begin(), answer->ids.end());
  // Turning the list into a set would hide a repeated id, so the sizes are compared before the
  // sets are.
  EXPECT_EQ(got.size(), answer->ids.size()) << "an id answered twice";
  EXPECT_EQ(got, scan_answer(db, "c", c.steps, *answer));
}

// An array as the value of an equality step has no index key, so the walk has to go on to a later
// step.
json::Value array_of_one() { return json::Value(json::Array{json::Value(1)}); }

// In GteFoldsLaterLt the values 0, 1, 4, 9, 12 under p >= 1 and p < 9 leave 1 and 4, so n2 and n3,
// from steps 0 and 2 with the q filter passed over. In SortStopsThePairing the bound p < 3 lies
// beyond a sort and stays undone, so n1 with p = 5 is still answered. Ranges answer in key order:
// RangeKeepsNoBoolean lists n4 (0) before n1 (1). A filter after Take or Forward is not answered,
// since applying it earlier would change the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldValueMap,
    testing::Values(
        MapCase{"LtKeepsOnlyNumbers", kMixed, {Step::WhereLt{"p", 10}}, ids({"n1"})},
        MapCase{"GtKeepsNoText", kMixed, {Step::WhereGt{"p", 1}}, ids({"n1"})},
        MapCase{"LteAloneKeepsNoMissingMember", kMixed, {Step::WhereLte{"p", 5}}, ids({"n1"})},
        MapCase{"NeqKeepsOthersInMemberOrder", kMixed, {Step::WhereNeq{"p", 5}}, ids({"n2", "n3", "n4"})},
        MapCase{"NeqOfAbsentKeyKeepsAll", kMixed, {Step::WhereNeq{"p", 7}}, ids({"n1", "n2", "n3", "n4"})},
        MapCase{"EqOfText", kMixed, {Step::WhereEq{"p", "x"}}, ids({"n2"})},
        MapCase{"GteFoldsLaterLt",
                {R"({"p":0})", R"({"p":1})", R"({"p":4})", R"({"p":9})", R"({"p":12})"},
                {Step::WhereGte{"p", 1}, Step::WhereEq{"q", 2}, Step::WhereLt{"p", 9}},
                ids({"n2", "n3"}), 0, 2},
        MapCase{"LteFoldsLaterGt", kMixed, {Step::WhereLte{"p", 5}, Step::WhereGt{"p", 1}}, ids({"n1"}), 0, 1},
        MapCase{"ArrayValueIsPassedOver", kMixed,
                {Step::WhereEq{"p", array_of_one()}, Step::WhereEq{"p", 5}}, ids({"n1"}), 1},
        MapCase{"NullValueIsPassedOver", kMixed,
                {Step::WhereEq{"p", nullptr}, Step::WhereEq{"p", 5}}, ids({"n1"}), 1},
        MapCase{"NullEqualityAloneIsNotAnswered", kMixed, {Step::WhereEq{"p", nullptr}}, std::nullopt},
        MapCase{"NullInequalityIsNotAnswered", kMixed, {Step::WhereNeq{"p", nullptr}}, std::nullopt},
        MapCase{"UnindexedFieldIsNotAnswered", kMixed, {Step::WhereEq{"q", 5}}, std::nullopt},
        MapCase{"BetweenUpsideDownIsEmpty", kMixed, {Step::WhereBetween{"p", 9, 3}}, ids({})},
        MapCase{"OpenRangeOnOneKeyIsEmpty", kMixed, {Step::WhereGt{"p", 5}, Step::WhereLt{"p", 5}}, ids({}), 0, 1},
        MapCase{"NaNBoundIsEmpty", kMixed, {Step::WhereGt{"p", kNaN}}, ids({})},
        MapCase{"NaNBetweenIsEmpty", kMixed, {Step::WhereBetween{"p", kNaN, 10}}, ids({})},
        MapCase{"NegativeZeroIsZero",
                {R"({"p":-0.0})", R"({"p":0})", R"({"p":1})"}, {Step::WhereEq{"p", 0}}, ids({"n1", "n2"})},
        MapCase{"NegativeZeroProbe",
                {R"({"p":-0.0})", R"({"p":0})", R"({"p":1})"}, {Step::WhereEq{"p", -0.0}}, ids({"n1", "n2"})},
        MapCase{"NegativeZeroBound",
                {R"({"p":-0.0})", R"({"p":0})", R"({"p":-1})"}, {Step::WhereLt{"p", -0.0}}, ids({"n3"})},
        MapCase{"IntegerFindsFloat", {R"({"p":1.0})", R"({"p":2})"}, {Step::WhereEq{"p", 1}}, ids({"n1"})},
        MapCase{"BooleanFindsNoNumber",
                {R"({"p":1})", R"({"p":true})", R"({"p":false})"}, {Step::WhereEq{"p", true}}, ids({"n2"})},
        MapCase{"RangeKeepsNoBoolean",
                {R"({"p":1})", R"({"p":true})", R"({"p":false})", R"({"p":0})"},
                {Step::WhereGte{"p", 0}}, ids({"n4", "n1"})},
        MapCase{"InfiniteBounds", {R"({"p":-1e308})", R"({"p":1e308})", "{}"},
                {Step::WhereGte{"p", -kInf}, Step::WhereLte{"p", kInf}}, ids({"n1", "n2"}), 0, 1},
        MapCase{"OtherFiltersArePassed", kMixed,
                {Step::Like{"p", "x%", false}, Step::WhereIsNull{"q", true}, Step::WhereEq{"p", 5}}, ids({"n1"}), 2},
        MapCase{"GraphStepStopsTheWalk", kMixed,
                {Step::Forward{seahash("t")}, Step::WhereEq{"p", 5}}, std::nullopt},
        MapCase{"SliceStopsTheWalk", kMixed, {Step::Take{1}, Step::WhereEq{"p", 5}}, std::nullopt},
        MapCase{"SortStopsThePairing", kMixed,
                {Step::WhereGt{"p", 1}, Step::Sort{{{"p", true}}}, Step::WhereLt{"p", 3}}, ids({"n1"})},
        MapCase{"PathFieldIsNotAnswered", {R"({"p":5,"__JP_OBJ__p":5})"},
                {Step::WhereEq{"__JP_OBJ__p", 5}}, std::nullopt}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Four different numbers filed under the one key 2^62: n1 = 2^62,
// n2 = 2^62 + 1, n3 = 2^62 as a float, n4 = 2^62 - 1.
const std::vector<const char*> kNear2To62 = {R"({"p":4611686018427387904})", R"({"p":4611686018427387905})",
                                             R"({"p":4.611686018427388e18})", R"({"p":4611686018427387903})"};
// These stay integers on purpose. As doubles all three would round to 2^62, and the bounds in the
// cases below could no longer be told apart.
const json::Value k2To62 = json::Value(uint64_t{1} << 62);
const json::Value k2To62Plus1 = json::Value((uint64_t{1} << 62) + 1);
const json::Value k2To62Minus1 = json::Value((uint64_t{1} << 62) - 1);

// The key alone cannot settle these cases, because all four members sit under 2^62. For p > 2^62
// the payloads have to show that only n2, one higher, qualifies. The folded bounds above 2^62 - 1
// and below 2^62 + 1 leave n1 and n3, the integer and the float of equal value. In the last case
// n2 shares the key of the inclusive upper bound but is larger by one, so only n1 remains.
INSTANTIATE_TEST_SUITE_P(
    SharedKey, FieldValueMap,
    testing::Values(
        MapCase{"EqIsExact", kNear2To62, {Step::WhereEq{"p", k2To62Plus1}}, ids({"n2"}), 0, {}, true},
        MapCase{"EqFindsTheFloatOfEqualValue", kNear2To62, {Step::WhereEq{"p", k2To62}}, ids({"n1", "n3"}), 0, {}, true},
        MapCase{"NeqDropsOnlyEqualValues", kNear2To62, {Step::WhereNeq{"p", k2To62}}, ids({"n2", "n4"}), 0, {}, true},
        MapCase{"GtFindsTheNextInteger", kNear2To62, {Step::WhereGt{"p", k2To62}}, ids({"n2"}), 0, {}, true},
        MapCase{"GtOfTheFloatBound", kNear2To62, {Step::WhereGt{"p", 0x1p62}}, ids({"n2"}), 0, {}, true},
        MapCase{"GteKeepsEqualValues", kNear2To62, {Step::WhereGte{"p", k2To62}}, ids({"n1", "n2", "n3"}), 0, {}, true},
        MapCase{"LtFindsThePreviousInteger", kNear2To62, {Step::WhereLt{"p", k2To62}}, ids({"n4"}), 0, {}, true},
        MapCase{"BetweenNeighbours", kNear2To62, {Step::WhereBetween{"p", k2To62Minus1, k2To62}},
                ids({"n1", "n3", "n4"}), 0, {}, true},
        MapCase{"FoldedBoundsOnOneKey", kNear2To62, {Step::WhereGt{"p", k2To62Minus1}, Step::WhereLt{"p", k2To62Plus1}},
                ids({"n1", "n3"}), 0, 1, true},
        MapCase{"ShortKeyBelowWithSharedUpperBound", {R"({"p":1})", R"({"p":4611686018427387905})"},
                {Step::WhereGt{"p", 0}, Step::WhereLte{"p", k2To62}}, ids({"n1"}), 0, 1, true}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// ---- Upkeep

TEST(BtreeUpkeep, PutRefilesTheNode) {
  // The index is built before there are any members, so every entry seen here comes from the
  // upkeep done by put and none from the build.
  Database db;
  db.build_btree_index("users", "age");
  put(db, "users/a", R"({"_collection":"users","age":30})");
  put(db, "users/b", R"({"_collection":"users","age":30})");
  put(db, "users/c", R"({"_collection":"users"})");
  // This reference is taken once and read again after later puts, so the test also expects it to
  // show the index as it changes.
  FieldIndexRef index = index_of(db, "users", "age");
  EXPECT_EQ(slugs_of(db, *field_index_lookup(index, num_key(30))), (std::vector<std::string>{"users/a", "users/b"}));
  EXPECT_EQ(slugs_of(db, *field_index_lookup(index, null_key())), std::vector<std::string>{"users/c"});

  // A changed key moves the node; an unchanged key moves it to the end.
  put(db, "users/a", R"({"_collection":"users","age":31})");
  // The list under 30 goes from b alone, to b and d, to d and b: the last put of users/b takes its
  // id out and appends it again, although the age is the same.
  put(db, "users/b", R"({"_collection":"users","age":30})");
  put(db, "users/d", R"({"_collection":"users","age":30})");
  put(db, "users/b", R"({"_collection":"users","age":30})");
  EXPECT_EQ(slugs_of(db, *field_index_lookup(index, num_key(30))), (std::vector<std::string>{"users/d", "users/b"}));
  EXPECT_EQ(slugs_of(db, *field_index_lookup(index, num_key(31))), std::vector<std::string>{"users/a"});

  // A value that becomes an array leaves the index; its key goes with it.
  put(db, "users/a", R"({"_collection":"users","age":[31]})");
  // An emptied key must disappear altogether, so the lookup gives no list at all and not an empty
  // one.
  EXPECT_EQ(field_index_lookup(index, num_key(31)), std::nullopt);
  // The missing key 31 does not prove that the node is gone, as it could have been filed
  // elsewhere, under Null for example. So every remaining entry is searched.
  for (const IndexEntry& e : field_index_scan(index, false))
    for (NodeId id : e.ids) EXPECT_NE(id, seahash("users/a"));
}

TEST(BtreeUpkeep, MovingCollectionsChangesIndexes) {
  Database db;
  put(db, "k", R"({"_collection":"a","x":1,"y":"t"})");
  db.build_btree_index("a", "x");
  db.build_btree_index("a", "y");
  // Collection b has an index on x but none on y, so the move must leave two indexes and enter
  // only one.
  db.build_btree_index("b", "x");
  put(db, "k", R"({"_collection":"b","x":1,"y":"t"})");
  EXPECT_TRUE(field_index_scan(index_of(db, "a", "x"), false).empty());
  EXPECT_TRUE(field_index_scan(index_of(db, "a", "y"), false).empty());
  EXPECT_EQ(field_index_lookup(index_of(db, "b", "x"), num_key(1)), std::vector<NodeId>{seahash("k")});
  // Leaving every collection leaves every index.
  put(db, "k", R"({"x":1})");
  // The new payload names no collection, so the put has only old entries to take out and nothing
  // to file, even though x is still there.
  EXPECT_TRUE(field_index_scan(index_of(db, "b", "x"), false).empty());
}

// The two removals cover both outcomes: u/a leaves u/b behind under key 1, while u/c was the only
// id under key 2, so that key goes too.
TEST(BtreeUpkeep, RemoveDropsTheIdAndAnEmptiedKey) {
  Database db;
  put(db, "u/a", R"({"_collection":"u","n":1})");
  put(db, "u/b", R"({"_collection":"u","n":1})");
  put(db, "u/c", R"({"_collection":"u","n":2})");
  db.build_btree_index("u", "n");
  db.remove("u/a");
  db.remove("u/c");
  expect_entries(db, index_of(db, "u", "n"), {{num_key(1), {"u/b"}}});
}

TEST(BtreeUpkeep, MembersThePutStampsAreFiledAsStored) {
  Database db;
  // The time that puts use is fixed here, which makes the stamped member predictable and lets both
  // nodes fall under one key.
  TestHooks::batch_now_ms(db) = 1700000000000;
  db.build_btree_index("u", "_key");
  db.build_btree_index("u", "_updated_unix");
  put(db, "u/a", R"({"_collection":"u"})");
  put(db, "u/b", R"({"_collection":"u","_key":"own"})");
  // The payload of u/a has no _key, yet the index must find it under "a", the part of the slug
  // after the slash. So put has to file the payload as completed, not as passed in. A _key that
  // the caller supplies, as in u/b, is kept.
  EXPECT_EQ(field_index_lookup(index_of(db, "u", "_key"), str_key("a")), std::vector<NodeId>{seahash("u/a")});
  EXPECT_EQ(field_index_lookup(index_of(db, "u", "_key"), str_key("own")), std::vector<NodeId>{seahash("u/b")});
  EXPECT_EQ(field_index_lookup(index_of(db, "u", "_updated_unix"), num_key(1700000000000.0))->size(), 2u);
}

// Ids are compared as lists, so two indexes with the same ids in a different order count as
// different.
bool same_entries(const std::vector<IndexEntry>& a, const std::vector<IndexEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i].key == b[i].key) || a[i].ids != b[i].ids) return false;
  return true;
}

// A long random script of puts, re-puts, moves and removes over two
// collections with small value domains, so that keys hold many ids, lists
// and member lists collect dead slots and get rewritten, and nodes move
// between collections. After every step each index equals a fresh build
// (keys and the order of ids), and random Where steps answer as the scan.
// Some numbers lie around 2^62, where four values share one key.
TEST(BtreeUpkeep, EveryIndexEqualsAFreshBuildThroughoutAScript) {
  // All six indexes exist before the first put, so their whole content is the work of the upkeep.
  Database db;
  const char* collections[] = {"a", "b"};
  const char* fields[] = {"flag", "n", "s"};
  for (const char* c : collections)
    for (const char* f : fields) db.build_btree_index(c, f);

  // The seed is fixed and the draws use a plain remainder, so a failing step number can be reached
  // again by running the test once more.
  std::mt19937 rng(20240601);
  // Gives a number from 0 to n - 1; n must be positive, because it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* near_2_62[] = {"4611686018427387903", "4611686018427387904", "4611686018427387905",
                             "4.611686018427388e18"};
  // Kinds 0 to 3 have ordinary keys, 4 is null and 5 is an array that is not filed. Kind 1 gives a
  // small integer from -3 to 3 three times out of four and otherwise one of the values around
  // 2^62.
  auto value = [&](int kind) -> std::string {
    switch (kind) {
      case 0: return pick(2) ? "true" : "false";
      case 1: return pick(4) ? std::to_string(pick(7) - 3) : near_2_62[pick(4)];
      case 2: return pick(2) ? "-0.0" : "2.5";
      case 3: return "\"" + std::string(1, static_cast<char>('p' + pick(3))) + "\"";
      case 4: return "null";
      default: return "[1]";
    }
  };
  // With 1500 steps over 150 slugs a slug is touched about ten times on average, which is what
  // brings about re-puts, moves and repeated removals.
  for (int step = 0; step < 1500; ++step) {
    std::string slug = "s" + std::to_string(pick(150));
    // About one step in ten removes, and the slug may name a node that is not there at that
    // moment.
    if (pick(10) == 0) {
      db.remove(slug);
    } else {
      json::Object payload;
      // Draws 0, 2, 4 and 6 give collection a, 1, 3 and 5 give b, and 7 and 8 leave the node in no
      // collection, so puts can also take a node out of all the indexes.
      int collection = pick(9);
      if (collection < 7) payload["_collection"] = collections[collection % 2];
      // Each field is left out about once in five, which files a member under Null. The flag field
      // gets only booleans and nulls, while the other two mix all six kinds in one index.
      for (const char* f : fields)
        if (pick(5) != 0) payload[f] = parse_json(value(f[0] == 'f' ? pick(2) == 0 ? 0 : 4 : pick(6)));
      put(db, slug, json::to_string(json::Value(payload)));
    }
    // Memory is trimmed after steps 399, 799 and 1199, so the script goes on changing indexes that
    // have been trimmed and does not only read them.
    if (step % 400 == 399) db.trim_memory();

    for (const char* c : collections) {
      for (const char* f : fields) {
        // The kept index is compared with one collected anew from the collection. Since the order
        // of ids counts too, a re-put has to leave the same order that a build would produce.
        std::vector<IndexEntry> kept = field_index_scan(index_of(db, c, f), false);
        ASSERT_TRUE(same_entries(kept, db.collect_btree_index(seahash(c), f).scan(false)))
            << "index (" << c << ", " << f << ") differs from a fresh build after step " << step;
      }
    }
    std::vector<Step> probe;
    // Two bounds out of three are whole doubles from -4 to 4, close to the small values in the
    // data; the rest lie around 2^62, where a key is shared.
    auto bound = [&]() { return pick(3) ? json::Value(pick(9) - 4.0) : parse_json(near_2_62[pick(4)]); };
    switch (pick(5)) {
      // Only kinds 0 to 3 are drawn for the compared value, so a probe never asks for null or an
      // array, which field_value_map passes over.
      case 0: probe = {Step::WhereEq{fields[pick(3)], parse_json(value(pick(4)))}}; break;
      case 1: probe = {Step::WhereNeq{fields[pick(3)], parse_json(value(pick(4)))}}; break;
      // The second bound is always on n while the first may be on any field, so the two can be
      // folded only in some of the draws. The answer says which steps it covers, and the scan
      // follows it.
      case 2: probe = {Step::WhereGt{fields[pick(3)], bound()}, Step::WhereLte{"n", bound()}}; break;
      case 3: probe = {Step::WhereLt{fields[pick(3)], bound()}}; break;
      default: probe = {Step::WhereBetween{"n", bound(), bound()}}; break;
    }
    const char* c = collections[pick(2)];
    std::optional<IndexNarrowing> answer = field_value_map(db, seahash(c), probe);
    // A probe left unanswered is not an error here; whether an answer is due at all is fixed by
    // the cases of FieldValueMap.
    if (answer) {
      std::set<NodeId> got(answer->ids.begin(), answer->ids.end());
      ASSERT_EQ(got, scan_answer(db, c, probe, *answer)) << "step " << step;
    }
  }
}

// Thousands of distinct keys arriving in random order split leaves; taking
// most of them out again merges and drops leaves. The index stays equal to
// a fresh build throughout, and keys stay in order.
TEST(BtreeUpkeep, ManyKeysSplitAndMergeLeaves) {
  Database db;
  db.build_btree_index("w", "k");
  std::mt19937 rng(7);
  // The numbers 0 to 2999 are shuffled and taken modulo 2500 as keys, so keys 0 to 499 get two ids
  // each and the other 2000 get one.
  std::vector<int> order(3000);
  for (int i = 0; i < 3000; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // The assertions end only this lambda and not the test. The round number in the message tells
  // where the first difference arose.
  auto check = [&](int round) {
    std::vector<IndexEntry> kept = field_index_scan(index_of(db, "w", "k"), false);
    ASSERT_TRUE(same_entries(kept, db.collect_btree_index(seahash("w"), "k").scan(false))) << round;
    // The strict comparison shows two things at once: the keys are sorted, and none is listed
    // twice across leaves.
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1].key, kept[i].key);
  };
  for (int i = 0; i < 3000; ++i) {
    put(db, "w/" + std::to_string(order[i]),
        R"({"_collection":"w","k":)" + std::to_string(order[i] % 2500) + "}");
    if (i % 500 == 499) check(i);
  }
  // Nodes leave in the order in which they came. The last check in the loop is after 2500
  // removals, and the call after the loop covers the remaining 400.
  for (int i = 0; i < 2900; ++i) {
    db.remove("w/" + std::to_string(order[i]));
    if (i % 500 == 499) check(3000 + i);
  }
  check(-1);
  // The 100 nodes left may hold fewer than 100 keys, since numbers such as 10 and 2510 share one.
  // The set counts the distinct keys for whatever order the shuffle gave.
  std::set<int> left;
  for (int i = 2900; i < 3000; ++i) left.insert(order[i] % 2500);
  EXPECT_EQ(field_index_scan(index_of(db, "w", "k"), false).size(), left.size());
}

// ---- Accessors

class Accessors : public testing::Test {
 protected:
  // The tests below rely on this layout: key 1 with a, b, c in the order of their puts, key 2 with
  // d, and the text "x" with e, which sorts last.
  void SetUp() override {
    for (const char* slug : {"a", "b", "c"}) put(db, slug, R"({"_collection":"t","k":1})");
    put(db, "d", R"({"_collection":"t","k":2})");
    put(db, "e", R"({"_collection":"t","k":"x"})");
    db.build_btree_index("t", "k");
    index = index_of(db, "t", "k");
  }

  std::vector<std::string> range(IndexBound low, IndexBound high) {
    return slugs_of(db, field_index_range(index, low, high));
  }

  // Members are destroyed in reverse order, so the database declared first outlives the reference
  // into it.
  Database db;
  FieldIndexRef index;
};

TEST_F(Accessors, ScanListsEntriesEitherWayWithIdsInStoredOrder) {
  std::vector<IndexEntry> up = field_index_scan(index, false);
  std::vector<IndexEntry> down = field_index_scan(index, true);
  ASSERT_EQ(up.size(), 3u);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(up[0].key, num_key(1));
  EXPECT_EQ(down[0].key, str_key("x"));
  EXPECT_EQ(slugs_of(db, up[0].ids), (std::vector<std::string>{"a", "b", "c"}));
  // Descending order reverses the keys but not the ids under one key, so key 1, now last, still
  // lists a, b, c.
  EXPECT_EQ(slugs_of(db, down[2].ids), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Accessors, VisitStopsWhenAsked) {
  for (bool descending : {false, true}) {
    std::vector<NodeId> seen;
    // The callback returns whether to go on: true after the first id and false after the second.
    // Ascending, the stop falls in the middle of key 1's list, so it must work within a key and
    // not only between keys.
    field_index_visit(index, descending, [&](NodeId id) {
      seen.push_back(id);
      return seen.size() < 2;
    });
    const std::vector<std::string> first_two = descending ? std::vector<std::string>{"e", "d"}
                                                          : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(slugs_of(db, seen), first_two);
  }
  std::vector<NodeId> all;
  field_index_visit(index, true, [&](NodeId id) { all.push_back(id); return true; });
  EXPECT_EQ(slugs_of(db, all), (std::vector<std::string>{"e", "d", "a", "b", "c"}));
}

TEST_F(Accessors, RangeBounds) {
  using B = IndexBound;
  EXPECT_EQ(range({B::Included{num_key(1)}}, {B::Excluded{num_key(2)}}), (std::vector<std::string>{"a", "b", "c"}));
  // A range without an upper bound runs on past the numbers into the text keys, which is why e is
  // listed.
  EXPECT_EQ(range({B::Excluded{num_key(1)}}, {B::Unbounded{}}), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(range({B::Unbounded{}}, {B::Included{num_key(2)}}), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Bounds that cross, or that meet at one key with an end excluded, give an empty list and no
  // error.
  EXPECT_EQ(range({B::Included{num_key(2)}}, {B::Included{num_key(1)}}), std::vector<std::string>{});
  EXPECT_EQ(range({B::Included{num_key(2)}}, {B::Excluded{num_key(2)}}), std::vector<std::string>{});
  EXPECT_EQ(range({B::Excluded{str_key("x")}}, {B::Unbounded{}}), std::vector<std::string>{});
  EXPECT_EQ(field_index_lookup(index, num_key(3)), std::nullopt);
  // A default reference stands for no index, and a lookup through it gives the same empty result
  // as an unknown key.
  EXPECT_EQ(field_index_lookup(FieldIndexRef(), num_key(1)), std::nullopt);
}

// Each key within the bounds once, with the number of its ids: what the
// range lists, a key at a time, from the index and from its file alike.
TEST_F(Accessors, KeyCountsFollowTheRangeInBothForms) {
  using B = IndexBound;
  using Counts = std::vector<std::pair<IndexKey, size_t>>;
  // The index is encoded to bytes and read back, so the cases run on the file form as well. The
  // optional must stay alive through the loop, because a reference below points into it.
  std::optional<FieldIndexFile> file = FieldIndexFile::from_bytes(encode_field_index_file(*index.in_memory()));
  ASSERT_TRUE(file);
  // An inclusive upper bound of plus infinity keeps all the ordinary numbers and still leaves out
  // "x", since text sorts above them. The last case has its bounds crossed and expects no call at
  // all.
  const struct {
    IndexBound low, high;
    Counts counts;
  } cases[] = {
      {{B::Unbounded{}}, {B::Unbounded{}}, {{num_key(1), 3}, {num_key(2), 1}, {str_key("x"), 1}}},
      {{B::Included{num_key(1)}}, {B::Excluded{num_key(2)}}, {{num_key(1), 3}}},
      {{B::Excluded{num_key(1)}}, {B::Included{num_key(kInf)}}, {{num_key(2), 1}}},
      {{B::Included{num_key(-kInf)}}, {B::Included{num_key(kInf)}}, {{num_key(1), 3}, {num_key(2), 1}}},
      {{B::Included{num_key(2)}}, {B::Included{num_key(1)}}, {}},
  };
  for (FieldIndexRef form : {index, FieldIndexRef(&*file)}) {
    for (const auto& c : cases) {
      Counts seen;
      field_index_key_counts(form, c.low, c.high, [&](const IndexKey& key, size_t ids) {
        seen.emplace_back(key, ids);
        return true;
      });
      EXPECT_EQ(seen, c.counts);
      // The counts must add up to the length of the list that the range gives for the same bounds,
      // which ties the two accessors together in either form.
      size_t ids = 0;
      for (const auto& [key, n] : seen) ids += n;
      EXPECT_EQ(ids, field_index_range(form, c.low, c.high).size());
    }
  }
}

TEST_F(Accessors, ReadNoPayload) {
  const uint64_t reads = db.view().payloads().read_count();
  // The results are dropped because only the counter matters here. The inequality further down
  // uses the small number 1, whose key is shared by no other number in the collection, so it needs
  // no payload either.
  field_index_lookup(index, num_key(1));
  field_index_range(index, {IndexBound::Unbounded{}}, {IndexBound::Unbounded{}});
  field_index_scan(index, true);
  field_index_visit(index, false, [](NodeId) { return true; });
  std::vector<Step> steps = {Step::WhereNeq{"k", 1}};
  EXPECT_TRUE(field_value_map(db, seahash("t"), steps));
  EXPECT_EQ(db.view().payloads().read_count(), reads);
}

TEST_F(Accessors, TrimKeepsEveryAnswer) {
  // Putting a and then c again moves each to the end of key 1, which turns a, b, c into b, a, c,
  // and removing d empties key 2. The trim thus meets an index that has already changed, and it
  // must keep this new order.
  for (const char* slug : {"a", "c"}) put(db, slug, R"({"_collection":"t","k":1})");
  db.remove("d");
  std::vector<IndexEntry> before = field_index_scan(index, false);
  db.trim_memory();
  EXPECT_TRUE(same_entries(field_index_scan(index_of(db, "t", "k"), false), before));
  EXPECT_EQ(slugs_of(db, *field_index_lookup(index_of(db, "t", "k"), num_key(1))),
            (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
