// The member reader over stored payloads: always the top-level member of
// the whole payload, whatever its size and whatever lies nested; number
// kinds kept; the head and tail windows; and the bulk payload read with
// its grouping of storage reads.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "storage/payload_bulk.h"
#include "storage/payload_fields.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"

using namespace quendal;

namespace {

NodeId put(Database& db, std::string_view slug, std::string_view text) {
  Result<NodeId> id = db.put(slug, text);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
  return id.ok() ? *id : 0;
}

std::string stored(const Database& db, NodeId id) {
  auto at = db.payload_location(id);
  return at ? db.view().payloads().read(at->offset, at->length).value_or("") : "";
}

// A payload of about `size` bytes: `head` members first, `middle` after
// byte 600, filler text, and `tail` members at the end.
std::string long_payload(size_t size, std::string_view middle, std::string_view tail) {
  std::string text = R"({"a":")" + std::string(600, 'x') + "\"," + std::string(middle) + R"(,"filler":")";
  std::string end = "\"," + std::string(tail) + "}";
  text += std::string(size - text.size() - end.size(), 'y');
  return text + end;
}

TEST(MemberReader, NestedMembersOfTheSameNameAreNeverTaken) {
  Database db;
  NodeId id = put(db, "c/a", R"({"name":"A","zeta":{"name":"B"}})");
  std::string bytes = stored(db, id);
  std::string scratch;
  std::string_view name = "name";
  EXPECT_EQ(payload_field_value(db, bytes, "name"), json::Value("A"));
  EXPECT_EQ(payload_field_values(db, bytes, std::span(&name, 1)).at("name"), json::Value("A"));
  EXPECT_EQ(node_field_values(db, id, std::span(&name, 1), scratch).at("name"), json::Value("A"));
}

TEST(MemberReader, ReadsTheWholeOfALongPayload) {
  Database db;
  std::string text = long_payload(70000, R"("mid":7)", R"("z":{"mid":"nested"},"last":"L")");
  NodeId id = put(db, "c/long", text);
  ASSERT_GT(db.payload_location(id)->length, 70000u);
  size_t at = text.find("\"mid\":7");
  ASSERT_GT(at, 600u);
  ASSERT_LT(at, 50000u);
  std::vector<std::string_view> names = {"mid", "last", "a", "absent"};
  std::string scratch;
  json::Object got = node_field_values(db, id, names, scratch);
  EXPECT_EQ(got.at("mid"), json::Value(7));
  EXPECT_EQ(got.at("last"), json::Value("L"));
  EXPECT_EQ(got.at("a"), json::Value(std::string(600, 'x')));
  EXPECT_FALSE(got.contains("absent"));
}

TEST(MemberReader, NumbersKeepTheirStoredKind) {
  Database db;
  std::string bytes = R"({"i":1,"f":1.0,"n":-3,"big":18446744073709551615,"e":1e2})";
  std::vector<std::string_view> names = {"i", "f", "n", "big", "e"};
  json::Object got = payload_field_values(db, bytes, names);
  EXPECT_EQ(json::to_string(json::Value(got)), R"({"big":18446744073709551615,"e":100.0,"f":1.0,"i":1,"n":-3})");
  EXPECT_TRUE(got.at("i").is_integer());
  EXPECT_TRUE(got.at("f").is_float());
}

TEST(MemberReader, AgreesWithAFullParseOnEscapesAndDuplicates) {
  Database db;
  std::string long_text(40, 'x');
  const std::string payloads[] = {
      // Names written with escapes match by what they stand for.
      R"({"a\u0062":1,"q\"x":2,"c":3})",
      // A name that does not decode: no JSON, so no members at all.
      R"({"c":1,"a\x":2})",
      // Backslash runs before quotes, in short and in long strings.
      R"({"s":"a\\\\","t":"b\\\"c","u":")" + long_text + R"(\\\"\\\\","n":4,"v":")" + long_text + R"(\\"})",
      // The last of duplicate members wins, nested ones never count.
      R"({"d":1,"o":{"d":9,"e":"}\"{"},"d":2,"e":[{"d":3}]})",
      R"({ "w" : 5 , "f" : 1.50 , "g" : -0 })",
  };
  const std::vector<std::string_view> names = {"ab", "q\"x", "c", "s", "t", "u", "n", "v",
                                               "d", "o", "e", "w", "f", "g", "h"};
  for (const std::string& text : payloads) {
    json::Object got = payload_field_values(db, text, names);
    auto whole = json::parse(text);
    json::Object want;
    if (whole.ok()) {
      for (std::string_view name : names)
        if (const json::Value* m = whole->find(name)) want.insert_or_assign(std::string(name), *m);
    }
    EXPECT_EQ(json::to_string(json::Value(got)), json::to_string(json::Value(want))) << text;
  }
}

TEST(MemberReader, FindsNothingOutsideJsonObjectText) {
  Database db;
  for (std::string bytes : {std::string(), std::string("\x01{\"a\":1}"), std::string("\x02{\"a\":1}"),
                            std::string("[{\"a\":1}]"), std::string("{\"a\":1")})
    EXPECT_FALSE(payload_field_value(db, bytes, "a").has_value()) << bytes;
  std::string_view name = "a";
  std::string scratch;
  EXPECT_TRUE(node_field_values(db, 12345, std::span(&name, 1), scratch).empty());
}

