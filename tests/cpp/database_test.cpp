// The database core from C++: the put stamp at a given time, the refusals
// that must leave memory unchanged, and the node map and collection lists
// checked against plain models under long random sequences of writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "common/hash.h"
#include "common/id_map.h"
#include "common/json_reader.h"
#include "lib/database.h"
#include "lib/edge_listing.h"
#include "lib/test_hooks.h"
#include "statements/executor.h"

using namespace quendal;

namespace {

std::string stored_text(const Database& db, std::string_view slug) {
  Result<std::optional<std::string>> text = db.read_payload_text(slug);
  EXPECT_TRUE(text.ok());
  return text.ok() && text->has_value() ? **text : std::string("<none>");
}

Result<NodeId> apply_put_at(Database& db, std::string_view slug, std::string_view text, int64_t now) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value.ok());
  return db.apply_put(slug, text, *value, now);
}

TEST(PutStamp, AppliesTheTimeItIsGiven) {
  Database db;
  ASSERT_TRUE(apply_put_at(db, "users/u1", R"({"a":1})", 1700000000000).ok());
  EXPECT_EQ(stored_text(db, "users/u1"),
            R"({"a":1,"_updated_unix":1700000000000,"_created_unix":1700000000000,"_id":"users/u1","_key":"u1"})");
  // A re-put keeps the first creation time; so does a replay of it.
  ASSERT_TRUE(apply_put_at(db, "users/u1", R"({"a":2})", 1700000005000).ok());
  EXPECT_EQ(stored_text(db, "users/u1"),
            R"({"a":2,"_updated_unix":1700000005000,"_created_unix":1700000000000,"_id":"users/u1","_key":"u1"})");
}

TEST(PutStamp, DatabasePutUsesTheBatchClock) {
  Database db;
  TestHooks::batch_now_ms(db) = 42;
  ASSERT_TRUE(db.put("k", "{}").ok());
  EXPECT_EQ(stored_text(db, "k"), R"({"_updated_unix":42,"_created_unix":42,"_id":"k","_key":"k"})");
}

// The stamp's text is kept from one put to the next; it must follow every
// change of the time, to either end of the range too.
TEST(PutStamp, EachPutIsStampedWithItsOwnTime) {
  Database db;
  const int64_t times[] = {42, 42, 7, INT64_MIN, INT64_MAX, 0, INT64_MIN};
  for (size_t i = 0; i < std::size(times); ++i) {
    TestHooks::batch_now_ms(db) = times[i];
    const std::string slug = "k" + std::to_string(i), t = std::to_string(times[i]);
    ASSERT_TRUE(db.put(slug, "{}").ok());
    EXPECT_EQ(stored_text(db, slug), R"({"_updated_unix":)" + t + R"(,"_created_unix":)" + t +
                                         R"(,"_id":")" + slug + R"(","_key":")" + slug + "\"}");
  }
}

// put reads the payload's layout while validating it; the replay path
// finds it by walking the text. Both must stamp alike.
TEST(PutStamp, ValidatingReadAndReplayStampAlike) {
  const char* payloads[] = {
      "{}", " { } ", R"({"a":1})", "{\n  \"_updated_unix\" : 7 ,\n  \"b\": [1, {\"_updated_unix\": 2}]\n}\n",
      R"({"_updated_unix":1,"_updated_unix":2,"x":null})", R"({"_updated_unix":{"deep":[1,"}"]},"y":"\"}"})",
      R"({"_key":"k","_id":"i","_created_unix":3,"_updated_unix":"old"})", R"({"\u005fid":"escaped name"})",
      R"({"_collection":"c","_collection":5})", R"({"s":"_updated_unix","t":true})"};
  for (const char* text : payloads) {
    Database by_put, by_apply;
    TestHooks::batch_now_ms(by_put) = 1700000000000;
    ASSERT_TRUE(by_put.put("users/u1", text).ok()) << text;
    ASSERT_TRUE(apply_put_at(by_apply, "users/u1", text, 1700000000000).ok()) << text;
    EXPECT_EQ(stored_text(by_put, "users/u1"), stored_text(by_apply, "users/u1")) << text;
    EXPECT_EQ(by_put.view().nodes().find_slug("users/u1", by_put.view().payloads().memory())->collection,
              by_apply.view().nodes().find_slug("users/u1", by_apply.view().payloads().memory())->collection) << text;
  }
}

