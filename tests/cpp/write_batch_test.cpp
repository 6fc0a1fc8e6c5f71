// The binding's batch calls (put_many, link_many) inside and outside an
// open bulk scope: the flags and the batch clock come back as they were,
// a batch inside the scope leaves the sync to end_bulk, and a batch that
// fails midway leaves nothing switched on.
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "lib/session.h"
#include "lib/test_hooks.h"

using namespace quendal;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;
using Triple = std::array<std::string_view, 3>;

const std::vector<Pair> kGood = {{"p/a", R"({"n":1})"}, {"p/b", R"({"n":2})"}};
const std::vector<Pair> kBad = {{"p/c", R"({"n":3})"}, {"p/d", "{not json"}};
const std::vector<Triple> kLinks = {Triple{"p/a", "p/b", "E"}, Triple{"p/b", "p/a", "E"}};

// A link never fails on its input (an edge may name a node not stored), so
// link_many has no failing case.
enum class Call { PutMany, PutManyFailing, LinkMany };

Status run(Database& db, Call call) {
  switch (call) {
    case Call::PutMany: return session::put_many(db, kGood);
    case Call::PutManyFailing: return session::put_many(db, kBad);
    case Call::LinkMany: return session::link_many(db, kLinks);
  }
  return {};
}

class BatchFlags : public ::testing::TestWithParam<std::tuple<Call, bool>> {};

TEST_P(BatchFlags, FlagsAndClockComeBackAsTheyWere) {
  const auto [call, in_bulk_scope] = GetParam();
  Database db;
  ASSERT_TRUE(session::put_many(db, kGood).ok());
  if (in_bulk_scope) session::begin_bulk(db);
  const bool failing = call == Call::PutManyFailing;
  EXPECT_EQ(run(db, call).ok(), !failing);
  EXPECT_EQ(TestHooks::bulk(db), in_bulk_scope);
  EXPECT_FALSE(TestHooks::defer_upkeep(db));
  EXPECT_FALSE(TestHooks::hold_wal_frames(db));
  EXPECT_FALSE(TestHooks::batch_now_ms(db).has_value());
  if (in_bulk_scope) session::end_bulk(db);
  EXPECT_FALSE(TestHooks::bulk(db));
}

INSTANTIATE_TEST_SUITE_P(Calls, BatchFlags,
                         ::testing::Combine(::testing::Values(Call::PutMany, Call::PutManyFailing, Call::LinkMany),
                                            ::testing::Bool()));

// A batch syncs the log once by itself, and not at all inside a bulk scope,
// whose end syncs once for everything in it.
TEST(BatchFlags, BatchInsideBulkScopeLeavesTheSyncToItsEnd) {
  Database db;
  db.TEST_wal_syncs = 0;
  ASSERT_TRUE(session::put_many(db, kGood).ok());
  EXPECT_EQ(db.TEST_wal_syncs, 1u);

  db.TEST_wal_syncs = 0;
  session::begin_bulk(db);
  ASSERT_TRUE(session::put_many(db, kGood).ok());
  ASSERT_TRUE(session::link_many(db, kLinks).ok());
  EXPECT_EQ(db.TEST_wal_syncs, 0u);
  session::end_bulk(db);
  EXPECT_EQ(db.TEST_wal_syncs, 1u);
}

}  // namespace
