// The text indexes of a Database under writes: stale indexes rebuilt
// before their readers answer, BM25 forgetting text a node no longer
// holds, trigram indexes covering nodes of every collection, and a batch
// of puts costing one rebuild.
#include <gtest/gtest.h>

#include <random>

#include "bm25/bm25_index.h"
#include "common/hash.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "search/search_lookup.h"
#include "text_index/gin_index.h"
#include "text_index/gist_index.h"
#include "text_index/like_match.h"

using namespace quendal;

namespace {

void put(Database& db, std::string_view slug, std::string_view text) {
  ASSERT_TRUE(db.put(slug, text).ok()) << slug;
}

// Drops the scores and sorts by id, so a comparison checks which nodes were hit and not how they
// ranked. Expected lists pass through here too, with 0 as a dummy score, because ids are slug
// hashes and don't sort in slug order.
std::vector<NodeId> ids_of(const std::vector<std::pair<NodeId, double>>& hits) {
  std::vector<NodeId> out;
  for (const auto& h : hits) out.push_back(h.first);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TextUpkeep, Bm25FollowsPutsAndRemovals) {
  Database db;
  put(db, "docs/a", R"({"_collection":"docs","body":"hello world"})");
  // Built while only docs/a exists, so the later hits on docs/b and other/c can only come from
  // upkeep after the build.
  ASSERT_TRUE(db.build_bm25_index("body").ok());
  put(db, "docs/b", R"({"_collection":"docs","body":"hello"})");
  put(db, "other/c", R"({"_collection":"other","body":"hello there"})");
  EXPECT_EQ(ids_of(db.bm25_search("body", "hello", 10)),
            ids_of({{seahash("docs/a"), 0}, {seahash("docs/b"), 0}, {seahash("other/c"), 0}}));
  // Re-put without the field, or with a number there: the node is no
  // document any longer.
  put(db, "docs/a", R"({"_collection":"docs","title":"x"})");
  put(db, "docs/b", R"({"_collection":"docs","body":7})");
  EXPECT_EQ(ids_of(db.bm25_search("body", "hello", 10)), std::vector<NodeId>{seahash("other/c")});
  db.remove("other/c");
  // The last document is gone, so the index must answer from an empty set. The next line queries a
  // field that never had a BM25 index, which also gives no hits.
  EXPECT_TRUE(db.bm25_search("body", "hello", 10).empty());
  EXPECT_TRUE(db.bm25_search("title", "hello", 10).empty());
}

TEST(TextUpkeep, GinCoversEveryCollection) {
  Database db;
  put(db, "docs/a", R"({"_collection":"docs","title":"abcdef"})");
  ASSERT_TRUE(db.build_gin_index("title").ok());
  put(db, "other/b", R"({"_collection":"other","title":"xxabcxx"})");
  // A node without any _collection must be covered as well.
  put(db, "loose", R"({"title":"zabcz"})");
  auto candidates = db.gin_index("title")->like_candidates("%abc%");
  // The result has to be tested before it is dereferenced, and it is sorted because candidate
  // order is not part of what is checked.
  ASSERT_TRUE(candidates);
  std::sort(candidates->begin(), candidates->end());
  std::vector<NodeId> want = {seahash("docs/a"), seahash("other/b"), seahash("loose")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*candidates, want);
  // A re-put node is found by its new value only.
  put(db, "docs/a", R"({"_collection":"docs","title":"qqq"})");
  // Only the old title of docs/a held both "abc" and "bcd"; "xxabcxx" and "zabcz" hold just "abc".
  // A single candidate here would mean the old trigrams still answer.
  EXPECT_EQ(db.gin_index("title")->like_candidates("%abcd%")->size(), 0u);
  EXPECT_EQ(db.gin_index("title")->like_candidates("%qqq%")->size(), 1u);
}

TEST(TextUpkeep, SignaturesFollowEveryNode) {
  Database db;
  put(db, "docs/a", R"({"_collection":"docs","title":"abcdef","meta":{"tag":"xyz"}})");
  put(db, "docs/b", R"({"_collection":"docs","title":"ghijkl"})");
  // No field is named: the build finds string fields itself, nested ones under a dotted path such
  // as meta.tag.
  db.build_gist_index();
  ASSERT_NE(db.gist_index("meta.tag"), nullptr);
  put(db, "docs/a", R"({"_collection":"docs","title":"mnopqr"})");
  db.remove("docs/b");
  put(db, "other/c", R"({"_collection":"other","title":"stuvwx"})");
  const auto& sigs = db.gist_index("title")->signatures;
  // docs/a and other/c remain, since docs/b was removed.
  EXPECT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs.at(seahash("docs/a")), text_signature("mnopqr"));
  EXPECT_EQ(sigs.at(seahash("other/c")), text_signature("stuvwx"));
  // The re-put of docs/a dropped the only meta.tag. The index for that path stays, with no
  // signatures in it.
  EXPECT_TRUE(db.gist_index("meta.tag")->signatures.empty());
  // "stuvwx" contains "tuv", so its signature must cover the pattern's; otherwise a scan by
  // signature would miss a real match.
  EXPECT_TRUE(signature_covers(sigs.at(seahash("other/c")), pattern_signature("%tuv%")));
}

