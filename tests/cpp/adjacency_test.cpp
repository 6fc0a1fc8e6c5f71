// The edge store's adjacency lists against a plain model: random links,
// unlinks, conditional unlinks, repoints and node removals, after each of
// which every out and in list must hold the model's entries in the model's
// order, and a node must have a list exactly when the model has one (an
// emptied list still counts). One mix runs with node ids that all clash in
// the ordinal index: long chains of full buckets, chains that wrap past the
// last bucket, and equal hash fragments. Also the block classes the lists
// grow through, lists long enough to get blocks of their own, and the
// merge of one set of lists into another.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "storage/adj_view.h"
#include "storage/edge_store.h"

using namespace quendal;

namespace {

using Lists = std::map<NodeId, std::vector<AdjEntry>>;

// What the store should hold: each direction's lists by node.
struct Model {
  Lists out, in;

  void link(NodeId a, NodeId b, uint64_t t, uint32_t m) {
    out[a].push_back({b, t, m});
    in[b].push_back({a, t, m});
  }
  template <typename Pred>
  size_t unlink_if(NodeId a, NodeId b, uint64_t t, Pred pred) {
    auto it = out.find(a);
    if (it == out.end()) return 0;
    size_t n = std::erase_if(it->second, [&](const AdjEntry& e) { return e.peer == b && e.type_hash == t && pred(e.meta_id); });
    if (n == 0) return 0;
    if (auto jt = in.find(b); jt != in.end())
      std::erase_if(jt->second, [&](const AdjEntry& e) { return e.peer == a && e.type_hash == t && pred(e.meta_id); });
    return n;
  }
  void repoint(NodeId a, size_t pos, NodeId to) {
    AdjEntry& e = out[a][pos];
    const AdjEntry back{a, e.type_hash, e.meta_id};
    if (auto it = in.find(e.peer); it != in.end()) {
      auto& l = it->second;
      if (auto f = std::find(l.begin(), l.end(), back); f != l.end()) l.erase(f);
    }
    e.peer = to;
    in[to].push_back(back);
  }
  void remove_node(NodeId n) {
    auto drop = [&](Lists& own, Lists& peers) {
      auto it = own.find(n);
      if (it == own.end()) return;
      std::vector<AdjEntry> list = std::move(it->second);
      own.erase(it);
      for (const AdjEntry& e : list)
        if (auto p = peers.find(e.peer); p != peers.end())
          std::erase_if(p->second, [&](const AdjEntry& x) { return x.peer == n; });
    };
    drop(out, in);
    drop(in, out);
  }
};

std::vector<AdjEntry> entries(const AdjList* l) { return l ? std::vector<AdjEntry>(l->begin(), l->end()) : std::vector<AdjEntry>{}; }

// The node id of the i-th node of a mix. With the plain hash of the
// clashing mix, even ids (below 2^32) start their lookup in the first
// bucket and odd ones (top half set) in the last, and ids that agree in
// their low byte share a fragment.
NodeId node_id(uint64_t i, bool clashing) { return clashing && i % 2 == 1 ? (~uint64_t{0} << 32) | i : i; }

// Every node the model or the store knows, compared list by list.
void expect_same(const EdgeStore& s, const Model& m, uint64_t nodes, bool clashing, const std::string& where) {
  for (uint64_t i = 0; i < nodes; ++i) {
    const NodeId n = node_id(i, clashing);
    for (bool outgoing : {true, false}) {
      const Lists& side = outgoing ? m.out : m.in;
      const AdjList* got = outgoing ? s.out_list(n) : s.in_list(n);
      auto it = side.find(n);
      ASSERT_EQ(got != nullptr, it != side.end()) << where << " node " << n << (outgoing ? " out" : " in");
      if (got) {
        ASSERT_EQ(entries(got), it->second) << where << " node " << n << (outgoing ? " out" : " in");
      }
    }
  }
  size_t listed = 0, edges = 0;
  s.for_each_out([&](NodeId n, const AdjList& l) {
    ++listed;
    edges += l.size();
    EXPECT_EQ(s.out_list(n), &l);
  });
  EXPECT_EQ(listed, m.out.size()) << where;
  size_t model_edges = 0;
  for (const auto& [n, l] : m.out) model_edges += l.size();
  EXPECT_EQ(edges, model_edges) << where;
  EXPECT_EQ(s.edge_count(), model_edges) << where;
}

struct Mix {
  const char* name;
  uint64_t nodes;  // few nodes: long lists, many parallel edges and loops
  int steps;
  bool clashing = false;  // ids pile up in the ordinal index
};

class AdjacencyDifferential : public testing::TestWithParam<Mix> {};

TEST_P(AdjacencyDifferential, ListsFollowTheModel) {
  const Mix mix = GetParam();
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    EdgeStore s;
    if (mix.clashing) s.adjacency.TEST_plain_hash();
    Model m;
    uint32_t next_meta = 0;
    for (int step = 0; step < mix.steps; ++step) {
      const NodeId a = node_id(pick(mix.nodes), mix.clashing), b = node_id(pick(mix.nodes), mix.clashing);
      const uint64_t t = 100 + pick(3);
      const uint64_t op = pick(100);
      if (op < 55) {
        const uint32_t meta = pick(2) ? NO_META : next_meta++;
        s.insert_entry(a, b, t, meta);
        m.link(a, b, t, meta);
      } else if (op < 65) {
        EXPECT_EQ(s.remove_edge(a, b, t), m.unlink_if(a, b, t, [](uint32_t) { return true; }));
      } else if (op < 75) {
        auto odd = [](uint32_t meta) { return meta != NO_META && meta % 2 == 1; };
        EXPECT_EQ(s.remove_edges_if(a, b, t, odd), m.unlink_if(a, b, t, odd));
      } else if (op < 88) {
        // An update of an attributed edge that moves it to a new target.
        auto it = m.out.find(a);
        if (it == m.out.end() || it->second.empty()) continue;
        const size_t pos = pick(it->second.size());
        const AdjEntry e = it->second[pos];
        if (e.meta_id == NO_META) continue;
        ASSERT_EQ(s.find_attributed(a, e.type_hash, e.meta_id), pos);
        s.repoint(a, pos, b);
        m.repoint(a, pos, b);
      } else {
        s.remove_node(a);
        m.remove_node(a);
      }
      if (step % 16 == 0 || step + 1 == mix.steps)
        expect_same(s, m, mix.nodes, mix.clashing, std::string(mix.name) + " seed " + std::to_string(seed) + " step " +
                                         std::to_string(step));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, AdjacencyDifferential,
                         testing::Values(Mix{"sparse", 400, 3000}, Mix{"dense", 12, 2000}, Mix{"hubs", 3, 1500},
                                         Mix{"many", 3000, 6000}, Mix{"clashing", 700, 4000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdjBlocks, ClassesGrowByAboutHalfAndCoverEverySize) {
  const uint32_t first[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32};
  for (uint8_t k = 0; k < 10; ++k) EXPECT_EQ(AdjBlocks::class_capacity(k), first[k]);
  for (uint32_t n : {1u, 2u, 5u, 7u, 9u, 100u, 16385u, 1u << 20, AdjBlocks::kMaxEntries}) {
    const uint8_t k = AdjBlocks::class_for(n);
    EXPECT_GE(AdjBlocks::class_capacity(k), n);
    if (k > 0) {
      EXPECT_LT(AdjBlocks::class_capacity(k - 1), n);
    }
  }
}

TEST(AdjacencyLists, LongListsKeepTheirOrderThroughEveryBlockSize) {
  // A hub's lists pass every class up to blocks with chunks of their own.
  EdgeStore s;
  constexpr uint32_t kEdges = 40000;
  for (uint32_t i = 0; i < kEdges; ++i) {
    s.insert_entry(7, i % 500, 1, i);
    s.insert_entry(i % 300, 7, 2, i);
  }
  const AdjList* out = s.out_list(7);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), kEdges + kEdges / 300 + (kEdges % 300 > 7));
  size_t outward = 0;
  for (const AdjEntry& e : *out) {
    if (e.type_hash != 1) continue;
    ASSERT_EQ(e.peer, outward % 500);
    ASSERT_EQ(e.meta_id, outward);
    ++outward;
  }
  EXPECT_EQ(outward, kEdges);
  EXPECT_GE(out->capacity(), out->size());
  // Removing the hub empties every peer's list of it and keeps the lists.
  s.remove_node(7);
  EXPECT_EQ(s.out_list(7), nullptr);
  EXPECT_EQ(s.in_list(7), nullptr);
  ASSERT_TRUE(s.in_list(3));
  EXPECT_TRUE(s.in_list(3)->empty());
  EXPECT_EQ(s.edge_count(), 0u);
}

TEST(AdjacencyLists, AppendAllPutsTheOtherListsAfterOursAndKeepsEmptyOnes) {
  AdjacencyLists base, overlay;
  base.append(1, 2, 9, NO_META);
  overlay.append(1, 3, 9, 0);
  overlay.append(4, 1, 9, 1);
  overlay.reserve(5, AdjDir::Out, 10);  // an empty list still counts
  base.append_all(overlay);
  EXPECT_EQ(entries(base.out(1)), (std::vector<AdjEntry>{{2, 9, NO_META}, {3, 9, 0}}));
  EXPECT_EQ(entries(base.in(1)), (std::vector<AdjEntry>{{4, 9, 1}}));
  EXPECT_EQ(entries(base.in(3)), (std::vector<AdjEntry>{{1, 9, 0}}));
  ASSERT_TRUE(base.out(5));
  EXPECT_TRUE(base.out(5)->empty());
  EXPECT_EQ(base.in(5), nullptr);
}

// A run gives every list what appending its edges one by one gives, with
// self loops, repeated targets and targets that grow the index among them.
TEST(AdjacencyLists, AppendRunMatchesAppendingEachEdge) {
  AdjacencyLists one_by_one, by_runs;
  std::mt19937_64 rng(3);
  for (NodeId from = 1; from <= 300; ++from) {
    std::vector<AdjEntry> run;
    for (size_t k = rng() % 40; k > 0; --k) run.push_back(AdjEntry{1 + rng() % 400, 9 + rng() % 2, NO_META});
    if (from % 7 == 0) run.push_back(AdjEntry{from, 9, NO_META});
    for (const AdjEntry& e : run) one_by_one.append(from, e.peer, e.type_hash, e.meta_id);
    by_runs.append_run(from, run);
  }
  for (NodeId node = 1; node <= 400; ++node) {
    EXPECT_EQ(entries(by_runs.out(node)), entries(one_by_one.out(node))) << node;
    EXPECT_EQ(entries(by_runs.in(node)), entries(one_by_one.in(node))) << node;
  }
  EXPECT_EQ(by_runs.node_count(), one_by_one.node_count());
}

TEST(AdjacencyLists, ListsTakenOutLeaveAnEmptyUsableSetAndKeepTheirEntries) {
  AdjacencyLists lists;
  for (uint32_t i = 0; i < 100; ++i) lists.append(1, i, 9, i);
  AdjacencyLists taken = std::exchange(lists, {});
  AdjacencyLists moved_from = std::move(taken);
  // `taken` is moved from: it must hold nothing and cut no block it gave away.
  EXPECT_EQ(taken.out(1), nullptr);
  for (uint32_t i = 0; i < 100; ++i) taken.append(2, i, 9, i);
  ASSERT_TRUE(moved_from.out(1));
  ASSERT_EQ(moved_from.out(1)->size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ((*moved_from.out(1))[i], (AdjEntry{i, 9, i}));
  EXPECT_EQ(lists.out(1), nullptr);
  EXPECT_EQ(taken.out(2)->size(), 100u);
}

TEST(AdjView, BorrowsTheStoreListAndOwnsAMergedOne) {
  EdgeStore s;
  s.insert_entry(1, 2, 9, NO_META);
  AdjView borrowed(s.out_list(1));
  EXPECT_EQ(borrowed.get(), s.out_list(1));
  EXPECT_FALSE(borrowed.merged());
  AdjView owned(AdjView::List{{5, 9, 0}, {6, 9, 1}});
  AdjView moved = std::move(owned);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved.merged());
  EXPECT_EQ(entries(moved.get()), (std::vector<AdjEntry>{{5, 9, 0}, {6, 9, 1}}));
  EXPECT_FALSE(AdjView());
}

}  // namespace