TEST(HeadTail, LongPayloadsAreReadAsTwoWindows) {
  Database db;
  // Make stored payloads of exactly 16896 and 16897 bytes: put once to
  // learn what the system members add, then adjust the filler.
  NodeId probe = put(db, "w/p", long_payload(2000, R"("m":1)", R"("t":1)"));
  size_t added = db.payload_location(probe)->length - 2000;
  for (uint32_t target : {16896u, 16897u}) {
    std::string slug = target == 16896u ? "w/a" : "w/b";
    NodeId id = put(db, slug, long_payload(target - added, R"("m":1)", R"("t":1)"));
    ASSERT_EQ(db.payload_location(id)->length, target);
    std::string whole = stored(db, id);
    auto ht = read_payload_head_tail(db, id);
    ASSERT_TRUE(ht.has_value());
    if (target == 16896u) {
      EXPECT_EQ(ht->first, whole);
      EXPECT_EQ(ht->second, whole);
    } else {
      EXPECT_EQ(ht->first, whole.substr(0, 512));
      EXPECT_EQ(ht->second, whole.substr(whole.size() - 16384));
    }
  }
  EXPECT_FALSE(read_payload_head_tail(db, 999).has_value());
}

TEST(SlugKey, IsThePartAfterTheFirstSlashAsPutStampsIt) {
  Database db;
  for (std::string_view slug : {"users/u1", "a/b/c", "plain", "/x", "x/"}) {
    NodeId id = put(db, slug, "{}");
    auto stamped = payload_field_value(db, stored(db, id), "_key");
    ASSERT_TRUE(stamped.has_value()) << slug;
    EXPECT_EQ(stamped->as_string(), slug_key(slug)) << slug;
  }
  EXPECT_EQ(slug_key("a/b/c"), "b/c");
  EXPECT_EQ(slug_key("plain"), "plain");
}

std::vector<size_t> group_sizes(std::vector<BulkReadEntry> entries) {
  std::vector<size_t> sizes;
  for (const BulkReadGroup& g : plan_bulk_reads(std::move(entries))) sizes.push_back(g.entries.size());
  return sizes;
}

TEST(BulkRead, GroupsNeighboursByGapAndSpan) {
  using V = std::vector<size_t>;
  // A gap of exactly 16384 joins, 16385 does not.
  EXPECT_EQ(group_sizes({{1, 0, 100}, {2, 100 + 16384, 10}}), (V{2}));
  EXPECT_EQ(group_sizes({{1, 0, 100}, {2, 100 + 16385, 10}}), (V{1, 1}));
  // Sorted by offset first; an overlap is a gap of 0.
  EXPECT_EQ(group_sizes({{2, 500, 10}, {1, 0, 1000}, {3, 20000, 5}}), (V{2, 1}));
  // A span over 32 MiB starts a new read.
  EXPECT_EQ(group_sizes({{1, 0, 33554432 - 10}, {2, 33554432 - 10, 10}}), (V{2}));
  EXPECT_EQ(group_sizes({{1, 0, 33554432 - 10}, {2, 33554432 - 10, 11}}), (V{1, 1}));
  // Offsets at the top of the range do not wrap around.
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  auto groups = plan_bulk_reads({{1, kTop - 5, 100}, {2, kTop - 2, 100}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].end, kTop);
  EXPECT_TRUE(plan_bulk_reads({}).empty());
}

TEST(BulkRead, ReadsEachGroupOnceAndEachIdOnce) {
  Database db;
  NodeId a = put(db, "b/a", R"({"v":1})");
  NodeId b = put(db, "b/b", R"({"v":2})");
  NodeId c = put(db, "b/c", long_payload(40000, R"("m":1)", R"("t":1)"));  // a gap after b? no: c follows b
  NodeId d = put(db, "b/d", R"({"v":4})");
  int reads = 0, single_reads = 0;
  BulkReader counting{
      [&](uint64_t offset, uint64_t length) {
        ++reads;
        return db.view().payloads().read(offset, length);
      },
      [&](uint64_t offset, uint32_t length) {
        ++single_reads;
        return db.view().payloads().read_json_text(offset, length);
      },
  };
  // a and d are 40000 bytes apart once c is not asked for: two reads.
  std::vector<NodeId> ids = {d, a, b, a, 424242};
  auto got = fetch_payloads_bulk(db, ids, counting);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(single_reads, 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at(a), stored(db, a));
  EXPECT_EQ(got.at(b), stored(db, b));
  EXPECT_EQ(got.at(d), stored(db, d));
  EXPECT_FALSE(got.contains(424242));
  // With c asked for too, the four are one read.
  reads = 0;
  std::vector<NodeId> all = {a, b, c, d};
  EXPECT_EQ(fetch_payloads_bulk(db, all, counting).size(), 4u);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(fetch_payloads_bulk(db, all).at(c), stored(db, c));
}

TEST(BulkRead, FailedOrShortReadsFallBackOrLeaveEntriesOut) {
  Database db;
  NodeId a = put(db, "f/a", R"({"v":1})");
  NodeId b = put(db, "f/b", R"({"v":2})");
  std::vector<NodeId> ids = {a, b};
  BulkReader failing{
      [](uint64_t, uint64_t) { return std::optional<std::string>(); },
      [&](uint64_t offset, uint32_t length) { return db.view().payloads().read_json_text(offset, length); },
  };
  auto got = fetch_payloads_bulk(db, ids, failing);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(b), stored(db, b));
  // A read that returns fewer bytes than asked: the slice of b runs past
  // them and b is left out, a is still served.
  BulkReader short_read{
      [&](uint64_t offset, uint64_t length) { return db.view().payloads().read(offset, length - 1); },
      [](uint64_t, uint32_t) { return std::optional<std::string>(); },
  };
  got = fetch_payloads_bulk(db, ids, short_read);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(a), stored(db, a));
}

}  // namespace
