// A put reads its payload's top-level facts with the quick scan, and with
// the JSON reader where the scan is in doubt. Both ways must store the same
// node: the same refusal text, stamped text, collection, odd-key mark and
// distinct-names bit, for payloads that the scan settles and for those it
// hands to the reader.
#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/test_hooks.h"

using namespace quendal;

namespace {

struct Stored {
  std::string outcome;  // the stored text, or the refusal
  std::string collection;
  bool odd_key = false;
  bool distinct_names = false;
  bool operator==(const Stored&) const = default;
};

Stored put_and_read(std::string_view slug, std::string_view text, bool by_reader) {
  Database db;
  TestHooks::batch_now_ms(db) = 1700000000000;
  db.TEST_facts_by_reader = by_reader;
  Stored s;
  Result<NodeId> put = db.put(slug, text);
  if (!put.ok()) {
    s.outcome = "refused: " + put.error().message;
    return s;
  }
  Result<std::optional<std::string>> stored = db.read_payload_text(slug);
  s.outcome = stored.ok() && stored->has_value() ? **stored : "<unreadable>";
  const NodeData* node = db.view().nodes().find_slug(slug, db.view().payloads().memory());
  if (node == nullptr) return s;
  s.distinct_names = node->distinct_names;
  if (node->collection != kNoCollection) {
    const Collection& c = db.view().collections().at(node->collection);
    s.collection = c.name;
    s.odd_key = c.odd_keys.contains(node->id);
  }
  return s;
}

std::string many_members(int n) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return t + "}";
}

class QuickAndReaderFacts : public ::testing::TestWithParam<std::string> {};

TEST_P(QuickAndReaderFacts, StoreTheSameNode) {
  const std::string& text = GetParam();
  for (std::string_view slug : {"users/u1", "users/q\"1"}) {
    EXPECT_EQ(put_and_read(slug, text, false), put_and_read(slug, text, true)) << slug << " " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, QuickAndReaderFacts,
    ::testing::Values(
        R"({"_collection":"users","name":"user 1","age":1,"tags":["a","b"]})", "{}", " {\n} ",
        R"({"_collection":"a","_collection":"users"})", R"({"_collection":"users","_collection":""})",
        R"({"_collection":"users","_collection":7})", R"({"_collection":"us\u0065rs"})",
        R"({"_collection":"users","_key":"u1"})", R"({"_collection":"users","_key":"other"})",
        R"({"_collection":"users","_key":5})", R"({"_collection":"users","_key":"x","_key":"u1"})",
        R"({"_collection":"users","_key":"u\u0031"})", R"({"_collection":"users","_key":{"k":[1]}})",
        R"({"_id":"i","_key":"k","_created_unix":3})", R"({"\u005fid":"escaped name","a":1})",
        R"({ "_updated_unix" : 5 , "b" : [1, {"_updated_unix": 2}] })",
        R"({"_updated_unix":1,"_updated_unix":"two","x":null})", R"({"a":1,"a":2})", R"({"a":1,"b":2})",
        R"({"g":{"type":"Point","coordinates":[10.5,59.9]},"_collection":"places"})",
        R"({"s":"\"}\\","n":-0,"f":1.50,"e":1e2,"u":"\u00e9\ud83d\ude00"})", many_members(32),
        many_members(33), "{\"deep\":" + std::string(80, '[') + std::string(80, ']') + "}",
        // Refused, with the reader's texts.
        "[1]", "7", R"({"a":})", R"({"a":1,})", R"({"a":1e999})", "{\"a\":\"x\x01\"}",
        "{\"a\":\"\xc0\xaf\"}", R"({"a":"\ud800"})", "{} x",
        "{\"deep\":" + std::string(600, '[') + std::string(600, ']') + "}"));

}  // namespace