// Put writes the stamped text where it is stored when it fits the arena's
// current chunk, and builds it apart otherwise; either way the stored
// bytes are the same. Texts of growing length cross many chunk ends, and
// slugs that need escapes, refused puts and replaced nodes come between.
TEST(PutStamp, TextsAreStoredWholeAcrossArenaChunks) {
  Database db;
  TestHooks::batch_now_ms(db) = 7;
  std::unordered_map<std::string, std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string slug = i % 7 == 3 ? "c/q\"u" + std::to_string(i) + "\n" : "c/u" + std::to_string(i % 2900);
    const std::string quoted_slug = i % 7 == 3 ? "c/q\\\"u" + std::to_string(i) + "\\n" : slug;
    const std::string key = quoted_slug.substr(2);
    const std::string text = R"({"_collection":"c","pad":")" + std::string(static_cast<size_t>(i % 300), 'p') + "\"}";
    if (i % 500 == 250) {
      db.TEST_payload_len_limit = text.size();  // too small for the stamps
      EXPECT_FALSE(db.put("refused", text).ok());
      db.TEST_payload_len_limit = kMaxPayloadLen;
    }
    ASSERT_TRUE(db.put(slug, text).ok()) << i;
    expected[slug] = text.substr(0, text.size() - 1) + R"(,"_updated_unix":7,"_created_unix":7,"_id":")" +
                     quoted_slug + R"(","_key":")" + key + "\"}";
  }
  EXPECT_FALSE(db.view().nodes().find_slug("refused", db.view().payloads().memory()));
  for (const auto& [slug, text] : expected) ASSERT_EQ(stored_text(db, slug), text) << slug;
}

// Put reads a node's geometry from its text only when the text can hold
// one; the replay path reads it from the parsed value. Both must agree.
TEST(PutStamp, GeometryIsFoundAlikeFromTextAndValue) {
  const char* payloads[] = {
      R"({"geometry":{"type":"Point","coordinates":[10.5,59.9]}})",
      R"({"where":{"type":"Point","coordinates":[1,2]},"n":1})",
      R"({"geometry":{"type":"Point","coordinates":[1,2]},"geometry":5})",
      R"({"list":[{"type":"Point","coordinates":[1,2]}]})",
      R"({"s":"{\"type\":\"Point\",\"coordinates\":[1,2]}"})",
      R"({"g":{"type":"Point","coordinates":[3,4]}})",
      R"({"a":1,"b":[1,2],"c":"coordinates"})"};
  const bool has_geometry[] = {true, true, false, false, false, true, false};
  for (size_t i = 0; i < std::size(payloads); ++i) {
    Database by_put, by_apply;
    ASSERT_TRUE(by_put.put("k", payloads[i]).ok()) << payloads[i];
    ASSERT_TRUE(apply_put_at(by_apply, "k", payloads[i], 1).ok()) << payloads[i];
    EXPECT_EQ(TestHooks::spatial_metas(by_put).contains(seahash("k")), has_geometry[i]) << payloads[i];
    EXPECT_EQ(TestHooks::spatial_metas(by_apply).contains(seahash("k")), has_geometry[i]) << payloads[i];
  }
}

