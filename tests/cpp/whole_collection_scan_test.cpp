// The whole-collection scan (member payloads found from one pass over the
// node records) against the lookup of each id it stands in for, on random
// databases whose collections have seen puts, re-puts, moves between
// collections and removals (dead slots, rewritten member lists), with
// escaped slugs and awkward payloads: the payload spots, the filters, the
// whole-payload rows, the group and aggregate rows, and the lists the fast
// path must decline.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/number_order.h"
#include "lib/database.h"
#include "lib/session.h"
#include "query/exec/payload_scan.h"
#include "query/exec/pipeline.h"
#include "query/exec/step_predicate.h"
#include "query/rows/grouping.h"
#include "query/rows/result_rows.h"
#include "query/rows/runner.h"
#include "storage/payload_store.h"
#include "test_support.h"

using namespace quendal;
using namespace quendal::query;
using namespace quendal::test_support;

namespace {

// A payload of the collection (none: no `_collection`) with an `age` that
// is missing, repeated, or written in a form the writer does not use, and
// numbers of one value in other forms (15 and 1.50e1, [50] and [50.0]) or
// that share one double (2^62 and 2^62 + 1).
std::string random_payload(std::mt19937& rng, const char* collection) {
  static const char* kAges[] = {"7", "41", "1.50e1", "-0", "1e2", "85", "\"60\"", "null", "[50]", "4.2E1",
                                "15", "0.0", "100", "[50.0]", "4611686018427387905", "4611686018427387904.0",
                                "4611686018427387904"};
  constexpr size_t kAgeCount = std::size(kAges);
  static const char* kNames[] = {R"("a \"q\" \\")", R"("caf\u00e9")", "\"caf\xc3\xa9\"", R"("plain")"};
  std::string t = "{";
  if (collection) t += std::string(R"("_collection":")") + collection + "\",";
  switch (rng() % 6) {
    case 0: break;  // no age
    case 1: t += std::string(R"("age":)") + kAges[rng() % kAgeCount] + R"(,"age":)" + kAges[rng() % kAgeCount] + ","; break;
    default: t += std::string(R"("age":)") + kAges[rng() % kAgeCount] + ","; break;
  }
  t += std::string(R"("name":)") + kNames[rng() % 4];
  if (rng() % 3 == 0) t += R"(, "z" : {"b":[1,{"age":99}],"a":"}"} )";
  if (rng() % 4 == 0) t += R"(,"b":true,"a":-12)";
  return t + "}";
}

// Slugs, some needing escapes in `_id`.
std::string slug_of(const char* collection, int i) {
  static const char* kTails[] = {"", "\"q", "\\b", "\xc3\xa9", "/x"};
  return std::string(collection) + "/k" + std::to_string(i) + kTails[i % 5];
}

// Builds a database from a seed: puts into "c" (large), "d" and "e"
// (small) and into no collection, then re-puts, moves and removals.
void build(Database& db, unsigned seed) {
  std::mt19937 rng(seed);
  const char* kCollections[] = {"c", "c", "c", "c", "c", "d", "e", nullptr};
  std::vector<std::pair<std::string, const char*>> live;
  for (int i = 0; i < 1200; ++i) {
    const char* c = kCollections[rng() % 8];
    std::string slug = slug_of(c ? c : "n", i);
    put(db, slug, random_payload(rng, c));
    live.emplace_back(slug, c);
  }
  for (int step = 0; step < 900; ++step) {
    auto& [slug, c] = live[rng() % live.size()];
    switch (rng() % 3) {
      case 0: put(db, slug, random_payload(rng, c)); break;  // re-put: to the end of the list
      case 1:
        c = kCollections[rng() % 8];  // moved, slug kept
        put(db, slug, random_payload(rng, c));
        break;
      case 2: db.remove(slug); break;
    }
  }
}

class WholeCollectionScan : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { build(db, GetParam()); }
  std::vector<uint64_t> members(const char* c) { return db.collection_members(h(c)).value_or(std::vector<uint64_t>{}); }
  Database db;
};

