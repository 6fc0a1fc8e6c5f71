// Helpers shared by the C++ tests: JSON from text, a directory as written
// before checkpoint records, puts that must succeed,
// slugs of id lists, error texts that may or may not carry a position, and
// the small plan builders of the pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/json_reader.h"
#include "lib/database.h"
#include "query/exec/pipeline.h"

namespace quendal::test_support {

using Slugs = std::vector<std::string>;
using Plan = std::vector<query::Step>;

// The value of a JSON text that the test requires to be valid.
inline json::Value parse_json(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Turns a compacted directory into one as written before checkpoint.sums
// existed, so that the files' own checks speak: deleting the record alone
// is refused, since payloads.sums beside the checkpoint and the log's mark
// show it was written. Both go too: payloads.sums is deleted and the log's
// header gets the 1 older builds write after the magic.
inline void make_unrecorded(const std::string& dir) {
  std::filesystem::remove(dir + "/checkpoint.sums");
  std::filesystem::remove(dir + "/payloads.sums");
  std::fstream log(dir + "/wal.log", std::ios::in | std::ios::out | std::ios::binary);
  char magic[4] = {};
  if (!log.read(magic, 4) || (std::string_view(magic, 4) != "QDWB" && std::string_view(magic, 4) != "QDWJ")) return;
  log.seekp(4);
  log.write("\x01\0\0\0", 4);
}

inline void put(Database& db, std::string_view slug, std::string_view text) {
  ASSERT_TRUE(db.put(slug, text).ok()) << slug << " " << text;
}

// The slugs of ids, "?<id>" for an id without a node.
inline Slugs slugs_of(const Database& db, const std::vector<uint64_t>& ids) {
  Slugs out;
  for (uint64_t id : ids) {
    NodeRef n = db.resolve_node(id);
    out.push_back(n ? std::string(db.slug_of(n)) : "?" + std::to_string(id));
  }
  return out;
}

// An expected error without " at line" matches any position.
inline void expect_error_text(const std::string& message, const std::string& expected) {
  if (expected.find(" at line ") != std::string::npos) {
    EXPECT_EQ(message, expected);
  } else {
    EXPECT_EQ(message.substr(0, message.find(" at line ")), expected) << message;
  }
}

// ---- Plans of the pipeline tests.

inline uint64_t h(std::string_view s) { return seahash(s); }

inline Slugs run(const Database& db, const Plan& plan) {
  Result<std::vector<uint64_t>> r = query::run_steps(db, plan);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? slugs_of(db, *r) : Slugs{"<error>"};
}

inline std::multiset<std::string> as_set(const Slugs& s) { return {s.begin(), s.end()}; }

inline query::Step collection(std::string_view name) { return query::Step::Collection{h(name)}; }
inline query::Step take(uint64_t n) { return query::Step::Take{n}; }
inline query::Step skip(uint64_t n) { return query::Step::Skip{n}; }
inline query::Step not_(query::Step inner) { return query::Step::WhereNot{query::Box<query::Step>(std::move(inner))}; }
inline query::Step sort(std::string field, bool ascending = true) {
  return query::Step::Sort{{{std::move(field), ascending}}};
}

}  // namespace quendal::test_support