TEST(PutRefusal, HashCollisionNamesBothSlugsAndChangesNothing) {
  Database db;
  const NodeId id = seahash("a");
  NodeData& injected = TestHooks::nodes(db).insert(id, "zzz");
  injected.payload_len = 0;
  const uint64_t stored_before = db.view().payloads().memory()->size();

  Result<NodeId> r = db.put("a", R"({"_collection":"c","x":1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "hash collision: 'a' and existing 'zzz' both hash to " +
                                   std::to_string(id) + "; refusing to overwrite (rename one key)");
  EXPECT_EQ(db.view().nodes().size(), 1u);
  EXPECT_EQ(db.slug_of(*db.view().nodes().find(id)), "zzz");
  EXPECT_EQ(db.view().nodes().find(id)->collection, kNoCollection);
  EXPECT_EQ(db.view().payloads().memory()->size(), stored_before);
  EXPECT_EQ(db.collection_members(seahash("c")), std::nullopt);
}

TEST(PutRefusal, PayloadLengthLimitCountsTheSystemMembers) {
  Database db;
  TestHooks::batch_now_ms(db) = 1700000000000;
  ASSERT_TRUE(db.put("probe", R"({"a":1})").ok());
  const size_t stamped = stored_text(db, "probe").size();

  db.TEST_payload_len_limit = stamped;  // exactly fits
  EXPECT_TRUE(db.put("other", R"({"a":1})").ok());
  db.TEST_payload_len_limit = stamped - 1;
  const uint64_t stored_before = db.view().payloads().memory()->size();
  Result<NodeId> r = db.put("third", R"({"a":1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "payload too large (limit " + std::to_string(stamped - 1) + " bytes)");
  EXPECT_FALSE(db.view().nodes().find_slug("third", db.view().payloads().memory()));
  EXPECT_EQ(db.view().payloads().memory()->size(), stored_before);
  // The replay path refuses it the same way.
  EXPECT_FALSE(apply_put_at(db, "third", R"({"a":1})", 1700000000000).ok());
  EXPECT_FALSE(db.view().nodes().find_slug("third", db.view().payloads().memory()));
}

TEST(LinkRefusal, AttributeIdsStopBelowThePagedBit) {
  Database db;
  TestHooks::edges(db).meta_id_limit = 2;
  ASSERT_TRUE(db.link_meta("a", "b", "t", R"({"_key":"k","w":1})").ok());
  ASSERT_TRUE(db.link_meta("a", "b", "t", R"({"v":7})").ok());
  for (const char* meta : {R"({"w":2})", R"({"v":42})", R"({"_key":"new"})"}) {
    Status s = db.link_meta("a", "c", "t", meta);
    ASSERT_FALSE(s.ok()) << meta;
    EXPECT_EQ(s.error().message, "too many edges with attributes (limit 2)");
  }
  EXPECT_FALSE(db.apply_link_meta("a", "c", "t", R"({"w":2})").ok());
  EXPECT_EQ(db.view().edges().bags.size(), 2u);
  EXPECT_EQ(db.view().edges().edge_count(), 2u);
  EXPECT_FALSE(db.in_edges(seahash("c")));
  // Updating a live identity takes no new id, so it still goes ahead.
  ASSERT_TRUE(db.link_meta("a", "b", "t", R"({"_key":"k","w":5})").ok());
  EXPECT_EQ(db.view().edges().get_attribute(seahash("t"), 0, "w"), json::Value(5));
  // Plain links take no id at all.
  (void)db.link("a", "c", "t");
  EXPECT_EQ(db.view().edges().edge_count(), 3u);
}

TEST(NodeMap, AgreesWithAModelUnderInsertsAndRemovals) {
  NodeMap map;
  std::unordered_map<NodeId, std::string> model;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 20000; ++step) {
    std::string slug = "n" + std::to_string(rng() % 3000);
    NodeId id = seahash(slug);
    if (rng() % 3 == 0) {
      NodeData out;
      EXPECT_EQ(map.take(id, out), model.erase(id) == 1);
    } else if (!model.count(id)) {
      map.insert(id, slug).payload_len = static_cast<uint32_t>(slug.size());
      model[id] = slug;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [id, slug] : model) {
    const NodeData* n = map.find_slug(slug, nullptr);
    ASSERT_NE(n, nullptr) << slug;
    EXPECT_EQ(n->id, id);
    EXPECT_EQ(n->payload_len, slug.size());
  }
  for (int i = 0; i < 3000; ++i) {
    std::string slug = "n" + std::to_string(i);
    EXPECT_EQ(map.find(seahash(slug)) != nullptr, model.count(seahash(slug)) == 1) << slug;
  }
}

TEST(IdMap, AgreesWithAModelUnderInsertsAndRemovals) {
  // Removal shifts later members of a probe chain back; a wrong shift
  // loses keys that sit behind the removed one.
  IdMap<int> map;
  std::unordered_map<uint64_t, int> model;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 50000; ++step) {
    uint64_t key = rng() % 2000;
    key = key * 0x9E3779B97F4A7C15ull;  // spread, as hashes are
    if (rng() % 2 == 0) {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1);
    } else {
      map[key] = step;
      model[key] = step;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) {
    const int* found = map.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
  size_t seen = 0;
  map.for_each([&](uint64_t key, int value) { seen += model.count(key) && model[key] == value; });
  EXPECT_EQ(seen, model.size());
}

TEST(IdMap, MovedFromMapIsEmptyAndUsable) {
  IdMap<int> map;
  for (uint64_t k = 1; k <= 100; ++k) map[k * 0x9E3779B97F4A7C15ull] = static_cast<int>(k);
  IdMap<int> moved(std::move(map));
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(0x9E3779B97F4A7C15ull), nullptr);
  map[5] = 7;  // reads the emptied arrays only after growing them
  EXPECT_EQ(*map.find(5), 7);
  IdMap<int> assigned;
  assigned[9] = 1;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 100u);
  EXPECT_EQ(*assigned.find(3 * 0x9E3779B97F4A7C15ull), 3);
  EXPECT_EQ(moved.find(9), nullptr);
  EXPECT_TRUE(moved.empty());
}