TEST_P(WholeCollectionScan, SpotsAreWhatEachLookupFinds) {
  std::vector<uint64_t> ids = members("c");
  ASSERT_GE(ids.size(), 256u);
  std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db, ids);
  ASSERT_TRUE(spots.has_value());
  ASSERT_EQ(spots->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    NodeRef n = db.resolve_node(ids[i]);
    ASSERT_TRUE(n);
    EXPECT_EQ((*spots)[i].offset, n->payload_offset) << i;
    EXPECT_EQ((*spots)[i].length, n->payload_len) << i;
    EXPECT_EQ((*spots)[i].distinct_names, n->distinct_names != 0) << i;
  }
  // Every position is visited once, with the bytes its own read gives.
  std::vector<std::string> seen(ids.size());
  visit_marked_payloads(db, ids, [&](size_t i, std::string_view bytes, bool) { seen[i] += bytes; });
  std::string scratch;
  for (size_t i = 0; i < ids.size(); ++i) {
    NodeRef n = db.resolve_node(ids[i]);
    EXPECT_EQ(seen[i], *db.view().payloads().read_json_view(n->payload_offset, n->payload_len, scratch)) << i;
  }
}

TEST_P(WholeCollectionScan, FiltersKeepWhatTheNodePredicateKeeps) {
  const std::vector<Step> conditions = {
      Step::WhereGt{"age", 40}, Step::WhereLte{"age", 15}, Step::WhereEq{"age", 0},
      Step::WhereEq{"name", "caf\xc3\xa9"}, Step::WhereNeq{"age", 85}, Step::WhereIn{"age", {7, "60", nullptr}},
      Step::WhereGte{"age", 0}, Step::WhereLt{"age", 41}, Step::WhereBetween{"age", 7, 60}, Step::WhereGt{"age", -1},
  };
  const std::vector<uint64_t> ids = members("c");
  for (const Step& condition : conditions) {
    std::vector<uint64_t> want;
    for (uint64_t id : ids)
      if (eval_step_predicate(db, id, condition)) want.push_back(id);
    EXPECT_EQ(slugs_of(db, *detail::run_checked_steps(db, std::vector<Step>{collection("c"), condition})),
              slugs_of(db, want))
        << condition.index();
  }
  // A run of conditions is tested in one pass: ranges alone on the bytes,
  // a run with another kind on the parsed values.
  for (const Step& second : {Step{Step::WhereLte{"age", 85}}, Step{Step::WhereNeq{"name", "plain"}}}) {
    const Step first = Step::WhereGt{"age", 7};
    std::vector<uint64_t> want;
    for (uint64_t id : ids)
      if (eval_step_predicate(db, id, first) && eval_step_predicate(db, id, second)) want.push_back(id);
    EXPECT_EQ(slugs_of(db, *detail::run_checked_steps(db, std::vector<Step>{collection("c"), first, second})),
              slugs_of(db, want))
        << second.index();
  }
}

TEST_P(WholeCollectionScan, SortsOrderAsTheLookupPathOrders) {
  // The general path: the same members and one node of another collection
  // (so the list is no whole collection), that node taken out after.
  std::vector<uint64_t> ids = members("c");
  const uint64_t extra = members("d").front();
  ids.push_back(extra);
  for (bool ascending : {true, false}) {
    std::vector<uint64_t> want = *detail::run_checked_steps(db, std::vector<Step>{Step::Many{ids}, sort("age", ascending)});
    std::erase(want, extra);
    EXPECT_EQ(slugs_of(db, *detail::run_checked_steps(db, std::vector<Step>{collection("c"), sort("age", ascending)})),
              slugs_of(db, want));
    // The top rows, picked while reading, are the first of the full order.
    want.resize(40);
    EXPECT_EQ(slugs_of(db, *detail::run_checked_steps(
                               db, std::vector<Step>{collection("c"), sort("age", ascending), take(40)})),
              slugs_of(db, want));
  }
}

TEST_P(WholeCollectionScan, WholePayloadRowsAreTheParsedPayloadsWritten) {
  const std::vector<uint64_t> ids = members("c");
  HitRecords rows = whole_payload_text_rows(db, ids);
  ASSERT_EQ(rows.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(rows[i].text) << i;
    EXPECT_EQ(*rows[i].text, json::to_string(*db.read_node_value(ids[i]))) << rows[i].key;
  }
}

// DISTINCT over rows kept as text keeps what it keeps over the same rows
// as values, and that is one row per value by equality with numbers by
// value.
TEST_P(WholeCollectionScan, DistinctRowsOfBothFormsAreOnePerValue) {
  const std::vector<uint64_t> ids = members("c");
  const std::vector<std::string> items = {"age"};
  HitRecords texts = plain_field_text_rows(db, ids, items);
  HitRecords values;
  for (const HitRecord& r : texts) values.push_back(HitRecord{r.key, *json::parse(*r.text), r.node_id});
  std::vector<json::Value> distinct;
  for (const HitRecord& r : values) {
    auto same = [&](const json::Value& v) { return json::equal_by_value(v, *r.payload); };
    if (std::none_of(distinct.begin(), distinct.end(), same)) distinct.push_back(*r.payload);
  }
  dedup_rows_by_json(texts);
  dedup_rows_by_json(values);
  ASSERT_EQ(texts.size(), values.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].key, values[i].key) << i;
  EXPECT_EQ(values.size(), distinct.size());
}

