// The edge overlay of a paged handle: merged adjacency lists (the files'
// entries first, with the paged bit on their meta ids, then memory's), the
// take-over of one (source, type) pair and the skipping of its entries in
// both directions, the edge count over both layers, and the refusals of a
// take-over. Each paged answer is checked against a full open of the same
// directory where one exists, and the files must stay mapped throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/session.h"
#include "temp_dir.h"
#include "lib/test_hooks.h"
#include "test_support.h"

using namespace quendal;
using quendal::test_support::TempDir;

namespace {

const uint64_t kKnows = seahash("knows");
const uint64_t kRated = seahash("rated");

NodeId id(const char* slug) { return seahash(slug); }

void fill(Database& db) {
  for (const char* s : {"a", "b", "c", "d"}) ASSERT_TRUE(db.put(s, "{}").ok());
  ASSERT_TRUE(db.link("a", "b", "knows").ok());
  ASSERT_TRUE(db.link("a", "b", "knows").ok());
  ASSERT_TRUE(db.link("a", "c", "knows").ok());
  ASSERT_TRUE(db.link_meta("a", "c", "rated", R"({"_key":"k","w":2})").ok());
  ASSERT_TRUE(db.link_meta("c", "b", "rated", R"({"tag":"x"})").ok());
}

// A compacted directory holding fill's graph, and nothing in its log.
void make_compacted(const TempDir& dir) {
  auto db = session::open_directory(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  fill(**db);
  ASSERT_TRUE((*db)->compact().ok());
}

std::unique_ptr<Database> open_paged(const TempDir& dir) {
  auto db = session::open_paged(dir.path());
  EXPECT_TRUE(db.ok()) << db.error().message;
  EXPECT_NE((*db)->deferred_topology(), nullptr);
  return std::move(*db);
}

// (peer, type, attributes) of a list, in list order.
using Shape = std::vector<std::tuple<NodeId, uint64_t, std::string>>;
Shape shape(const Database& db, const AdjView& list) {
  Shape out;
  if (!list) return out;
  for (const AdjEntry& e : *list) {
    std::optional<json::Object> attrs = db.edge_attributes(e);
    out.emplace_back(e.peer, e.type_hash, attrs ? json::to_string(json::Value(*attrs)) : "-");
  }
  return out;
}

Shape sorted(Shape s) {
  std::sort(s.begin(), s.end());
  return s;
}

class EdgeOverlay : public ::testing::Test {
 protected:
  void SetUp() override { make_compacted(dir_); }
  TempDir dir_;
};

TEST_F(EdgeOverlay, MergedListsPutTheFilesFirstWithThePagedBit) {
  auto db = open_paged(dir_);
  ASSERT_TRUE(db->link("a", "d", "knows").ok());
  AdjView out = db->out_edges(id("a"));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out.merged());
  ASSERT_EQ(out->size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(is_memory_meta((*out)[i].meta_id)) << i;
  EXPECT_EQ((*out)[4], (AdjEntry{id("d"), kKnows, NO_META}));
  // The attributed file entry reads its text; plain ones keep NO_META.
  auto rated = std::find_if(out->begin(), out->end(), [](const AdjEntry& e) { return e.type_hash == kRated; });
  ASSERT_NE(rated, out->end());
  EXPECT_NE(rated->meta_id, NO_META);
  EXPECT_EQ(json::to_string(json::Value(*db->edge_attributes(*rated))), R"({"_key":"k","w":2})");
  // A node the files hold without edges, and one they do not hold.
  EXPECT_FALSE(db->out_edges(id("d")));
  EXPECT_FALSE(db->out_edges(id("zz")));
  ASSERT_TRUE(db->in_edges(id("d")));
  EXPECT_FALSE(db->in_edges(id("d")).merged());
  EXPECT_EQ(db->edge_type_between(id("c"), id("b"), 0)->first, "rated");
  EXPECT_NE(db->deferred_topology(), nullptr);
  // A load lists the files' edges first and memory's after them, as the
  // merged view did.
  const Shape before = shape(*db, db->out_edges(id("a")));
  ASSERT_TRUE(db->load_deferred_topology().ok());
  EXPECT_EQ(db->deferred_topology(), nullptr);
  EXPECT_EQ(shape(*db, db->out_edges(id("a"))), before);
}

TEST_F(EdgeOverlay, ATakenPairIsSkippedInBothDirectionsAndMatchesAFullOpen) {
  auto db = open_paged(dir_);
  EXPECT_EQ(db->edge_count(), 5u);
  ASSERT_TRUE(db->take_topology_edges(id("a"), kKnows).ok());
  EXPECT_TRUE(db->topology_edges_taken(id("a"), kKnows));
  EXPECT_FALSE(db->topology_edges_taken(id("a"), kRated));
  EXPECT_EQ(db->edge_count(), 5u);
  // b's incoming: the two copies of a -> b from memory, c -> b from the
  // files; nothing twice.
  Shape in_b = shape(*db, db->in_edges(id("b")));
  EXPECT_EQ(std::count_if(in_b.begin(), in_b.end(), [](auto& t) { return std::get<0>(t) == id("a"); }), 2);
  ASSERT_TRUE(db->unlink("a", "b", "knows").ok());
  EXPECT_EQ(db->edge_count(), 3u);
  EXPECT_EQ(db->out_edges(id("a"))->size(), 2u);
  // Taking a pair again, or one the files do not hold, changes nothing.
  ASSERT_TRUE(db->take_topology_edges(id("a"), kKnows).ok());
  ASSERT_TRUE(db->take_topology_edges(id("zz"), kKnows).ok());
  EXPECT_EQ(db->edge_count(), 3u);

  // The same writes on a full open of a copy.
  TempDir copy;
  std::filesystem::copy(dir_.path(), copy.path());
  auto full = session::open_directory(copy.path());
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE((*full)->unlink("a", "b", "knows").ok());
  for (const char* s : {"a", "b", "c", "d"}) {
    EXPECT_EQ(sorted(shape(*db, db->out_edges(id(s)))), sorted(shape(**full, (*full)->out_edges(id(s))))) << s;
    EXPECT_EQ(sorted(shape(*db, db->in_edges(id(s)))), sorted(shape(**full, (*full)->in_edges(id(s))))) << s;
  }
  EXPECT_NE(db->deferred_topology(), nullptr);

  // A load keeps the files' entries first and leaves the taken pair out.
  ASSERT_TRUE(db->load_deferred_topology().ok());
  EXPECT_EQ(db->edge_count(), 3u);
  for (const char* s : {"a", "b", "c", "d"})
    EXPECT_EQ(sorted(shape(*db, db->in_edges(id(s)))), sorted(shape(**full, (*full)->in_edges(id(s))))) << s;
}

TEST_F(EdgeOverlay, TakingANodesPairsCoversBothDirections) {
  auto db = open_paged(dir_);
  ASSERT_TRUE(db->take_topology_edges_of(id("c")).ok());
  EXPECT_TRUE(db->topology_edges_taken(id("c"), kRated));  // c -> b
  EXPECT_TRUE(db->topology_edges_taken(id("a"), kKnows));  // a -> c
  EXPECT_TRUE(db->topology_edges_taken(id("a"), kRated));  // a -> c
  EXPECT_EQ(db->edge_count(), 5u);
  // Every entry is now memory's, once.
  AdjView out = db->out_edges(id("a"));
  EXPECT_FALSE(out.merged());
  EXPECT_EQ(out->size(), 4u);
  // The copied `_key` identity is the edge's: link_meta updates it.
  ASSERT_TRUE(db->link_meta("a", "c", "rated", R"({"_key":"k","w":7})").ok());
  EXPECT_EQ(db->edge_count(), 5u);
}

struct RefusalCase {
  const char* name;
  bool remove_edgemeta;
  uint64_t meta_id_limit;
  const char* message;
};

class TakeOverRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TakeOverRefusal, RefusesTheWriteAndChangesNothing) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  make_compacted(dir);
  if (c.remove_edgemeta) {
    // As a directory written before checkpoint.sums, which would refuse
    // the open at once.
    std::filesystem::remove(dir.file("edgemeta.bin"));
    test_support::make_unrecorded(dir.path());
  }
  auto db = open_paged(dir);
  TestHooks::edges(*db).meta_id_limit = c.meta_id_limit;
  Result<uint64_t> n = db->unlink_where("a", "c", "rated", "{}");
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().message.find(c.message), std::string::npos) << n.error().message;
  EXPECT_FALSE(db->topology_edges_taken(id("a"), kRated));
  EXPECT_EQ(db->out_edges(id("a"))->size(), 4u);
  EXPECT_EQ(db->edge_count(), 5u);
  // Plain pairs need no attribute text and no meta id.
  ASSERT_TRUE(db->unlink("a", "b", "knows").ok());
  EXPECT_EQ(db->out_edges(id("a"))->size(), 2u);
  EXPECT_EQ(db->edge_count(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeOverlay, TakeOverRefusal,
    ::testing::Values(RefusalCase{"edgemeta_missing", true, kMetaIdLimit, "topology: edgemeta.bin is damaged"},
                      RefusalCase{"no_meta_id_left", false, 0, "too many edges with attributes"}),
    [](const auto& info) { return std::string(info.param.name); });

// dict.bin with its last edge type name cut off: the entries of that type
// are out of range.
void drop_last_type(const TempDir& dir) {
  std::ifstream in(dir.file("dict.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                                     uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24; };
  auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
  size_t at = 16;
  for (uint32_t n = u32(at), i = (at += 4, 0); i < n; ++i) at += 2 + u16(at);
  const size_t types_at = at;
  const uint32_t types = u32(at);
  ASSERT_GE(types, 2u);
  at += 4;
  for (uint32_t i = 0; i + 1 < types; ++i) at += 2 + u16(at);
  bytes.resize(at);
  bytes[types_at] = char(types - 1);
  dir.write("dict.bin", bytes);
  // Written as by a build before checkpoint.sums, which would refuse it.
  test_support::make_unrecorded(dir.path());
}

TEST_F(EdgeOverlay, EntriesOfTypesOutOfRangeAreLeftOutAsAFullOpenLeavesThem) {
  drop_last_type(dir_);
  auto db = open_paged(dir_);
  TempDir copy;
  std::filesystem::copy(dir_.path(), copy.path());
  auto full = session::open_directory(copy.path());
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_LT(db->edge_count(), 5u);
  EXPECT_EQ(db->edge_count(), (*full)->edge_count());
  for (const char* s : {"a", "b", "c", "d"}) {
    EXPECT_EQ(sorted(shape(*db, db->out_edges(id(s)))), sorted(shape(**full, (*full)->out_edges(id(s))))) << s;
    EXPECT_EQ(sorted(shape(*db, db->in_edges(id(s)))), sorted(shape(**full, (*full)->in_edges(id(s))))) << s;
  }
}

}  // namespace