TEST(NodeMap, GrowsAndShrinksAcrossRecordSegments) {
  NodeMap map;
  const int n = 140000;  // a little over two record segments
  auto slug = [](int i) { return "s" + std::to_string(i); };
  for (int i = 0; i < n; ++i) map.insert(seahash(slug(i)), slug(i)).payload_offset = i;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int k = 0; k < n - 1000; ++k) {
    NodeData out;
    ASSERT_TRUE(map.take(seahash(slug(order[k])), out));
    ASSERT_EQ(map.slug(out, nullptr), slug(order[k]));
  }
  ASSERT_EQ(map.size(), 1000u);
  for (int k = 0; k < n; ++k) {
    const NodeData* found = map.find_slug(slug(order[k]), nullptr);
    ASSERT_EQ(found != nullptr, k >= n - 1000) << k;
    if (found) {
      EXPECT_EQ(found->payload_offset, static_cast<uint64_t>(order[k]));
    }
  }
  size_t listed = 0;
  for (const NodeData& node : map.records()) listed += map.find(node.id) == &node;
  EXPECT_EQ(listed, 1000u);
  for (int i = 0; i < n; ++i)
    if (!map.find(seahash(slug(i)))) map.insert(seahash(slug(i)), slug(i));
  EXPECT_EQ(map.size(), static_cast<size_t>(n));
}

