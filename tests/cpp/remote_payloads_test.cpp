// A database whose payloads are served by the remote store: the nodes are
// put in memory first, then the store is swapped for a remote one over a
// block cache whose object is the same bytes, and the handle is made
// read-only as the remote open makes it. What reaches the caller when
// a block cannot be fetched (an error, never an absent document or a
// dropped row), the refused writes, and the poisoned store.
#include <gtest/gtest.h>

#include <new>

#include "engine/remote/block_cache.h"
#include "lib/session.h"
#include "test_support.h"
#include "lib/test_hooks.h"

namespace quendal {
namespace {

struct RemoteDb {
  Database db;
  std::string object;
  bool failing = false;
  bool throwing = false;
  int requests = 0;

  RemoteDb() {
    for (int i = 0; i < 40; ++i) {
      std::string pad(3000, 'a' + i % 26);
      test_support::put(db, "docs/" + std::to_string(i),
                        R"({"_collection": "docs", "n": )" + std::to_string(i) + R"(, "pad": ")" + pad + "\"}");
    }
    const MemoryPayloads* memory = db.view().payloads().memory();
    EXPECT_TRUE(memory && memory->read(0, memory->size(), object));
    auto cache = std::make_unique<remote::BlockCache>(
        [this](uint64_t start, uint64_t end) -> Result<std::string> {
          ++requests;
          if (throwing) throw std::bad_alloc();
          if (failing) return make_error("fetching payloads.bin: HTTP 500 InternalError");
          return object.substr(start, end - start);
        },
        object.size(), 0);
    // Records read their slugs in the memory store's texts, which the swap
    // takes away: the slugs move to the node map's arena first.
    for (int i = 0; i < 40; ++i) {
      const std::string slug = "docs/" + std::to_string(i);
      NodeData* n = TestHooks::nodes(db).find(seahash(slug));
      TestHooks::nodes(db).place(*n, slug, {n->payload_offset, n->payload_len}, {}, nullptr);
    }
    TestHooks::payloads(db) = PayloadStore::remote(std::move(cache));
    TestHooks::read_only(db) = 1;
  }
};

TEST(RemotePayloads, ReadsComeThroughTheCache) {
  RemoteDb r;
  Result<std::optional<std::string>> text = session::get(r.db, "docs/7");
  ASSERT_TRUE(text.ok()) << text.error().message;
  ASSERT_TRUE(text->has_value());
  EXPECT_NE((*text)->find("\"n\": 7,"), std::string::npos);
  Result<session::Rows> rows = session::query(r.db, "SELECT * FROM docs WHERE n >= 30");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->size(), 10u);
  EXPECT_GT(r.requests, 1);
  EXPECT_LE(r.requests, static_cast<int>(r.object.size() / remote::BlockCache::kBlockSize + 1));
}

TEST(RemotePayloads, FailedFetchFailsTheCallInsteadOfDroppingTheDocument) {
  RemoteDb r;
  r.failing = true;
  const std::string expected = "fetching payloads.bin: HTTP 500 InternalError";
  Result<std::optional<std::string>> text = session::get(r.db, "docs/3");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, expected);
  for (const char* sql : {"SELECT * FROM docs WHERE n >= 30", "SELECT * FROM docs ORDER BY n LIMIT 3",
                          "SELECT COUNT(*) FROM docs WHERE pad LIKE '%b%'"}) {
    Result<session::Rows> rows = session::query(r.db, sql);
    ASSERT_FALSE(rows.ok()) << sql;
    EXPECT_EQ(rows.error().message, expected) << sql;
  }
  // The failure belongs to the call that met it: the store answers again.
  r.failing = false;
  EXPECT_TRUE(session::get(r.db, "docs/3").ok());
  Result<session::Rows> rows = session::query(r.db, "SELECT * FROM docs WHERE n >= 30");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 10u);
}

TEST(RemotePayloads, AnIndexBuiltPastAFailedFetchIsBuiltAgain) {
  RemoteDb r;
  r.failing = true;
  ASSERT_TRUE(r.db.build_gin_index("pad").ok());
  ASSERT_TRUE(r.db.build_bm25_index("pad").ok());
  r.failing = false;
  Result<session::Rows> rows = session::query(r.db, "SELECT * FROM docs WHERE pad LIKE '%bbb%'");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->size(), 2u);  // docs/1 and docs/27
  EXPECT_EQ(r.db.bm25_search("pad", std::string(3000, 'c'), 10).size(), 2u);
}

TEST(RemotePayloads, EveryWriteIsRefusedBeforeAnythingChanges) {
  RemoteDb r;
  const std::string refusal = kRemoteWriteRefusal;
  std::vector<std::pair<const char*, Status>> calls;
  std::pair<std::string_view, std::string_view> pair{"docs/new", "{}"};
  calls.emplace_back("put_many", session::put_many(r.db, std::span(&pair, 1)));
  calls.emplace_back("remove", session::remove(r.db, "docs/1"));
  calls.emplace_back("link", session::link(r.db, "docs/1", "docs/2", "e"));
  calls.emplace_back("link_meta", session::link_meta(r.db, "docs/1", "docs/2", "e", "{}"));
  std::array<std::string_view, 3> triple{"docs/1", "docs/2", "e"};
  calls.emplace_back("link_many", session::link_many(r.db, std::span(&triple, 1)));
  calls.emplace_back("unlink", session::unlink(r.db, "docs/1", "docs/2", "e"));
  auto where = session::unlink_where(r.db, "docs/1", "docs/2", "e", "{}");
  calls.emplace_back("unlink_where", where.ok() ? Status() : std::move(where).error());
  auto update = session::update_edge(r.db, "docs/1", "docs/2", "e", "{}", "{}");
  calls.emplace_back("update_edge", update.ok() ? Status() : std::move(update).error());
  calls.emplace_back("put_vector", session::put_vector(r.db, "docs/1", "v", {1.0f}));
  // Statements meet the read-only handle's refusal, with the remote text.
  for (const char* sql : {"INSERT INTO docs (_key, n) VALUES ('x', 1)", "DELETE FROM docs WHERE n = 1",
                          "CREATE INDEX ON docs USING btree (n)", "COMPACT"}) {
    Result<uint64_t> rows = session::execute(r.db, sql);
    calls.emplace_back(sql, rows.ok() ? Status() : std::move(rows).error());
  }
  for (const char* sql : {"BEGIN", "ROLLBACK", "SET WAL_SYNC = FULL"})
    EXPECT_TRUE(session::execute(r.db, sql).ok()) << sql;
  EXPECT_TRUE(session::compact(r.db).ok());
  for (const auto& [name, status] : calls) {
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().message, refusal) << name;
  }
  Result<NodeId> put = session::put(r.db, "docs/new", "{}");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message, refusal);
  EXPECT_EQ(session::node_count(r.db), 40u);
  EXPECT_EQ(session::edge_count(r.db), 0u);
  EXPECT_FALSE(session::get_vector(r.db, "docs/1", "v"));
  EXPECT_EQ(r.requests, 0);
}

TEST(RemotePayloads, AFailureWhileHoldingTheStorePoisonsIt) {
  RemoteDb r;
  r.throwing = true;
  EXPECT_THROW((void)session::get(r.db, "docs/3"), std::bad_alloc);
  r.throwing = false;
  Result<std::optional<std::string>> text = session::get(r.db, "docs/3");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "fetching payloads.bin: the payload store failed in an earlier call");
}

TEST(RemotePayloads, AppendIsFatal) {
  RemoteDb r;
  EXPECT_THROW(TestHooks::payloads(r.db).append("{}"), FatalError);
}

}  // namespace
}  // namespace quendal