TEST(TextUpkeep, SearchIndexFollowsItsCollection) {
  Database db;
  for (const char* w : {"sitten", "kittens", "kiten"})
    put(db, std::string("words/") + w, std::string(R"({"_collection":"words","w":")") + w + "\"}");
  ASSERT_TRUE(db.declare_search_index("words", {"w"}).ok());
  // Asks the database for the index on each call rather than keeping a pointer, so every count
  // reflects the writes made just before it.
  auto found = [&](const char* q) {
    return search_candidates(*db.search_index("words"), q, std::nullopt).size();
  };
  // All three words are one edit from "kitten": sitten by a substitution, kittens by an extra
  // letter, kiten by a missing one.
  EXPECT_EQ(found("kitten"), 3u);
  put(db, "words/kitten", R"({"_collection":"words","w":"kitten"})");
  // Once the exact word is indexed, it alone is returned and the near words drop out. Removing it
  // below brings the three back.
  EXPECT_EQ(found("kitten"), 1u);
  db.remove("words/kitten");
  EXPECT_EQ(found("kitten"), 3u);
  // A second declaration is the one searched.
  put(db, "words/x", R"({"_collection":"words","w":"zzz","alt":"kitten"})");
  ASSERT_TRUE(db.declare_search_index("words", {"alt"}).ok());
  // Only words/x has an alt field. The old field w would still give the three near words.
  EXPECT_EQ(found("kitten"), 1u);
  // Removing every member leaves an empty index, not the old one.
  for (const char* slug : {"words/sitten", "words/kittens", "words/kiten", "words/x"}) db.remove(slug);
  ASSERT_NE(db.search_index("words"), nullptr);
  EXPECT_EQ(db.search_index("words")->record_count, 0u);
}

TEST(TextUpkeep, ManyPutsRebuildOnce) {
  Database db;
  put(db, "docs/0", R"({"_collection":"docs","body":"seed text","title":"seed"})");
  ASSERT_TRUE(db.build_bm25_index("body").ok());
  ASSERT_TRUE(db.build_gin_index("title").ok());
  ASSERT_TRUE(db.declare_search_index("docs", {"title", "body"}).ok());
  // Taken after the three explicit builds, so the later differences count only rebuilds caused by
  // the puts.
  uint64_t before = db.text_indexes().TEST_builds;
  for (int i = 1; i <= 1000; ++i)
    put(db, "docs/" + std::to_string(i),
        R"({"_collection":"docs","body":"word)" + std::to_string(i) + R"( common","title":"t)" +
            std::to_string(i) + "\"}");
  EXPECT_EQ(db.text_indexes().TEST_builds, before);  // nothing rebuilt yet
  // The limit of 2000 lies above the 1000 matches, so nothing is cut off; docs/0 holds "seed text"
  // and does not match.
  EXPECT_EQ(db.bm25_search("body", "common", 2000).size(), 1000u);
  EXPECT_EQ(search_candidates(*db.search_index("docs"), "word77", std::nullopt).size(), 1u);
  // t99 itself and t990 to t999 make 11.
  EXPECT_EQ(db.gin_index("title")->like_candidates("%t99%")->size(), 11u);
  // One rebuild each for BM25 and search; new nodes were appended to the
  // trigram index.
  EXPECT_EQ(db.text_indexes().TEST_builds, before + 2);
}

