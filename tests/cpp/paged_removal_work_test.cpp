// The work a paged handle's removals cost: removing nodes with edges, one
// by one or by a DELETE of many rows, merges no collection's member list
// (a decode of the files' list each) and never loads the files, and the
// handle then answers as a full open given the same removals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/session.h"
#include "storage/collections.h"
#include "temp_dir.h"

using namespace quendal;
using quendal::test_support::TempDir;

namespace {

constexpr int kNodes = 600;

void make_compacted(const std::string& dir) {
  auto db = session::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  for (int i = 0; i < kNodes; ++i) {
    const std::string doc = R"({"_collection":"u","g":)" + std::to_string(i % 7) + "}";
    ASSERT_TRUE((*db)->put("u/" + std::to_string(i), doc).ok());
  }
  for (int i = 0; i < kNodes; ++i)
    for (int k : {1, 2, 3})
      ASSERT_TRUE((*db)->link("u/" + std::to_string(i), "u/" + std::to_string((i * 7 + k) % kNodes), "R").ok());
  ASSERT_TRUE((*db)->compact().ok());
}

void removals(Database& db) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(session::remove(db, "u/" + std::to_string(i * 13 % kNodes)).ok());
  auto deleted = session::execute(db, "DELETE FROM u WHERE g = 3");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
}

struct Answers {
  size_t nodes = 0;
  uint64_t edges = 0, members = 0;
  std::vector<NodeId> listed;
  bool operator==(const Answers&) const = default;
};

Answers answers(const Database& db) {
  Answers a{db.node_count(), db.edge_count(), db.member_count(db.view().collections().find(seahash("u")))};
  a.listed = db.collection_members(seahash("u")).value_or(std::vector<NodeId>{});
  return a;
}

TEST(PagedRemovalWork, RemovalsMergeNoMemberListAndAnswerAsAFullOpen) {
  TempDir dir;
  make_compacted(dir.path() + "/paged");
  std::filesystem::copy(dir.path() + "/paged", dir.path() + "/full");
  auto full = session::open_directory(dir.path() + "/full");
  ASSERT_TRUE(full.ok());
  removals(**full);
  auto paged = session::open_paged(dir.path() + "/paged");
  ASSERT_TRUE(paged.ok());
  (*paged)->TEST_refuse_topology_load = true;
  const uint64_t merged = (*paged)->TEST_member_lists_merged;
  removals(**paged);
  // The DELETE's own scan of the collection merges its list once.
  EXPECT_LE((*paged)->TEST_member_lists_merged - merged, 1u);
  EXPECT_EQ((*paged)->TEST_topology_loads_refused, 0u);
  ASSERT_NE((*paged)->deferred_topology(), nullptr);
  EXPECT_EQ(answers(**paged), answers(**full));
}

TEST(PagedRemovalWork, RemovingTheLastMembersDropsTheCollectionName) {
  TempDir dir;
  const std::string paged_dir = dir.path() + "/a";
  {
    auto db = session::open_directory(paged_dir);
    ASSERT_TRUE(db.ok());
    for (const char* slug : {"v/0", "v/1", "w/0"}) ASSERT_TRUE((*db)->put(slug, R"({"_collection":"v"})").ok());
    ASSERT_TRUE((*db)->compact().ok());
  }
  auto paged = session::open_paged(paged_dir);
  ASSERT_TRUE(paged.ok());
  Database& p = **paged;
  for (const char* slug : {"v/0", "v/1"}) ASSERT_TRUE(session::remove(p, slug).ok());
  EXPECT_TRUE(p.collection_name(seahash("v")).has_value());
  ASSERT_TRUE(session::remove(p, "w/0").ok());
  EXPECT_FALSE(p.collection_name(seahash("v")).has_value());
}

}  // namespace
