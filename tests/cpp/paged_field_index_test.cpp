// Field indexes of a paged handle: writes into an indexed collection stay
// on the overlay, the first one turning the collection's images into
// in-memory indexes whose members of the files sit under filed slots. After
// every write the index must equal a fresh in-memory build over the merged
// members (lookups, ranges and ordered scans), and so must it after a load
// of the files, which renumbers every slot, and after a paged compaction,
// which hands the indexes back to images of the new files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/session.h"
#include "storage/index/field_index.h"
#include "storage/index/ordered_index.h"
#include "index_dump.h"
#include "temp_dir.h"

using namespace quendal;
using quendal::test_support::dump;
using quendal::test_support::key_text;
using quendal::test_support::TempDir;

namespace {

const char* const kCollections[] = {"u", "v"};
const char* const kFields[] = {"n", "s"};

std::string doc(const char* collection, int n, const char* s = "p") {
  return std::string(R"({"_collection":")") + collection + R"(","n":)" + std::to_string(n) + R"(,"s":")" + s +
         "\"}";
}

// Every answer of one (collection, field) index: keys in the index's
// order, the ids of a key as a set. (Within a key, ids keep the order they
// were filed in, which a checkpoint keeps and a fresh build over members
// in node-id order does not; a full open given the same writes is compared
// in that order below.)
std::vector<std::string> answers(FieldIndexRef index) {
  auto sorted = [](std::vector<NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (NodeId id : ids) out += " " + std::to_string(id);
    return out;
  };
  std::vector<std::string> out;
  std::map<NodeId, std::string> key_of;
  for (bool descending : {false, true}) {
    for (const IndexEntry& e : field_index_scan(index, descending)) {
      out.push_back((descending ? "desc " : "") + key_text(e.key) + ":" + sorted(e.ids));
      for (NodeId id : e.ids) key_of[id] = key_text(e.key);
    }
  }
  for (int k : {0, 3, 7, 9})
    out.push_back("eq " + std::to_string(k) + ":" +
                  sorted(field_index_lookup(index, IndexKey::number(k)).value_or(std::vector<NodeId>{})));
  out.push_back("range [2, 8):" + sorted(field_index_range(index, IndexBound{IndexBound::Included{IndexKey::number(2)}},
                                                          IndexBound{IndexBound::Excluded{IndexKey::number(8)}})));
  std::string visited = "visit:";
  field_index_visit(index, false, [&](NodeId id) {
    visited += " " + key_of[id];
    return true;
  });
  out.push_back(visited);
  return out;
}

// The index of every pair equals a fresh build over the merged members.
void expect_fresh(const Database& db, const std::string& when) {
  for (const char* c : kCollections) {
    for (const char* f : kFields) {
      FieldIndexRef index = db.find_field_index(seahash(c), f);
      ASSERT_TRUE(index) << c << "." << f << " " << when;
      OrderedIndex fresh = db.collect_btree_index(seahash(c), f);
      EXPECT_EQ(answers(index), answers(FieldIndexRef(&fresh))) << c << "." << f << " " << when;
    }
  }
}

// u/0 .. u/9 and v/0 .. v/3, indexed on n and s, compacted.
void make_compacted(const std::string& dir) {
  auto db = session::open_directory(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE((*db)->put("u/" + std::to_string(i), doc("u", i % 4, i % 2 ? "p" : "q")).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*db)->put("v/" + std::to_string(i), doc("v", i + 5)).ok());
  for (const char* c : kCollections)
    for (const char* f : kFields) (*db)->build_btree_index(c, f);
  ASSERT_TRUE((*db)->compact().ok());
}

using Script = std::function<void(Database&)>;

void put(Database& db, const std::string& slug, const std::string& text) {
  ASSERT_TRUE(db.put(slug, text).ok()) << slug;
}

struct WriteCase {
  const char* name;
  Script script;
};

// Puts, re-puts, moves and removals of ids the files hold and of ids only
// memory holds.
const WriteCase kWriteCases[] = {
    {"RePutOfAFiledId", [](Database& db) { put(db, "u/1", doc("u", 7, "r")); }},
    {"RePutUnderTheSameKeys", [](Database& db) { put(db, "u/2", doc("u", 2, "p")); }},
    {"MoveOfAFiledIdToAnIndexedCollection", [](Database& db) { put(db, "u/3", doc("v", 9)); }},
    {"MoveOfAFiledIdOutOfEveryCollection", [](Database& db) { put(db, "v/1", R"({"n":1})"); }},
    {"RemovalOfAFiledId", [](Database& db) { (void)session::remove(db, "u/4"); }},
    {"RemovalThenPutOfAFiledId",
     [](Database& db) {
       (void)session::remove(db, "u/5");
       put(db, "u/5", doc("u", 3, "z"));
     }},
    {"NewIdsPutTwiceAndRemoved",
     [](Database& db) {
       put(db, "u/20", doc("u", 0));
       put(db, "u/21", doc("u", 9, "q"));
       put(db, "u/20", doc("u", 8));
       (void)session::remove(db, "u/21");
     }},
    {"FiledIdWrittenTwiceThenRemoved",
     [](Database& db) {
       put(db, "u/6", doc("u", 1));
       put(db, "u/6", doc("v", 2));
       (void)session::remove(db, "u/6");
     }},
    {"MemberWithoutTheField", [](Database& db) { put(db, "u/7", R"({"_collection":"u"})"); }},
    {"EveryFiledIdRewritten",
     [](Database& db) {
       for (int i = 9; i >= 0; --i) put(db, "u/" + std::to_string(i), doc("u", i, "w"));
     }},
};

class PagedWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PagedWrites, IndexesEqualAFreshBuildWithoutLoading) {
  TempDir dir;
  const std::string paged_dir = dir.path() + "/a", full_dir = dir.path() + "/b";
  make_compacted(paged_dir);
  std::filesystem::copy(paged_dir, full_dir);
  auto paged = session::open_paged(paged_dir);
  auto full = session::open_directory(full_dir);
  ASSERT_TRUE(paged.ok() && full.ok());
  Database& p = **paged;
  Database& f = **full;
  ASSERT_EQ(p.find_field_index(seahash("u"), "n").form(), FieldIndexRef::Form::File);
  GetParam().script(p);
  GetParam().script(f);
  ASSERT_NE(p.deferred_topology(), nullptr) << "a write into an indexed collection loaded the files";
  expect_fresh(p, "after the writes");
  // A full open given the same writes answers alike, key by key.
  for (const char* c : kCollections)
    for (const char* x : kFields)
      EXPECT_EQ(dump(field_index_scan(p.find_field_index(seahash(c), x), false)),
                dump(field_index_scan(f.find_field_index(seahash(c), x), false)))
          << c << "." << x;
  // Later writes reach the converted indexes, and a load renumbers them.
  put(p, "u/8", doc("u", 3, "q"));
  (void)session::remove(p, "u/0");
  expect_fresh(p, "after later writes");
  ASSERT_TRUE(p.load_deferred_topology().ok());
  ASSERT_EQ(p.deferred_topology(), nullptr);
  expect_fresh(p, "after the load");
  put(p, "u/9", doc("u", 0, "q"));
  expect_fresh(p, "after a write to the loaded handle");
}