TEST(NodeMap, FindsASlugInAStoredTextOnlyWhereItIsVerbatim) {
  struct Case {
    std::string_view text, slug;
    std::optional<uint32_t> at;
  };
  const Case cases[] = {
      {R"({"a":1,"_id":"s/1","_key":"1"})", "s/1", 14},
      {R"({"_id":"s/12"})", "s/1", std::nullopt},           // a longer slug
      {R"({"_id":"s/1"})", "s/12", std::nullopt},           // a shorter one
      {R"({"x":"\"_id\":\"s/1\""})", "s/1", std::nullopt},  // inside a string
      {R"({"_id":"s/1","_id":"s/2"})", "s/2", 20},
      {R"({"_id":"s/1","_id":"s/2"})", "s/1", 8},
      {R"({"_id":"s\"1"})", "s\"1", std::nullopt},          // a quote would end it
      {R"({"_id":"s/1"})", "", std::nullopt},
      {R"({"_id":"s/1"})", "s/1", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeMap::text_slug_at(c.text, c.slug), c.at) << c.text << " " << c.slug;
  // Only the last few quotes are tried (a put stamps `_id` near the end).
  const std::string far = R"({"_id":"s/1","pad":")" + std::string(200, 'x') + R"(","more":1})";
  EXPECT_EQ(NodeMap::text_slug_at(far, "s/1"), std::nullopt);
}

// A slug is read from its stored text when the text holds it verbatim (a
// plain slug under a stamped `_id`) and from the arena otherwise; either
// way every lookup gives the slug back, through re-puts that move it from
// one place to the other, an UPDATE, an INSERT, a removal and edges.
TEST(NodeMap, SlugsReadFromTextsOrTheArenaThroughWrites) {
  struct Case {
    std::string slug, text;
    std::optional<bool> in_text;  // none: either is right
  };
  const std::vector<Case> cases = {
      {"users/u1", R"({"a":1})", true},
      {"users/\xC3\xA9t\xC3\xA9", R"({"a":1})", std::nullopt},
      {"users/say\"hi", R"({"a":1})", false},
      {"users/back\\slash", R"({"a":1})", false},
      {"users/tab\t", R"({"a":1})", false},
      {"users/own", R"({"_id":"other","a":1})", false},
      {"users/same", R"({"a":1,"_id":"users/same"})", std::nullopt},
      {"users/" + std::string(70000, 'p'), R"({"a":1})", std::nullopt},  // may span two chunks
      {"users/\t" + std::string(70000, 'e'), R"({"a":1})", false},
      {"loose", R"({"a":1})", true},
  };
  Database db;
  auto check = [&](const std::string& slug, std::optional<bool> in_text, const char* when) {
    const NodeData* n = db.view().nodes().find_slug(slug, db.view().payloads().memory());
    ASSERT_NE(n, nullptr) << when << " " << slug.substr(0, 20);
    EXPECT_EQ(db.slug_of(*n), slug) << when;
    EXPECT_EQ(db.slug_of(db.resolve_node(seahash(slug))), slug) << when;
    if (in_text) { EXPECT_EQ(n->slug_in_text, *in_text) << when << " " << slug.substr(0, 20); }
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db.put(c.slug, c.text).ok()) << c.slug.substr(0, 20);
    check(c.slug, c.in_text, "put");
  }
  ASSERT_TRUE(db.put("users/u1", R"({"_id":"hand set"})").ok());
  check("users/u1", false, "hand-set _id");
  ASSERT_TRUE(db.put("users/u1", R"({"b":2})").ok());
  check("users/u1", true, "stamped again");
  ASSERT_TRUE(db.put("users/own", R"({"c":3})").ok());
  check("users/own", true, "stamped");
  ASSERT_TRUE(executor::execute_sql(db, "UPDATE users SET z = 1").ok());
  ASSERT_TRUE(executor::execute_sql(db, "INSERT INTO users (_key, n) VALUES ('i1', 1), ('i2', 2)").ok());
  for (const Case& c : cases) check(c.slug, std::nullopt, "update");
  check("users/i1", std::nullopt, "insert");
  ASSERT_TRUE(db.link("users/say\"hi", "users/u1", "t").ok());
  ASSERT_TRUE(db.link("users/u1", "loose", "t").ok());
  db.remove("users/say\"hi");
  EXPECT_EQ(db.view().nodes().find_slug("users/say\"hi", db.view().payloads().memory()), nullptr);
  for (const NodeData& n : db.view().nodes().records()) EXPECT_EQ(seahash(db.slug_of(n)), n.id);
  EXPECT_EQ(db.node_slug(seahash("loose")), "loose");
  EXPECT_EQ(db.node_slug(seahash("users/i1")), "users/i1");
}