// Grouping and aggregates read each node's members from its stored bytes
// (over a whole collection, from the member spots); parsing each node
// found by its own lookup must give the same rows, on the collection's
// list and on one that is not a whole collection.
TEST_P(WholeCollectionScan, GroupRowsAreWhatParsingEachPayloadGives) {
  const char* kQueries[] = {
      "SELECT age, COUNT(*) AS n FROM c GROUP BY age",
      "SELECT name, COUNT(age), SUM(age), MIN(age), MAX(name), AVG(age) FROM c GROUP BY name",
      "SELECT age, name, COUNT(*) FROM c GROUP BY age, name",
      "SELECT z, COUNT(DISTINCT age) AS d FROM c GROUP BY z HAVING COUNT(*) > 3",
      "SELECT b AS k, MIN(a), MAX(b) FROM c GROUP BY b",
      "SELECT * FROM c GROUP BY age",
      "SELECT COUNT(age), SUM(age), MIN(name), MAX(age), AVG(a) FROM c",
      "SELECT name, SUM(age) AS s FROM c HAVING COUNT(*) > 1",
  };
  std::vector<uint64_t> swapped = members("c");
  std::swap(swapped[10], swapped[11]);
  auto text_of = [](const HitRecords& rows) {
    std::vector<std::string> out;
    for (const HitRecord& r : rows) out.push_back(r.key + " " + (r.payload ? json::to_string(*r.payload) : "-"));
    return out;
  };
  for (const char* sql : kQueries) {
    auto planned = plan_sql_text(db, sql);
    ASSERT_TRUE(planned.ok()) << sql;
    const std::vector<Step>& plan = planned->steps;
    const RowSteps steps = row_steps_of(plan);
    Result<std::vector<uint64_t>> ids = run_steps(db, plan);
    ASSERT_TRUE(ids.ok()) << sql;
    ASSERT_TRUE(whole_collection_spots(db, *ids).has_value()) << sql;
    for (const std::vector<uint64_t>* list : {&*ids, &swapped}) {
      if (steps.group_by) {
        EXPECT_EQ(text_of(group_rows(db, *list, steps)), text_of(group_rows(db, *list, steps, true))) << sql;
      } else {
        EXPECT_EQ(text_of(aggregate_row(db, *list, steps)), text_of(aggregate_row(db, *list, steps, true))) << sql;
      }
    }
  }
}

TEST_P(WholeCollectionScan, DeclinesListsThatAreNotAWholeCollection) {
  std::vector<uint64_t> ids = members("c");
  std::vector<uint64_t> swapped = ids;
  std::swap(swapped[10], swapped[11]);
  std::vector<uint64_t> short_by_one(ids.begin(), ids.end() - 1);
  std::vector<uint64_t> with_other = ids;
  with_other.back() = members("d").front();
  for (const auto* list : {&swapped, &short_by_one, &with_other})
    EXPECT_FALSE(whole_collection_spots(db, *list).has_value());
  // "d" holds too small a share of the nodes for a pass over all of them.
  EXPECT_FALSE(whole_collection_spots(db, members("d")).has_value());
  // The declined lists still read every payload of theirs.
  size_t visited = 0;
  visit_marked_payloads(db, swapped, [&](size_t, std::string_view, bool) { ++visited; });
  EXPECT_EQ(visited, swapped.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, WholeCollectionScan, ::testing::Values(1u, 2u, 3u, 4u));

TEST(WholeCollectionScanSize, SmallCollectionsAreLookedUpOneByOne) {
  Database db;
  for (int i = 0; i < 255; ++i) put(db, "c/" + std::to_string(i), R"({"_collection":"c","age":1})");
  std::vector<uint64_t> ids = *db.collection_members(h("c"));
  EXPECT_FALSE(whole_collection_spots(db, ids).has_value());
  put(db, "c/255", R"({"_collection":"c","age":1})");
  EXPECT_TRUE(whole_collection_spots(db, *db.collection_members(h("c"))).has_value());
}

}  // namespace