// The candidates whose current body matches the pattern.
std::vector<NodeId> confirmed(const Database& db, const std::vector<NodeId>& candidates,
                              const char* pattern) {
  // An index may offer candidates that don't match, and a maintained one may offer others than a
  // fresh one. Checking each against its stored value leaves only what both must agree on.
  std::vector<NodeId> out;
  for (NodeId id : candidates) {
    auto v = db.read_node_value(id);
    if (!v || !v->is_object()) continue;
    auto it = v->as_object().find("body");
    if (it != v->as_object().end() && it->second.is_string() && like_match(it->second.as_string(), pattern))
      out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<NodeId> sorted(std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Random writes: the maintained indexes answer as freshly built ones do.
TEST(TextUpkeep, MaintainedIndexesMatchFreshBuilds) {
  // The fixed seed repeats the same sequence of writes on every run.
  std::mt19937 rng(3);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "kitten", "sitting", "abc", "abcd"};
  Database db;
  ASSERT_TRUE(db.build_bm25_index("body").ok());
  ASSERT_TRUE(db.build_gin_index("body").ok());
  ASSERT_TRUE(db.declare_search_index("c0", {"body"}).ok());
  for (int step = 0; step < 400; ++step) {
    // Forty slugs over 400 steps make re-puts and removals of existing nodes frequent.
    std::string slug = "n" + std::to_string(rng() % 40);
    if (rng() % 5 == 0) {
      db.remove(slug);
      continue;
    }
    std::string body = std::string(words[rng() % 8]) + " " + words[rng() % 8];
    // About one put in four stores a number, which must take the node out of the text indexes.
    std::string value = rng() % 4 == 0 ? "12" : "\"" + body + "\"";
    // A re-put can move a node between c0 and c1, so the c0 search index has to lose members as
    // well as gain them.
    put(db, slug, R"({"_collection":"c)" + std::to_string(rng() % 2) + R"(","body":)" + value + "}");
    if (step % 50 != 49) continue;
    for (const char* q : {"alpha", "kitten", "abc"}) {
      // The maintained answers must be read before the builds below, which replace the indexes;
      // afterwards both sides would come from the fresh ones.
      auto bm25 = ids_of(db.bm25_search("body", q, 1000));
      auto gin = confirmed(db, *db.gin_index("body")->like_candidates(q), q);
      auto search = sorted(search_candidates(*db.search_index("c0"), q, std::nullopt));
      ASSERT_TRUE(db.build_bm25_index("body").ok());
      ASSERT_TRUE(db.build_gin_index("body").ok());
      ASSERT_TRUE(db.declare_search_index("c0", {"body"}).ok());
      EXPECT_EQ(bm25, ids_of(db.bm25_search("body", q, 1000))) << q;
      EXPECT_EQ(gin, confirmed(db, *db.gin_index("body")->like_candidates(q), q)) << q;
      EXPECT_EQ(search, sorted(search_candidates(*db.search_index("c0"), q, std::nullopt))) << q;
    }
  }
}

TEST(TextIndexFiles, EmptyDatabaseAndRoundTrips) {
  Database empty;
  // The explicit length keeps the four zero bytes, at which a plain C string would end.
  EXPECT_EQ(*empty.gin_file_bytes(), std::string("QDGIN001\0\0\0\0", 12));
  EXPECT_EQ(*empty.search_file_bytes(), std::string("QDSRCH01\0\0\0\0", 12));
  // The call succeeds but holds no value: without a BM25 index there is no file to write.
  EXPECT_FALSE(empty.bm25_file_bytes()->has_value());

  Database db;
  put(db, "docs/a", R"({"_collection":"docs","title":"kitten","body":"grey cat"})");
  ASSERT_TRUE(db.build_gin_index("title").ok());
  ASSERT_TRUE(db.build_bm25_index("body").ok());
  ASSERT_TRUE(db.declare_search_index("docs", {"title"}).ok());
  // Put after the builds, so the bytes taken next must already include docs/b.
  put(db, "docs/b", R"({"_collection":"docs","title":"kittens","body":"black cat"})");
  std::string gin = *db.gin_file_bytes();
  std::string search = *db.search_file_bytes();
  EXPECT_EQ(db.bm25_file_bytes()->value().substr(0, 8), "QDBM2501");

  // A database with the same nodes loads them and answers alike.
  Database other;
  // Node ids are hashes of slugs, so the same slugs give the ids that the files refer to.
  put(other, "docs/a", R"({"_collection":"docs","title":"kitten","body":"grey cat"})");
  put(other, "docs/b", R"({"_collection":"docs","title":"kittens","body":"black cat"})");
  EXPECT_FALSE(other.load_gin_file_bytes(gin, {"title", "body"}));  // body has no index there
  // Eleven bytes is one short of even an empty index file.
  EXPECT_FALSE(other.load_gin_file_bytes(gin.substr(0, 11), {"title"}));
  ASSERT_TRUE(other.load_gin_file_bytes(gin, {"title"}));
  EXPECT_EQ(other.gin_index("title")->like_candidates("%itten%")->size(), 2u);
  // Without a declaration nothing is installed; with another field list the
  // file is refused.
  EXPECT_TRUE(other.load_search_file_bytes(search));
  EXPECT_EQ(other.search_index("docs"), nullptr);
  // Sets the field list directly, without declare_search_index, so that loading the file is what
  // supplies the index.
  other.text_indexes().search_declarations["docs"] = {{"body"}};
  EXPECT_FALSE(other.load_search_file_bytes(search));
  other.text_indexes().search_declarations["docs"] = {{"title"}};
  ASSERT_TRUE(other.load_search_file_bytes(search));
  // The exact "kitten" excludes "kittens", as in the database that wrote the file.
  EXPECT_EQ(search_candidates(*other.search_index("docs"), "kitten", std::nullopt).size(), 1u);
}

}  // namespace
