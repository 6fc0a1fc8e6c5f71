// The spatial steps of the pipeline: the five filters that test where a
// node's own geometry lies (StDWithin, StContainsPoint, StWithin,
// StContains, StIntersects) and the four that measure a named member
// (StDistance, StLength, StPerimeter, StArea). Each acts as the source when
// it is the first step of its pipeline and narrows the working list,
// keeping its order, otherwise.
//
// With a spatial grid the steps take their candidates from it; without one
// they test every node. Both ways keep exactly the same nodes: the grid
// only ever proposes a superset (see geo/spatial_grid.h), and every
// candidate gets the test of the scan, except where a summary decides it
// the same way without reading the payload. Only the order of a source's
// result differs: grid discovery order against node order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/pipeline.h"

namespace quendal::query {

// Whether a step is one of the nine spatial kinds.
bool is_spatial_step(const Step& step);
// Runs a spatial step over the pipeline's list.
// Requires: is_spatial_step(step).
void run_spatial_step(Pipeline& p, const Step& step);
// The scan's test of one node (its payload read and parsed), as NOT and OR
// decide a spatial step. False for other kinds.
bool spatial_node_test(const StoreView& db, uint64_t id, const Step& step);
// The same test on a node's whole payload, already parsed.
bool spatial_payload_test(const json::Value& payload, const Step& step);

// For a spatial step right after a collection source, with a grid: the
// members among the grid's candidates for the step (a superset of the
// members it keeps), so that the source need not list every member; the
// step still runs over them. None without a grid, or for a step that tests
// every node.
std::optional<std::vector<uint64_t>> spatial_source_candidates(const StoreView& db, uint64_t collection_hash,
                                                               const Step& step);

// An elapsed time in the largest of s, ms, µs and ns that is at least 1,
// with the rest as a decimal fraction without trailing zeros: "1.5ms",
// "830ns", "0ns".
std::string format_duration(uint64_t nanoseconds);

}  // namespace quendal::query
