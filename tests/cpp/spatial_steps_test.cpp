// Spatial steps through the pipeline, with and without a grid, the
// k-nearest shortcut and the diagnostic durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "common/hash.h"
#include "geo/spatial_grid.h"
#include "lib/database.h"
#include "query/exec/pipeline.h"
#include "query/exec/spatial_steps.h"
#include "storage/payload_store.h"

using namespace quendal;
using namespace quendal::query;

namespace {

using Plan = std::vector<Step>;

// Stores a handful of geometries in a database and runs query plans over them, first by scanning
// and then with a spatial grid, expecting the same ids from both. The grid exists once it has been
// rebuilt explicitly; later puts and removes must keep it current without another rebuild. Results
// are ids, which the tests match against the hash of a slug. Besides ids, the tests watch side
// effects that tell which path ran: the count of payload reads, the debug line on stderr and the
// bytes of the grid's file image.
void put(Database& db, const std::string& slug, const std::string& geometry) {
  ASSERT_TRUE(db.put(slug, R"({"_collection":"g","geometry":)" + geometry + "}").ok());
}

// A failed plan is recorded as a test failure and turned into an empty list, so the caller's
// comparison still runs. A fatal assertion is not possible here because the function returns a
// value.
std::vector<uint64_t> run(const Database& db, const Plan& plan) {
  Result<std::vector<uint64_t>> r = run_steps(db, plan);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::vector<uint64_t>{};
}

// Used where a scan and a grid may deliver the same ids in a different order.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FormatDuration, LargestUnitWithDecimalRest) {
  // The unit is the largest one that fits at least once, and trailing zeros of the rest are
  // dropped: 1500000 ns is 1.5ms, while 1234567 ns keeps all six decimals as 1.234567ms.
  struct Case {
    uint64_t ns;
    const char* text;
  } cases[] = {{0, "0ns"}, {830, "830ns"}, {1500000, "1.5ms"}, {1234567, "1.234567ms"}, {2000000000, "2s"},
               {1000, "1\u00b5s"}, {1000000001, "1.000000001s"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.ns), c.text);
}

class SpatialPipeline : public ::testing::Test {
 protected:
  // Every node is in collection g. Four have a geometry; g/bare has none and must stay out of
  // spatial results.
  void SetUp() override {
    put(db, "g/sq", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1],[0,0]]]})");
    put(db, "g/far", R"({"type":"Polygon","coordinates":[[[5,5],[6,5],[6,6],[5,6],[5,5]]]})");
    put(db, "g/p", R"({"type":"Point","coordinates":[0.5,0.5]})");
    put(db, "g/line", R"({"type":"LineString","coordinates":[[0.2,0.2],[3,3]]})");
    ASSERT_TRUE(db.put("g/bare", R"({"_collection":"g"})").ok());
  }
  Database db;
};

TEST_F(SpatialPipeline, SourcesAndFiltersAgreeWithAndWithoutGrid) {
  const Step kinds[] = {
      Step::StContainsPoint{0.5, 0.5},
      Step::StDWithin{0.5, 0.5, 1000},
      Step::StWithin{{{-1, -1}, {-1, 2}, {2, 2}, {2, -1}}},
      Step::StContains{{{0.2, 0.2}, {0.3, 0.3}}},
      Step::StIntersects{{{2, 2}, {2, 2.5}, {2.5, 2.5}}},
      Step::StDistance{"geometry", 0.5, 0.5, 1},
  };
  // Results taken before a grid exists; they are the reference for the second loop.
  std::vector<std::vector<uint64_t>> scans;
  for (const Step& s : kinds) {
    scans.push_back(sorted(run(db, {s})));
    // The same step placed after a source acts as a filter. The collection holds all the nodes, so
    // it must not change the result.
    EXPECT_EQ(sorted(run(db, {Step::Collection{seahash("g")}, s})), scans.back());
    EXPECT_FALSE(scans.back().empty()) << step_name(s.index());
  }
  db.rebuild_spatial_grid();
  ASSERT_NE(db.grid(), nullptr);
  EXPECT_NE(db.grid()->rings(seahash("g/sq")), nullptr);
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(sorted(run(db, {kinds[i]})), scans[i]) << step_name(kinds[i].index());
    EXPECT_EQ(sorted(run(db, {Step::Collection{seahash("g")}, kinds[i]})), scans[i]);
  }
}

