// MATCH rows read through their node: filter functions and score orders
// over a small graph, against the plain SELECT form over the same nodes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/session.h"

namespace quendal {
namespace {

class MatchScores : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session::put(db, "hub/h", R"({"_collection":"hub"})").ok());
    add("docs/a", R"({"_collection":"docs","body":"hello world"})", {1.0f, 0.0f});
    add("docs/b", R"({"_collection":"docs","body":"hello hello","geometry":{"type":"Point","coordinates":[1,2]}})",
        {0.0f, 1.0f});
    // Filed under a slug its `_key` does not match.
    add("docs/c", R"({"_collection":"docs","_key":"own","body":"hello hello hello"})", {0.6f, 0.8f});
    add("docs/d", R"({"_collection":"docs","body":"bye"})", {});
    ASSERT_TRUE(session::execute(db, "CREATE INDEX ON docs USING bm25 (body)").ok());
  }

  void add(const std::string& slug, const std::string& doc, std::vector<float> v) {
    ASSERT_TRUE(session::put(db, slug, doc).ok());
    if (!v.empty()) {
      ASSERT_TRUE(session::put_vector(db, slug, "emb", std::move(v)).ok());
    }
    ASSERT_TRUE(session::link(db, "hub/h", slug, "HAS").ok());
  }

  // The member `name` of each row.
  std::vector<std::string> column(const std::string& sql, const std::string& name) {
    auto rows = session::query(db, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().message);
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (const query::HitRecord& r : *rows) {
      std::optional<json::Value> row = r.payload;
      if (!row && r.text) row = json::parse(*r.text).value();
      const json::Value* v = row ? row->find(name) : nullptr;
      out.push_back(v ? json::to_string(*v) : "-");
    }
    return out;
  }

  Database db;
};

TEST_F(MatchScores, ScoreOrdersMatchTheSelectForm) {
  for (const char* order : {"BM25(body, 'hello') DESC", "VECTOR_L2(emb, [1, 0]) ASC", "VECTOR_COSINE(emb, [0, 1]) DESC",
                            "BM25(body, 'hello') * 0.5 - VECTOR_DOT(emb, [1, 0]) ASC"}) {
    std::string o = order;
    std::vector<std::string> select = column("SELECT _key FROM docs ORDER BY " + o, "_key");
    EXPECT_EQ(column("SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b:docs) ORDER BY " + o, "k"), select) << o;
  }
  EXPECT_EQ(column("SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b:docs) ORDER BY BM25(body, 'hello') DESC", "k"),
            (std::vector<std::string>{R"("own")", R"("b")", R"("a")", R"("d")"}));
}

TEST_F(MatchScores, FiltersKeepTheScoredNodesGroupedOrNot) {
  EXPECT_EQ(column("SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b:docs) WHERE BM25(b.body, 'hello') > 0", "k"),
            (std::vector<std::string>{R"("a")", R"("b")", R"("own")"}));
  EXPECT_EQ(column("SELECT COUNT(*) AS n FROM MATCH (h:hub)-[:HAS]->(b:docs) WHERE BM25(b.body, 'hello') > 0", "n"),
            std::vector<std::string>{"3"});
  // Without a label the rows stand for no node: nothing scores.
  EXPECT_EQ(column("SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b) WHERE BM25(b.body, 'hello') > 0", "k"),
            std::vector<std::string>{});
}

TEST_F(MatchScores, NanScoresGoLast) {
  // Without a geometry ST_DISTANCE is the largest float, and ten times it
  // minus itself is NaN; the one located node scores 0 and comes first.
  const std::string nan = "ST_DISTANCE(b.geometry, POINT(0 0)) * 10 - ST_DISTANCE(b.geometry, POINT(0 0)) * 10";
  for (const char* dir : {" ASC", " DESC"})
    EXPECT_EQ(column("SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b:docs) ORDER BY " + nan + dir, "k"),
              (std::vector<std::string>{R"("b")", R"("a")", R"("own")", R"("d")"}));
}

}  // namespace
}  // namespace quendal
