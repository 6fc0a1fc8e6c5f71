// EXPLAIN rows built from hand-made plans over a catalog filled by hand:
// the operator name and detail text of every kind, the number formatting,
// the index flag and the "index" member, the single-row forms and the
// analyze row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/hash.h"
#include "common/json_writer.h"
#include "query/plan/explain.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using E = ScoreExpr;

// Collection sizes and the two field-index maps; only the presence of a key
// matters, as in the database.
class FakeCatalog : public ExplainCatalog {
 public:
  // Keyed by the hash of the collection's name, the same number a Step::Collection carries. A
  // collection without an entry counts as empty rather than as an error.
  std::map<uint64_t, uint64_t> sizes;
  // Pairs of (collection hash, field name). A pair here does two things to an equality row: its
  // detail reads "index: true" and the row gains the "index" member. A range row has no flag in
  // its text, so there only the member shows it.
  std::set<std::pair<uint64_t, std::string>> btree;
  // Same key as btree, but a weaker effect: a pair held only here adds the "index":"btree" member
  // while the equality detail still reads "index: false". The file_only case below pins that
  // difference, so the two sets must not be merged.
  std::set<std::pair<uint64_t, std::string>> files;

  // Looks up with find because the method is const and operator[] would insert. An unknown
  // collection yields 0, which is how the plan over "nobody" comes to print "collection (0 rows)".
  uint64_t collection_size(uint64_t c) const override {
    auto it = sizes.find(c);
    return it == sizes.end() ? 0 : it->second;
  }
  // The set's default comparison works on whole pairs with an owned string, so the view is copied
  // into a std::string for the lookup. The field must match exactly: with (users, age) stored,
  // asking for "name" answers false.
  bool has_btree_index(uint64_t c, std::string_view f) const override {
    return btree.count({c, std::string(f)}) > 0;
  }
  bool has_field_index_file(uint64_t c, std::string_view f) const override {
    return files.count({c, std::string(f)}) > 0;
  }
  // Field name to index kind, with no collection in the key, unlike the two sets above. The kind
  // is text that ends up in the row as it stands, such as "gin" or "gist". The transparent
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> trigram;
  // The view returned points into the map's own string, so it is good only while that entry stays
  // unchanged and the catalog lives. The tests fill the catalog before they build any rows and
  // leave it alone afterwards. A field without an entry gives nullopt, which is distinct from an
  // empty kind.
  std::optional<std::string_view> trigram_index(std::string_view f) const override {
    auto it = trigram.find(f);
    if (it == trigram.end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

// Plans and catalog entries must use this same hash, since the lookups compare numbers and not
// names. The string "users" itself appears in no expected row; a collection is described only by
// its row count.
const uint64_t kUsers = seahash("users");

// Returned by value, so each test can add its own indexes without affecting another. It starts
// with no index of any kind, and the 3 is what appears as "collection (3 rows)" in the expected
// rows.
FakeCatalog users_with_three() {
  FakeCatalog c;
  c.sizes[kUsers] = 3;
  return c;
}

// Renders each row to JSON text so that one string comparison checks the members present, those
// absent, their order and the spelling of numbers. A row that gains an unexpected "index" member
// therefore fails just as a wrong detail does.
std::vector<std::string> row_texts(const std::vector<Step>& plan, const ExplainCatalog& catalog) {
  std::vector<std::string> out;
  for (const json::Value& row : explain_steps(plan, catalog)) out.push_back(json::to_string(row));
  return out;
}

// An equality operand is printed as the JSON value it is, so the double 3.0 stays "3.0" and the
// integer 3 stays "3". The range steps differ: they print 3.0 as "3", as the age > 3 case further
// down shows.
TEST(ExplainRows, CollectionThenEquality) {
  FakeCatalog catalog = users_with_three();
  EXPECT_EQ(row_texts({Step::Collection{kUsers}, Step::WhereEq{"age", 3.0}}, catalog),
            (std::vector<std::string>{R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                                      R"j({"detail":"age = 3.0 (index: false)","seq":1,"step":"Index Scan"})j"}));
  EXPECT_EQ(row_texts({Step::Collection{kUsers}, Step::WhereEq{"age", 3}}, catalog)[1],
            R"j({"detail":"age = 3 (index: false)","seq":1,"step":"Index Scan"})j");
  EXPECT_EQ(row_texts({Step::Collection{seahash("nobody")}}, catalog)[0],
            R"j({"detail":"collection (0 rows)","seq":0,"step":"Seq Scan"})j");
}

// One step and the exact row it must produce. Because the step is a whole plan by itself, its seq
// is 0, and with no collection in the plan an equality reads "index: false".
struct DetailCase {
  Step step;
  std::string row;  // the row of the step at seq 0 of a plan without a collection
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DetailCase. With it a failing parameter is printed as its expected row; without it the framework
// falls back to dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const DetailCase& c) { return os << c.row; }

class ExplainDetail : public ::testing::TestWithParam<DetailCase> {};

// The catalog is empty on purpose: the text of a step has to come from its arguments alone. Taking
// element 0 relies on a plan of one step giving one row, also for steps that hold sub-plans, whose
// branches are counted and not listed.
TEST_P(ExplainDetail, NamesTheOperatorAndDescribesTheArguments) {
  FakeCatalog catalog;
  EXPECT_EQ(row_texts({GetParam().step}, catalog)[0], GetParam().row);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ExplainDetail,
    ::testing::Values(
        DetailCase{Step::One{17}, R"j({"detail":"lookup slug hash 17","seq":0,"step":"Scan"})j"},
        DetailCase{Step::Many{{1, 2, 3}}, R"j({"detail":"3 hashes","seq":0,"step":"Scan"})j"},
        DetailCase{Step::All{}, R"j({"detail":"all nodes","seq":0,"step":"Seq Scan"})j"},
        DetailCase{Step::Forward{18446744073709551615ull}, R"j({"detail":"edge type 18446744073709551615","seq":0,"step":"Forward"})j"},
        DetailCase{Step::Backward{7}, R"j({"detail":"edge type 7","seq":0,"step":"Backward"})j"},
        DetailCase{Step::Hops{2}, R"j({"detail":"up to 2 hops","seq":0,"step":"BFS"})j"},
        DetailCase{Step::HopsTyped{5, 1, 3}, R"j({"detail":"type 5 depth 1..3","seq":0,"step":"BFS Typed"})j"},
        DetailCase{Step::Leaves{}, R"j({"detail":"leaf nodes only","seq":0,"step":"Filter"})j"},
        DetailCase{Step::Roots{}, R"j({"detail":"root nodes only","seq":0,"step":"Filter"})j"},
        DetailCase{Step::WhereEq{"name", "jo"}, R"j({"detail":"name = \"jo\" (index: false)","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereNeq{"tags", json::Array{1, nullptr, true}}, R"j({"detail":"tags != [1,null,true]","seq":0,"step":"Filter"})j"},
        DetailCase{Step::WhereGt{"age", 3.0}, R"j({"detail":"age > 3","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereLt{"age", 2.5}, R"j({"detail":"age < 2.5","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGte{"age", -1.25}, R"j({"detail":"age >= -1.25","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereLte{"age", 0.0}, R"j({"detail":"age <= 0","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereBetween{"age", 18.0, 65.5}, R"j({"detail":"age BETWEEN 18 AND 65.5","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereIn{"status", {1, 2, "x"}}, R"j({"detail":"status IN (3 values)","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::ArrayContains{"tags", {"a"}}, R"j({"detail":"tags @> (1 values)","seq":0,"step":"Filter"})j"},
        DetailCase{Step::Like{"name", "jo%", true}, R"j({"detail":"name ILIKE 'jo%'","seq":0,"step":"Filter"})j"},
        DetailCase{Step::Like{"name", "it's", false}, R"j({"detail":"name LIKE 'it's'","seq":0,"step":"Filter"})j"},
        DetailCase{Step::StDWithin{52.52, 13.405, 1000.0}, R"j({"detail":"ST_DWithin(52.52,13.405,1000m)","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StContainsPoint{52.5, -13.0}, R"j({"detail":"ST_Contains(POINT(52.5,-13))","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StWithin{{{1.0, 2.0}}}, R"j({"detail":"ST_Within(polygon)","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StContains{{}}, R"j({"detail":"ST_Contains(polygon)","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StIntersects{{}}, R"j({"detail":"ST_Intersects(polygon)","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StDistance{"loc", 52.52, 13.405, 5000.0}, R"j({"detail":"ST_Distance(loc,52.52,13.405) < 5000m","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StLength{"route", 1500.5}, R"j({"detail":"ST_Length(route) > 1500.5m","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StPerimeter{"shape", 10.0}, R"j({"detail":"ST_Perimeter(shape) > 10m","seq":0,"step":"Spatial Filter"})j"},
        DetailCase{Step::StArea{"shape", 10000.0}, "{\"detail\":\"ST_Area(shape) > 10000m\xc2\xb2\",\"seq\":0,\"step\":\"Spatial Filter\"}"},
        DetailCase{Step::VectorNear{"embedding", {0.5f}, 10}, R"j({"detail":"embedding top-10 nearest","seq":0,"step":"Vector Scan"})j"},
        DetailCase{Step::SearchFilter{"red shoes", std::nullopt}, R"j({"detail":"SEARCH('red shoes')","seq":0,"step":"Search Filter"})j"},
        DetailCase{Step::SearchFilter{"red shoes", 2u}, R"j({"detail":"SEARCH('red shoes', typo => 2)","seq":0,"step":"Search Filter"})j"},
        DetailCase{Step::Bm25Filter{"body", "red shoes", 0.0}, R"j({"detail":"body match 'red shoes' score > 0","seq":0,"step":"BM25 Filter"})j"},
        DetailCase{Step::ScoreProject{{{E(E::Lit{1.0}), "a"}, {E(E::Field{"p"}), "b"}}}, R"j({"detail":"2 projection(s)","seq":0,"step":"Score Project"})j"},
        DetailCase{Step::WhereIsNull{"deleted", false}, R"j({"detail":"deleted IS NULL","seq":0,"step":"Filter"})j"},
        DetailCase{Step::WhereIsNull{"deleted", true}, R"j({"detail":"deleted IS NOT NULL","seq":0,"step":"Filter"})j"},
        DetailCase{Step::WhereNot{Step(Step::All{})}, R"j({"detail":"NOT (...)","seq":0,"step":"Filter"})j"},
        DetailCase{Step::WhereOr{{{}, {}, {}}}, R"j({"detail":"OR (3 branches)","seq":0,"step":"Filter"})j"},
        DetailCase{Step::Intersect{{Step::All{}, Step::Take{1}}}, R"j({"detail":"2 branches","seq":0,"step":"Intersect"})j"},
        DetailCase{Step::Union{{Step::All{}}}, R"j({"detail":"1 branches","seq":0,"step":"Union"})j"},
        DetailCase{Step::Subtract{{}}, R"j({"detail":"0 branches","seq":0,"step":"Subtract"})j"},
        DetailCase{Step::GroupBy{{"city", "country"}}, R"j({"detail":"city, country","seq":0,"step":"GroupBy"})j"},
        DetailCase{Step::Having{{Step::WhereGt{"n", 1.0}}}, R"j({"detail":"filter","seq":0,"step":"Having"})j"},
        DetailCase{Step::Distinct{}, R"j({"detail":"deduplicate","seq":0,"step":"Distinct"})j"},
        DetailCase{Step::Sort{{{"a", true}, {"b", false}}}, R"j({"detail":"a ASC, b DESC","seq":0,"step":"Sort"})j"},
        DetailCase{Step::SortByVector{"embedding", {1.0f}, VectorMetric::Dot}, R"j({"detail":"embedding","seq":0,"step":"Vector Sort"})j"},
        DetailCase{Step::SortByExpr{E(E::Field{"p"}), false}, R"j({"detail":"DESC","seq":0,"step":"Score Sort"})j"},
        DetailCase{Step::Skip{5}, R"j({"detail":"5","seq":0,"step":"Offset"})j"},
        DetailCase{Step::Take{10}, R"j({"detail":"10","seq":0,"step":"Limit"})j"},
        DetailCase{Step::Select{{"name", "__AS__n\x01name"}}, R"j({"detail":"name, __AS__n\u0001name","seq":0,"step":"Project"})j"}));

// Range operands are written in full decimal form without an exponent: 1e21 becomes a 1 and 21
// zeros, and 5e-324, the smallest positive double, becomes "0.", 323 zeros and a 5. The sign of
// -0.0 is kept, and NaN and the infinities have names of their own, which is possible because the
// detail is a string. The last case is an equality, which goes through the JSON form and so keeps
// its exponent, "-2.5e-7".
INSTANTIATE_TEST_SUITE_P(
    Numbers, ExplainDetail,
    ::testing::Values(
        DetailCase{Step::WhereGt{"age", 1e21}, R"j({"detail":"age > 1000000000000000000000","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", 1e-7}, R"j({"detail":"age > 0.0000001","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", -0.0}, R"j({"detail":"age > -0","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", std::nan("")}, R"j({"detail":"age > NaN","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", kInf}, R"j({"detail":"age > inf","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", -kInf}, R"j({"detail":"age > -inf","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", 0.1}, R"j({"detail":"age > 0.1","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", 123456.789}, R"j({"detail":"age > 123456.789","seq":0,"step":"Index Scan"})j"},
        DetailCase{Step::WhereGt{"age", 5e-324}, "{\"detail\":\"age > 0." + std::string(323, '0') + "5\",\"seq\":0,\"step\":\"Index Scan\"}"},
        DetailCase{Step::WhereEq{"age", -2.5e-7}, R"j({"detail":"age = -2.5e-7 (index: false)","seq":0,"step":"Index Scan"})j"}));

// Where the index flag and the "index" member come from.
struct IndexCase {
  // Shown through operator<< when a case fails. The suite is instantiated without a name
  // generator, so the test names themselves carry the case's index and not this text.
  const char* name;
  bool in_memory;  // (users, age) in the in-memory index map
  bool in_file;    // (users, age) in the field-index file map
  // The position of a step here is its seq in the expected rows. Only steps at this top level
  // count; a sub-plan inside Union neither gets rows nor supplies the collection for an index
  // lookup.
  std::vector<Step> plan;
  std::vector<std::string> rows;
};

std::ostream& operator<<(std::ostream& os, const IndexCase& c) { return os << c.name; }

class ExplainIndex : public ::testing::TestWithParam<IndexCase> {};

// Both sets can hold the pair at once, and only ever for the field "age", so a filter on another
// field must come out without an index. The whole list of rows is compared, which also catches a
// surplus or missing row; the empty plan must give an empty list.
TEST_P(ExplainIndex, ClaimsAnIndexOnlyWhereOneServes) {
  FakeCatalog catalog = users_with_three();
  if (GetParam().in_memory) catalog.btree.insert({kUsers, "age"});
  if (GetParam().in_file) catalog.files.insert({kUsers, "age"});
  EXPECT_EQ(row_texts(GetParam().plan, catalog), GetParam().rows);
}

// The collection used for the lookup is the first Collection step at the top level, wherever it
// stands. In collection_after_filter the filter at seq 0 is served by the collection at seq 1, and
// in first_collection_counts the second collection does not replace users. With All, One or a
// collection inside a Union there is none, so no index is claimed although both sets hold (users,
// age). Inequality, LIKE, array containment and Sort do not consult these sets.
INSTANTIATE_TEST_SUITE_P(
    Maps, ExplainIndex,
    ::testing::Values(
        IndexCase{"in_memory", true, false, {Step::Collection{kUsers}, Step::WhereEq{"age", 3.0}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"age = 3.0 (index: true)","index":"btree","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"file_only", false, true, {Step::Collection{kUsers}, Step::WhereEq{"age", 3.0}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"age = 3.0 (index: false)","index":"btree","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"other_field", true, true, {Step::Collection{kUsers}, Step::WhereEq{"name", 3.0}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"name = 3.0 (index: false)","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"collection_after_filter", true, false,
                  {Step::WhereGt{"age", 1.0}, Step::Collection{kUsers}},
                  {R"j({"detail":"age > 1","index":"btree","seq":0,"step":"Index Scan"})j",
                   R"j({"detail":"collection (3 rows)","seq":1,"step":"Seq Scan"})j"}},
        IndexCase{"first_collection_counts", true, false,
                  {Step::Collection{kUsers}, Step::Collection{seahash("other")}, Step::WhereLte{"age", 1.0}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"collection (0 rows)","seq":1,"step":"Seq Scan"})j",
                   R"j({"detail":"age <= 1","index":"btree","seq":2,"step":"Index Scan"})j"}},
        IndexCase{"every_range_kind", false, true,
                  {Step::Collection{kUsers}, Step::WhereLt{"age", 1.0}, Step::WhereGte{"age", 1.0},
                   Step::WhereBetween{"age", 1.0, 2.0}, Step::WhereIn{"age", {1}}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"age < 1","index":"btree","seq":1,"step":"Index Scan"})j",
                   R"j({"detail":"age >= 1","index":"btree","seq":2,"step":"Index Scan"})j",
                   R"j({"detail":"age BETWEEN 1 AND 2","index":"btree","seq":3,"step":"Index Scan"})j",
                   R"j({"detail":"age IN (1 values)","index":"btree","seq":4,"step":"Index Scan"})j"}},
        IndexCase{"never_for_other_filters", true, true,
                  {Step::Collection{kUsers}, Step::WhereNeq{"age", 1}, Step::Like{"age", "1%", false},
                   Step::ArrayContains{"age", {1}}, Step::Sort{{{"age", true}}}},
                  {R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"age != 1","seq":1,"step":"Filter"})j",
                   R"j({"detail":"age LIKE '1%'","seq":2,"step":"Filter"})j",
                   R"j({"detail":"age @> (1 values)","seq":3,"step":"Filter"})j",
                   R"j({"detail":"age ASC","seq":4,"step":"Sort"})j"}},
        IndexCase{"source_all", true, true, {Step::All{}, Step::WhereEq{"age", 3}},
                  {R"j({"detail":"all nodes","seq":0,"step":"Seq Scan"})j",
                   R"j({"detail":"age = 3 (index: false)","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"source_one", true, true, {Step::One{1}, Step::WhereGt{"age", 3.0}},
                  {R"j({"detail":"lookup slug hash 1","seq":0,"step":"Scan"})j",
                   R"j({"detail":"age > 3","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"collection_inside_sub_plan", true, true,
                  {Step::Union{{Step::Collection{kUsers}}}, Step::WhereGt{"age", 3.0}},
                  {R"j({"detail":"1 branches","seq":0,"step":"Union"})j",
                   R"j({"detail":"age > 3","seq":1,"step":"Index Scan"})j"}},
        IndexCase{"empty_plan", true, true, {}, {}}));

// A trigram entry changes two things in a LIKE or ILIKE row: the step name turns from Filter into
// Index Scan, and the "index" member carries the stored kind. The field "name" has no entry and
// stays a Filter. The pattern's shape plays no part here: "%a%", with a leading wildcard, is still
// reported as served by the index.
TEST(ExplainRows, LikeNamesTheTrigramIndexOfItsField) {
  FakeCatalog catalog = users_with_three();
  catalog.trigram["title"] = "gin";
  catalog.trigram["body"] = "gist";
  EXPECT_EQ(row_texts({Step::Collection{kUsers}, Step::Like{"title", "%a%", false}, Step::Like{"body", "b%", true},
                       Step::Like{"name", "c%", false}},
                      catalog),
            (std::vector<std::string>{
                R"j({"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"})j",
                R"j({"detail":"title LIKE '%a%'","index":"gin","seq":1,"step":"Index Scan"})j",
                R"j({"detail":"body ILIKE 'b%'","index":"gist","seq":2,"step":"Index Scan"})j",
                R"j({"detail":"name LIKE 'c%'","seq":3,"step":"Filter"})j"}));
}

// These functions return one row object, not a list, and the rows carry no "seq". The three
// arguments of the match row are, in order, hops, returns and group_by; distinct values are passed
// so that a swap would show. The last two forms have no "detail" member at all.
TEST(ExplainRows, SingleRowForms) {
  EXPECT_EQ(json::to_string(explain_match_row(2, 3, 0)),
            R"j({"detail":"hops: 2, returns: 3, group_by: 0","step":"MATCH Aggregate"})j");
  EXPECT_EQ(json::to_string(explain_match_union_row(2)), R"j({"detail":"arms: 2","step":"MATCH Aggregate UNION"})j");
  EXPECT_EQ(json::to_string(explain_shortest_path_row()), R"j({"step":"Shortest Path"})j");
  EXPECT_EQ(json::to_string(explain_multi_from_row()), R"j({"step":"Multi-FROM Join"})j");
}

// The time is a JSON string, so its three decimals survive, trailing zeros included; the row count
// is a plain number. 12.0456 rounds up to "12.046" and 0.0004 rounds down to "0.000".
TEST(ExplainRows, AnalyzeRowHasThreeDecimals) {
  EXPECT_EQ(json::to_string(explain_analyze_row(0, 12.0456)), R"j({"rows":0,"step":"Actual Results","time_ms":"12.046"})j");
  // A negative time is shown as zero, without a minus sign, while the row count beside it is kept.
  EXPECT_EQ(json::to_string(explain_analyze_row(7, -3.0)), R"j({"rows":7,"step":"Actual Results","time_ms":"0.000"})j");
  EXPECT_EQ(json::to_string(explain_analyze_row(1, 0.0004)), R"j({"rows":1,"step":"Actual Results","time_ms":"0.000"})j");
  // Large times keep every digit before the point, with no exponent and no grouping.
  EXPECT_EQ(json::to_string(explain_analyze_row(1, 1234567.5)),
            R"j({"rows":1,"step":"Actual Results","time_ms":"1234567.500"})j");
  // NaN also becomes "0.000", so the text in time_ms still reads as a number.
  EXPECT_EQ(json::to_string(explain_analyze_row(1, std::nan(""))), R"j({"rows":1,"step":"Actual Results","time_ms":"0.000"})j");
}

}  // namespace