// The grid is built once, at the top. What follows checks that single changes reach it.
TEST_F(SpatialPipeline, SummariesFollowPutsAndRemoves) {
  db.rebuild_spatial_grid();
  EXPECT_EQ(db.spatial_items().size(), 4u);
  EXPECT_EQ(db.spatial_meta(seahash("g/bare")), nullptr);
  db.remove("g/p");
  EXPECT_EQ(db.spatial_meta(seahash("g/p")), nullptr);
  EXPECT_EQ(db.grid()->size(), 3u);
  // Writing to an existing slug replaces the polygon with a point, so its old rings must go as
  // well. With g/p removed too, nothing holds (0.5, 0.5) any more.
  put(db, "g/sq", R"({"type":"Point","coordinates":[9,9]})");
  EXPECT_TRUE(db.grid()->meta(seahash("g/sq"))->is_point());
  EXPECT_EQ(db.grid()->rings(seahash("g/sq")), nullptr);
  EXPECT_TRUE(run(db, {Step::StContainsPoint{0.5, 0.5}}).empty());
}

TEST_F(SpatialPipeline, GridFileImageOnlyWithAGrid) {
  EXPECT_FALSE(db.spatial_grid_file_image());
  Database empty;
  empty.rebuild_spatial_grid();
  EXPECT_EQ(empty.spatial_grid_file_image()->size(), 36u);
  db.rebuild_spatial_grid();
  std::optional<std::string> image = db.spatial_grid_file_image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->substr(0, 8), "QDGRID01");
  // Four located nodes, written once each.
  uint32_t nodes = 0;
  // Copied out because a pointer into the string at offset 20 need not be aligned for a 32-bit
  // read.
  std::memcpy(&nodes, image->data() + 20, 4);
  EXPECT_EQ(nodes, 4u);
}

TEST_F(SpatialPipeline, DebugLineOfTheContainmentSource) {
  db.rebuild_spatial_grid();
  setenv("QD_DEBUG", "", 1);
  // The capture must surround the run. The duration at the end of the line varies, so the pattern
  // accepts any text without spaces there.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(db, {Step::StContainsPoint{0.5, 0.5}}), std::vector<uint64_t>{seahash("g/sq")});
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QD_DEBUG");
  // The square, the point and the line have boxes holding the point.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[QD_DEBUG\] StContains STARTER n_in=0 grid_cands=3 out=1 \S+\n)")))
      << err;
}

TEST_F(SpatialPipeline, NearestShortcutOnlyForAscendingGeometryOverPoints) {
  Database points;
  // Points sit at latitude 0 and longitudes 0 to 1.9 in steps of 0.1.
  for (int i = 0; i < 20; ++i)
    put(points, "g/p" + std::to_string(i),
        R"({"type":"Point","coordinates":[)" + std::to_string(i * 0.1) + ",0]}");
  auto plan = [](bool ascending, const char* field, uint64_t k) {
    return Plan{Step::Collection{seahash("g")}, Step::SortByExpr{ScoreExpr::StDistance{field, 0, 0.55}, ascending},
                Step::Take{k}};
  };
  // Nearest to longitude 0.55 are 0.5 and 0.6, about 0.05 away, then 0.4 and 0.7, about 0.15 away.
  // The lists are compared unsorted, so the shortcut must also order these near ties as the sort
  // does.
  std::vector<uint64_t> want = run(points, plan(true, "geometry", 4));
  uint64_t reads = points.view().payloads().read_count();
  run(points, plan(true, "geometry", 4));
  // The counter is cumulative, so a run's cost is the difference around it.
  const uint64_t sort_reads = points.view().payloads().read_count() - reads;
  points.rebuild_spatial_grid();
  reads = points.view().payloads().read_count();
  EXPECT_EQ(run(points, plan(true, "geometry", 4)), want);
  // Only the 4 chosen members are read back; the sort reads all 20, in
  // one coalesced read.
  EXPECT_EQ(points.view().payloads().read_count() - reads, 4u);
  EXPECT_EQ(sort_reads, 1u);
  // Descending and other members run the sort.
  EXPECT_EQ(run(points, plan(false, "geometry", 2)).size(), 2u);
  // The farthest point is g/p19 at longitude 1.9, 1.35 away, against 0.55 for g/p0.
  EXPECT_EQ(run(points, plan(false, "geometry", 2))[0], seahash("g/p19"));
}

}  // namespace