TEST(Collections, MemberOrderFollowsTheLatestPutThroughRemovalsAndMoves) {
  Database db;
  // Model: per collection, its members in order of their latest put.
  std::unordered_map<std::string, std::vector<std::string>> model;
  auto model_drop = [&](const std::string& slug) {
    for (auto& [name, list] : model) std::erase(list, slug);
  };
  std::mt19937_64 rng(5);
  const char* names[] = {"a", "b"};
  for (int step = 0; step < 6000; ++step) {
    std::string slug = "s" + std::to_string(rng() % 400);
    int action = static_cast<int>(rng() % 10);
    if (action < 2) {
      db.remove(slug);
      model_drop(slug);
    } else if (action < 3) {
      ASSERT_TRUE(db.put(slug, R"({"_collection":5})").ok());
      model_drop(slug);
    } else {
      std::string c = names[rng() % 2];
      ASSERT_TRUE(db.put(slug, R"({"_collection":")" + c + "\"}").ok());
      model_drop(slug);
      model[c].push_back(slug);
    }
  }
  for (const char* c : names) {
    std::optional<std::vector<NodeId>> members = db.collection_members(seahash(c));
    ASSERT_TRUE(members.has_value());
    std::vector<std::string> slugs;
    for (NodeId id : *members) slugs.emplace_back(db.slug_of(*db.view().nodes().find(id)));
    EXPECT_EQ(slugs, model[c]) << c;
  }
}

TEST(Collections, NameGoesWithTheLastRemovedMemberButNotWithAMove) {
  Database db;
  ASSERT_TRUE(db.put("x", R"({"_collection":"users"})").ok());
  ASSERT_TRUE(db.put("x", R"({"_collection":"other"})").ok());  // moved out
  EXPECT_EQ(db.collection_name(seahash("users")), "users");
  EXPECT_EQ(db.collection_members(seahash("users")), std::vector<NodeId>{});
  EXPECT_EQ(collection_names(db), std::vector<std::string>{"other"});
  db.remove("x");
  EXPECT_EQ(db.collection_name(seahash("other")), std::nullopt);
  EXPECT_EQ(db.collection_members(seahash("other")), std::vector<NodeId>{});  // empty, not absent
  EXPECT_EQ(db.collection_members(seahash("never")), std::nullopt);
}

TEST(EdgeIdentity, RepointMovesTheReverseEntryAndKeepsTheForwardPlace) {
  Database db;
  const NodeId a = seahash("a"), b = seahash("b"), c = seahash("c");
  const uint64_t t = seahash("t");
  (void)db.link("a", "b", "t");
  ASSERT_TRUE(db.link_meta("a", "b", "t", R"({"_key":"x","w":1})").ok());
  (void)db.link("a", "c", "t");
  ASSERT_TRUE(db.link_meta("a", "c", "t", R"({"_key":"x","w":2})").ok());
  const std::vector<AdjEntry> fwd{{b, t, NO_META}, {c, t, 0}, {c, t, NO_META}};
  EXPECT_EQ(*db.out_edges(a), fwd);
  EXPECT_EQ(*db.in_edges(b), (std::vector<AdjEntry>{{a, t, NO_META}}));
  EXPECT_EQ(*db.in_edges(c), (std::vector<AdjEntry>{{a, t, NO_META}, {a, t, 0}}));
  EXPECT_EQ(db.view().edges().get_attribute(t, 0, "w"), json::Value(2));
  EXPECT_EQ(db.view().edges().bags.size(), 1u);
}

}  // namespace
