// The compaction of a paged handle: it writes the files' nodes and edges
// under its overlay without loading them, re-bases onto the new files (an
// empty overlay, the files still mapped), and starts by itself when the
// overlay's node map reaches overlay_node_limit. Every paged answer is
// checked against a full open of the directory afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/session.h"
#include "temp_dir.h"
#include "lib/test_hooks.h"

using namespace quendal;
using quendal::test_support::TempDir;

namespace {

// A compacted directory of 20 users with a chain of edges, one of them
// attributed, and nothing in its log.
void make_compacted(const TempDir& dir) {
  auto db = session::open_directory(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(session::put(**db, "users/" + std::to_string(i), R"({"_collection":"users","n":)" + std::to_string(i) + "}").ok());
  for (int i = 0; i + 1 < 20; ++i)
    ASSERT_TRUE(session::link(**db, "users/" + std::to_string(i), "users/" + std::to_string(i + 1), "next").ok());
  ASSERT_TRUE(session::link_meta(**db, "users/0", "users/5", "rated", R"({"w":2})").ok());
  ASSERT_TRUE((*db)->compact().ok());
}

// What a handle answers, in an order that does not depend on the layers.
struct Answers {
  std::vector<std::string> slugs;
  std::vector<std::string> users;
  size_t edges = 0;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(const Database& db) {
  Answers a;
  for (NodeId id : db.all_node_ids())
    if (NodeRef n = db.resolve_node(id)) a.slugs.emplace_back(db.slug_of(n));
  std::sort(a.slugs.begin(), a.slugs.end());
  for (NodeId id : db.collection_members(seahash("users")).value_or(std::vector<NodeId>{}))
    if (NodeRef n = db.resolve_node(id)) a.users.emplace_back(db.slug_of(n));
  // Member lists come in id order from the files: compared as sets.
  std::sort(a.users.begin(), a.users.end());
  a.edges = db.edge_count();
  return a;
}

Answers full_open_answers(const TempDir& dir) {
  auto db = session::open_directory(dir.path());
  EXPECT_TRUE(db.ok()) << db.error().message;
  return answers_of(**db);
}

// Puts `count` nodes into the overlay: re-puts and a move of compacted
// nodes, then new ones; also takes an edge pair over and removes a node.
void fill_overlay(Database& db, int count) {
  ASSERT_TRUE(session::remove(db, "users/19").ok());
  ASSERT_TRUE(session::unlink(db, "users/3", "users/4", "next").ok());
  ASSERT_TRUE(session::put(db, "users/1", R"({"_collection":"users","n":100})").ok());
  ASSERT_TRUE(session::put(db, "users/2", R"({"_collection":"admins","n":2})").ok());
  for (int i = 2; i < count; ++i) ASSERT_TRUE(session::put(db, "new/" + std::to_string(i), "{}").ok());
  ASSERT_TRUE(session::link(db, "new/2", "users/7", "next").ok());
}

struct LimitCase {
  int overlay_nodes;
  bool compacts;
};

class PagedAutoCompaction : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PagedAutoCompaction, StartsAtTheOverlayNodeLimitAndEmptiesTheOverlay) {
  TempDir dir;
  make_compacted(dir);
  auto opened = session::open_paged(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database& db = **opened;
  fill_overlay(db, GetParam().overlay_nodes);
  ASSERT_EQ(db.view().nodes().size(), static_cast<size_t>(GetParam().overlay_nodes));
  const Answers before = answers_of(db);
  TestHooks::overlay_node_limit(db) = 100;
  TestHooks::write_count(db) = 0;
  // 63 counted writes that add no node never test the limit.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(session::put(db, "new/2", R"({"w":1})").ok());
  ASSERT_EQ(db.view().nodes().size(), static_cast<size_t>(GetParam().overlay_nodes));
  ASSERT_TRUE(session::put(db, "new/2", R"({"w":1})").ok());
  ASSERT_NE(db.deferred_topology(), nullptr);
  EXPECT_EQ(db.view().nodes().size(), GetParam().compacts ? 0u : static_cast<size_t>(GetParam().overlay_nodes));
  EXPECT_EQ(answers_of(db), before);
  if (!GetParam().compacts) return;
  EXPECT_EQ(db.view().edges().edge_count(), 0u);
  // One node back in the overlay; 64 more writes stay below the limit.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(session::put(db, "new/3", R"({"w":2})").ok());
  EXPECT_EQ(db.view().nodes().size(), 1u);
  const Answers after = answers_of(db);
  opened->reset();
  EXPECT_EQ(full_open_answers(dir), after);
}

INSTANTIATE_TEST_SUITE_P(Limit, PagedAutoCompaction,
                         ::testing::Values(LimitCase{99, false}, LimitCase{100, true}));

TEST(PagedCompaction, CarriesTheFilesForwardWithoutLoading) {
  TempDir dir;
  make_compacted(dir);
  auto opened = session::open_paged(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database& db = **opened;
  fill_overlay(db, 10);
  const Answers before = answers_of(db);
  ASSERT_TRUE(db.compact().ok());
  ASSERT_NE(db.deferred_topology(), nullptr);
  EXPECT_EQ(db.view().nodes().size(), 0u);
  EXPECT_EQ(answers_of(db), before);
  // Writes after the re-base land on the new files, and a second
  // compaction carries them too.
  ASSERT_TRUE(session::remove(db, "users/0").ok());
  ASSERT_TRUE(session::put(db, "new/2", R"({"w":3})").ok());
  ASSERT_TRUE(db.compact().ok());
  const Answers after = answers_of(db);
  opened->reset();
  EXPECT_EQ(full_open_answers(dir), after);
  auto again = session::open_paged(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(answers_of(**again), after);
}

}  // namespace
