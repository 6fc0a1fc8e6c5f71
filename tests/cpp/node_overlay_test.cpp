// The node side of a paged handle's overlay: lookups that ask the node map
// and then the files (a removed id hidden, a newer record winning), member
// lists in the order of a full open that replayed the same writes, counts
// and listings over both layers, and a load that keeps every answer. Each
// answer is checked against a full open of a copy given the same writes,
// and the files must stay mapped until the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/session.h"
#include "storage/collections.h"
#include "storage/payload_store.h"
#include "temp_dir.h"

using namespace quendal;
using quendal::test_support::TempDir;

namespace {

std::string doc(const char* collection, int n) {
  return std::string(R"({"_collection":")") + collection + R"(","n":)" + std::to_string(n) + "}";
}

void make_compacted(const std::string& dir) {
  auto db = session::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*db)->put("u/" + std::to_string(i), doc("u", i)).ok());
  ASSERT_TRUE((*db)->put("v/0", doc("v", 0)).ok());
  ASSERT_TRUE((*db)->put("free", "{}").ok());
  ASSERT_TRUE((*db)->link("u/0", "u/1", "knows").ok());
  ASSERT_TRUE((*db)->compact().ok());
}

// Re-put, move, removals before and after a put, a new node, a node that
// leaves every collection.
void writes(Database& db) {
  ASSERT_TRUE(db.put("u/2", doc("u", 20)).ok());
  ASSERT_TRUE(db.put("u/3", doc("v", 3)).ok());
  ASSERT_TRUE(session::remove(db, "u/4").ok());
  ASSERT_TRUE(db.put("u/5", doc("u", 50)).ok());
  ASSERT_TRUE(session::remove(db, "u/5").ok());
  ASSERT_TRUE(session::remove(db, "u/1").ok());  // with a compacted edge
  ASSERT_TRUE(db.put("u/1", doc("u", 10)).ok());
  ASSERT_TRUE(db.put("u/9", doc("u", 9)).ok());
  ASSERT_TRUE(db.put("free", doc("v", 7)).ok());
  ASSERT_TRUE(db.put("v/0", "{}").ok());
}

struct Answers {
  std::vector<std::string> slugs;
  size_t count = 0;
  std::vector<NodeId> u, v;
  std::vector<std::string> payloads;
  uint64_t edges = 0;
  bool operator==(const Answers&) const = default;
};

Answers answers(const Database& db) {
  Answers a;
  a.slugs = std::vector<std::string>();
  for (NodeId id : db.all_node_ids()) {
    NodeRef n = db.resolve_node(id);
    EXPECT_TRUE(n);
    if (n) a.slugs.emplace_back(db.slug_of(n));
  }
  std::sort(a.slugs.begin(), a.slugs.end());
  a.count = db.node_count();
  a.u = db.collection_members(seahash("u")).value_or(std::vector<NodeId>{});
  a.v = db.collection_members(seahash("v")).value_or(std::vector<NodeId>{});
  for (const std::string& s : a.slugs) {
    auto text = db.read_payload_text(s);
    EXPECT_TRUE(text.ok() && text->has_value()) << s;
    if (text.ok() && text->has_value()) a.payloads.push_back(s + " " + std::to_string((*text)->size()));
  }
  a.edges = db.edge_count();
  return a;
}

TEST(NodeOverlay, LookupsAndMemberListsAnswerAsAFullOpen) {
  TempDir dir;
  const std::string paged_dir = dir.path() + "/a", full_dir = dir.path() + "/b";
  make_compacted(paged_dir);
  std::filesystem::copy(paged_dir, full_dir);
  auto paged = session::open_paged(paged_dir);
  auto full = session::open_directory(full_dir);
  ASSERT_TRUE(paged.ok() && full.ok());
  Database& p = **paged;
  Database& f = **full;
  ASSERT_NE(p.deferred_topology(), nullptr);
  EXPECT_EQ(answers(p), answers(f));
  writes(p);
  writes(f);
  ASSERT_NE(p.deferred_topology(), nullptr);
  EXPECT_EQ(answers(p), answers(f));
  // Removed ids are absent from every lookup; unknown ids too.
  for (const char* gone : {"u/4", "u/5", "ghost"}) {
    EXPECT_FALSE(p.resolve_node(seahash(gone))) << gone;
    EXPECT_FALSE(p.contains_node(seahash(gone))) << gone;
    EXPECT_FALSE(p.payload_location(seahash(gone))) << gone;
  }
  // A newer record wins over the files'.
  NodeRef moved = p.resolve_node(seahash("u/3"));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved.is_owned());
  EXPECT_EQ(p.collection_of(*moved), "v");
  NodeRef filed = p.resolve_node(seahash("u/0"));
  ASSERT_TRUE(filed);
  EXPECT_TRUE(filed.is_owned());
  EXPECT_EQ(p.collection_of(*filed), "u");
  EXPECT_EQ(p.member_count(p.view().collections().find(seahash("u"))), f.member_count(f.view().collections().find(seahash("u"))));
  // The load keeps every answer.
  ASSERT_TRUE(p.load_deferred_topology().ok());
  EXPECT_EQ(p.deferred_topology(), nullptr);
  EXPECT_EQ(answers(p), answers(f));
}

}  // namespace
