// The index step of a directory open: which files it loads instead of
// rebuilding (the open's report and the text indexes' build counter), and
// that a stale file is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/database.h"
#include "lib/session.h"
#include "lib/text_indexes.h"
#include "persist/database_open.h"
#include "sql/statement.h"
#include "temp_dir.h"
#include "test_support.h"

using namespace quendal;
using test_support::put;

namespace {

using test_support::TempDir;

// Resetting the report first keeps flags from an earlier open out of the next one, since tests
// reuse one report across opens. A failed open records a test failure and returns null, so a
// caller that goes on to dereference the result needs the open to have succeeded.
std::unique_ptr<Database> open(const TempDir& dir, OpenReport& report) {
  report = OpenReport{};
  auto db = open_database_dir(dir.path(), OpenOptions{}, &report);
  EXPECT_TRUE(db.ok());
  return db.ok() ? std::move(db).value() : nullptr;
}

// A compacted directory whose docs carry a GIN index on title and a search
// index on (title).
void make_indexed(const TempDir& dir) {
  OpenReport report;
  auto db = open(dir, report);
  // A fatal assertion returns from this helper only, which is why it returns void; the calling
  // test carries on after it.
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 20; ++i)
    put(*db, "docs/" + std::to_string(i),
        R"({"_collection":"docs","title":"kitten )" + std::to_string(i) + R"("})");
  const std::vector<std::string> title{"title"};
  db->build_index("docs", sql::IndexKind::Gin, title);
  db->build_index("docs", sql::IndexKind::Search, title);
  // The indexes are built before the compaction, and the tests then expect gin.bin and search.bin
  // in the directory.
  ASSERT_TRUE(db->compact().ok());
}

size_t like_hits(const Database& db) { return db.gin_index("title")->like_candidates("%itten 1%")->size(); }

TEST(OpenIndexes, ACompactedDirectoryLoadsBothFilesAndBuildsNothing) {
  TempDir dir;
  make_indexed(dir);
  OpenReport report;
  auto db = open(dir, report);
  EXPECT_FALSE(report.nodes_changed);
  EXPECT_TRUE(report.gin_file_loaded);
  EXPECT_TRUE(report.search_file_loaded);
  EXPECT_EQ(db->text_indexes().TEST_builds, 0u);
  EXPECT_EQ(like_hits(*db), 11u);  // 1 and 10..19
  ASSERT_NE(db->search_index("docs"), nullptr);
  EXPECT_EQ(db->search_index("docs")->record_count, 20u);
  // Checked again after both indexes have been used, so a build put off until the first lookup
  // would be counted too.
  EXPECT_EQ(db->text_indexes().TEST_builds, 0u);
}

TEST(OpenIndexes, AMissingOrDamagedFileIsRebuiltAndTheOtherStillLoads) {
  TempDir dir;
  make_indexed(dir);
  // Cutting the file to 11 bytes leaves it present but incomplete; the missing-file case comes
  // below with search.bin.
  std::filesystem::resize_file(dir.file("gin.bin"), 11);
  OpenReport report;
  {
    auto db = open(dir, report);
    EXPECT_FALSE(report.gin_file_loaded);
    EXPECT_TRUE(report.search_file_loaded);
    // One build, for the GIN index alone, because the search index came from its file.
    EXPECT_EQ(db->text_indexes().TEST_builds, 1u);
    EXPECT_EQ(like_hits(*db), 11u);
  }
  // The rewritten file loads at the next open.
  std::filesystem::remove(dir.file("search.bin"));
  auto db = open(dir, report);
  EXPECT_TRUE(report.gin_file_loaded);
  EXPECT_FALSE(report.search_file_loaded);
  EXPECT_EQ(db->search_index("docs")->record_count, 20u);
}

TEST(OpenIndexes, ALoggedChangeRebuildsEveryIndex) {
  TempDir dir;
  make_indexed(dir);
  OpenReport report;
  {
    auto db = open(dir, report);
    // No compaction follows, so the next open meets the removal as a change made after the index
    // files were written.
    ASSERT_TRUE(session::remove(*db, "docs/3").ok());
  }
  auto db = open(dir, report);
  EXPECT_TRUE(report.nodes_changed);
  EXPECT_FALSE(report.gin_file_loaded);
  EXPECT_FALSE(report.search_file_loaded);
  EXPECT_EQ(db->search_index("docs")->record_count, 19u);
  // The removed title, "kitten 3", never matched the pattern, so the hits stay at 11 while the
  // record count falls from 20 to 19.
  EXPECT_EQ(like_hits(*db), 11u);
}

TEST(OpenIndexes, FilesNotNamingTheLiveNodesAreRefused) {
  TempDir dir;
  make_indexed(dir);
  Database other;
  put(other, "docs/x", R"({"_collection":"docs","title":"kitten x"})");
  const std::vector<std::string> title{"title"};
  other.build_index("docs", sql::IndexKind::Gin, title);
  other.build_index("docs", sql::IndexKind::Search, title);
  // Files of well-formed indexes over another node set.
  std::ofstream(dir.file("gin.bin"), std::ios::binary) << *other.gin_file_bytes();
  std::ofstream(dir.file("search.bin"), std::ios::binary) << *other.search_file_bytes();
  OpenReport report;
  auto db = open(dir, report);
  EXPECT_FALSE(report.gin_file_loaded);
  EXPECT_FALSE(report.search_file_loaded);
  // Answers from the other database's files would differ: its single title, "kitten x", does not
  // match the pattern, and its search index covers one record, not 20.
  EXPECT_EQ(like_hits(*db), 11u);
  EXPECT_EQ(db->search_index("docs")->record_count, 20u);
}

}  // namespace
