// MATCH shortest(a)-[p]->(b): the path with the fewest edges from one node
// to another along outgoing edges (of one type, when the pattern names
// one; within a maximum length, when it gives one).
//
// Among several shortest paths the answer is the one a plain breadth-first
// search finds first: nodes expanded in the order they were discovered,
// each node's predecessor the first expanded node with an edge to it, by
// its first such edge. The search here reaches the same path faster: a
// two-sided search (level by level, the smaller frontier first) finds the
// length and the nodes that lie on some shortest path; only those nodes
// are then ranked level by level from the start, since a node on a
// shortest path has all its in-neighbours one level closer to the start
// on a shortest path too. The maps are flat and keyed by node id, and
// nothing is reserved in proportion to the graph.
//
// A missing start or end node writes one notice line to standard error
// (the start checked first, the end only when the start exists).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/graph/match_expand.h"
#include "query/plan/match_query.h"
#include "query/rows/hit_record.h"
#include "storage/edge_store.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

// A path: its nodes from start to end, and for each step the entry of the
// source's outgoing list that the step follows.
struct FoundPath {
  std::vector<uint64_t> nodes;
  std::vector<AdjEntry> steps;
  size_t length() const { return nodes.empty() ? 0 : nodes.size() - 1; }
};

struct PathSearch {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t type_hash = 0;  // 0: every type
  std::optional<uint32_t> max_hops;
};

// The length of the shortest path alone; none when there is none within
// the maximum.
Result<std::optional<uint64_t>> shortest_path_length(MatchContext& ctx, const PathSearch& search);
// The shortest path itself.
Result<std::optional<FoundPath>> shortest_path(MatchContext& ctx, const PathSearch& search);

// Test hook: the plain one-sided breadth-first search whose answer the
// search above reproduces.
std::optional<FoundPath> TEST_one_sided_shortest_path(const StoreView& db, const PathSearch& search);

// The bindings of the shortest form and of a shortest source: the start
// and end variables bound to their payloads (when they read), the path
// variable to {"length", "nodes", "relationships"}; none when a node is
// missing, an endpoint condition fails or no path exists. Without
// `bind_endpoints` the two payloads are left out (for items that read
// neither).
Result<std::optional<BindingMap>> run_shortest_path(MatchContext& ctx, const ShortestPathQuery& q,
                                                    bool bind_endpoints = true);

// The rows of the shortest form: none or one, ordered and cut by
// finish_rows. Error texts have no "invalid value: " prefix.
Result<HitRecords> answer_shortest_path(const StoreView& db, const ShortestPathQuery& q);

}  // namespace quendal::query
