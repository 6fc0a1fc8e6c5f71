// Graph steps over the adjacency lists. Each expanding step keeps one
// visited set for the whole step, so parallel edges, shared neighbours and
// cycles cost one set probe each and no node is expanded twice.
#include "query/exec/graph_steps.h"

#include "storage/store_view.h"
#include "query/exec/id_set.h"

namespace quendal::query {
namespace {

AdjView edges_of(const StoreView& db, uint64_t id, bool reverse) {
  return reverse ? db.in_edges(id) : db.out_edges(id);
}

// The members of a set that name a node, in the set's order.
std::vector<uint64_t> existing_members(const StoreView& db, const IdSet& set) {
  std::vector<uint64_t> out;
  out.reserve(set.size());
  set.for_each([&](uint64_t id) {
    if (db.resolve_node(id) != nullptr) out.push_back(id);
  });
  return out;
}

}  // namespace

void follow_edges(const StoreView& db, uint64_t type_hash, bool reverse, std::vector<uint64_t>& list) {
  IdSet reached;
  for (uint64_t id : list) {
    AdjView adj = edges_of(db, id, reverse);
    if (!adj) continue;
    for (const AdjEntry& e : *adj)
      if (e.type_hash == type_hash) reached.insert(e.peer);
  }
  list = existing_members(db, reached);
}

void expand_hops(const StoreView& db, uint32_t depth, std::vector<uint64_t>& list) {
  IdSet visited(list);
  std::vector<uint64_t> frontier = list;
  std::vector<uint64_t> next;
  for (uint32_t level = 1; level <= depth && !frontier.empty(); ++level) {
    next.clear();
    for (uint64_t id : frontier) {
      AdjView adj = db.out_edges(id);
      if (!adj) continue;
      for (const AdjEntry& e : *adj)
        if (visited.insert(e.peer)) next.push_back(e.peer);
    }
    frontier.swap(next);
  }
  list = existing_members(db, visited);
}

void expand_hops_typed(const StoreView& db, const Step::HopsTyped& step, std::vector<uint64_t>& list) {
  // Depth 0 counts as depth 1: a node is reported only when reached along
  // one edge at least.
  IdSet visited;
  std::vector<uint64_t> frontier = list;
  std::vector<uint64_t> next;
  std::vector<uint64_t> result;
  for (uint32_t d = 1; d <= step.max_depth; ++d) {
    next.clear();
    for (uint64_t id : frontier) {
      AdjView adj = db.out_edges(id);
      if (!adj) continue;
      for (const AdjEntry& e : *adj)
        if (e.type_hash == step.type_hash && visited.insert(e.peer)) next.push_back(e.peer);
    }
    if (next.empty()) break;
    if (d >= step.min_depth) result.insert(result.end(), next.begin(), next.end());
    frontier.swap(next);
  }
  // Existence is tested last: a peer that names no node was still a
  // stepping stone, with no edges of its own.
  list.clear();
  for (uint64_t id : result)
    if (db.resolve_node(id) != nullptr) list.push_back(id);
}

void keep_without_edges(const StoreView& db, bool incoming, std::vector<uint64_t>& list) {
  std::erase_if(list, [&](uint64_t id) {
    AdjView adj = edges_of(db, id, incoming);
    return adj && !adj->empty();
  });
}

}  // namespace quendal::query