TEST_P(PagedWrites, APagedCompactionHandsTheIndexesToNewImages) {
  TempDir dir;
  make_compacted(dir.path());
  {
    auto paged = session::open_paged(dir.path());
    ASSERT_TRUE(paged.ok());
    Database& p = **paged;
    GetParam().script(p);
    std::vector<std::string> before = answers(p.find_field_index(seahash("u"), "n"));
    ASSERT_TRUE(p.compact().ok());
    ASSERT_NE(p.deferred_topology(), nullptr) << "the compaction loaded the files";
    ASSERT_EQ(p.find_field_index(seahash("u"), "n").form(), FieldIndexRef::Form::File);
    expect_fresh(p, "after the compaction");
    GetParam().script(p);
    ASSERT_NE(p.deferred_topology(), nullptr);
    expect_fresh(p, "after writing again");
  }
  auto reopened = session::open_paged(dir.path());
  ASSERT_TRUE(reopened.ok());
  expect_fresh(**reopened, "after a reopen");
}

INSTANTIATE_TEST_SUITE_P(Cases, PagedWrites, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A long random script over compacted and new slugs, with a paged
// compaction midway: the indexes equal a fresh build after every step.
TEST(PagedFieldIndexes, EqualAFreshBuildThroughoutARandomScript) {
  TempDir dir;
  make_compacted(dir.path());
  auto paged = session::open_paged(dir.path());
  ASSERT_TRUE(paged.ok());
  Database& db = **paged;
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 300; ++step) {
    if (step == 150) { ASSERT_TRUE(db.compact().ok()); }
    const std::string slug = std::string(pick(2) ? "u/" : "v/") + std::to_string(pick(14));
    if (pick(6) == 0) {
      (void)session::remove(db, slug);
    } else {
      const char* collection = pick(5) == 0 ? "v" : "u";
      put(db, slug, doc(collection, pick(10), pick(2) ? "p" : "q"));
    }
    ASSERT_NE(db.deferred_topology(), nullptr) << "step " << step;
    expect_fresh(db, "after step " + std::to_string(step));
    if (HasFailure()) return;
  }
}

}  // namespace
