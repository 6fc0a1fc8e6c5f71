// The read-only open beside an unfinished checkpoint: whatever file
// operation a compaction stopped after, a read-only open finds every write
// exactly once and leaves every byte, name and time of the directory as it
// was; it is also refused nothing a writable open would accept there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "lib/database.h"
#include "persist/database_open.h"
#include "storage/checkpoint_files.h"
#include "temp_dir.h"
#include "test_support.h"

using namespace quendal;
using test_support::put;

namespace {

using test_support::TempDir;

// Runs a compaction in a forked child that stops after a chosen number of file operations, then
// opens the leftover directory read-only in the parent. State holds the documents and edges as
// plain text, so databases compare by content and not by record order. Edges sit in a vector, so
// an edge found twice breaks equality. A fingerprint taken before and after the open shows whether
// the directory itself changed.
struct State {
  std::map<std::string, std::string> docs;
  std::vector<std::tuple<std::string, std::string, std::string>> edges;
  bool operator==(const State&) const = default;
};

State state_of(const Database& db) {
  State s;
  for (const NodeData& n : db.view().nodes().records())
    s.docs[std::string(db.slug_of(n))] = db.read_payload_text(db.slug_of(n)).value().value_or("");
  db.view().edges().for_each_out([&](uint64_t from, const EdgeStore::AdjList& list) {
    for (const AdjEntry& e : list)
      s.edges.emplace_back(db.end_slug(from).value_or("?"), db.end_slug(e.peer).value_or("?"),
                           *db.view().edges().type_name(e.type_hash));
  });
  // Adjacency lists come in storage order, which may differ between two databases with equal
  // content; sorting makes the vectors comparable.
  std::sort(s.edges.begin(), s.edges.end());
  return s;
}

// Round 0 links n/0 to itself; rounds 0 to 2 together give three documents and six distinct edges.
// No document is ever put under "elsewhere".
void writes(Database& db, int round) {
  const std::string r = std::to_string(round);
  put(db, "n/" + r, R"({"_collection":"n","r":)" + r + "}");
  ASSERT_TRUE(db.link("n/0", "n/" + r, "p").ok());
  ASSERT_TRUE(db.link("n/" + r, "elsewhere", "q").ok());
}

// Every entry's bytes and modification time, and the directory's own time.
std::string fingerprint(const std::string& dir) {
  std::ostringstream out;
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    struct stat st;
    ::stat(p.c_str(), &st);
    std::ifstream in(p, std::ios::binary);
    out << p.filename() << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << in.rdbuf() << '\n';
  }
  struct stat st;
  ::stat(dir.c_str(), &st);
  out << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  return out.str();
}

TEST(ReadOnlyOpen, EveryStopPointOfACompactionReadsAsOneCheckpoint) {
  bool finished = false;
  for (int stop = 1; !finished && stop < 200; ++stop) {
    TempDir dir;
    State after;
    {
      // This handle closes with its block, before the fork, so the child opens the directory
      // afresh. Round 0 is in the checkpoint, rounds 1 and 2 are written after it.
      auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
      writes(*db, 0);
      ASSERT_TRUE(db->compact().ok());
      writes(*db, 1);
      writes(*db, 2);
      after = state_of(*db);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = open_database_dir(dir.path(), OpenOptions{});
      if (!db.ok()) std::_Exit(2);
      // Set only after the open, so that the count covers the file operations of the compaction
      // alone.
      TEST_stop_after_file_ops(stop);
      Status s = (*db)->compact();
      TEST_stop_after_file_ops(-1);
      // _Exit runs no destructors, so the database is not closed and the directory stays as the
      // compaction left it. Code 3 means the compaction ran to its end.
      std::_Exit(s.ok() ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Once the stop number exceeds the operations of a compaction, the loop ends after this pass,
    // which still checks the finished directory.
    finished = WEXITSTATUS(status) == 3;
    const std::string before = fingerprint(dir.path());
    {
      testing::internal::CaptureStderr();
      Result<std::unique_ptr<Database>> db = open_read_only(dir.path());
      const std::string notices = testing::internal::GetCapturedStderr();
      EXPECT_EQ(notices.find("follows another checkpoint"), std::string::npos) << "stop " << stop << ": " << notices;
      ASSERT_TRUE(db.ok()) << "stop " << stop << ": " << db.error().message;
      EXPECT_TRUE(state_of(**db) == after) << "stop " << stop;
      EXPECT_EQ((*db)->compact().error().message, kReadOnlyRefusal);
    }
    EXPECT_EQ(fingerprint(dir.path()), before) << "stop " << stop;
  }
  // Fails if 199 stop points were too few to reach the end of a compaction.
  EXPECT_TRUE(finished);
}

TEST(ReadOnlyOpen, AMissingDirectoryFailsAndIsNotCreated) {
  TempDir dir;
  Result<std::unique_ptr<Database>> db = open_read_only(dir.path());
  ASSERT_FALSE(db.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

}  // namespace
