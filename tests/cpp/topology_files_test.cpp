// The topology files of a Database: what the writer takes from the node
// map and the edge store, and the load that brings them back into a fresh
// Database over the same payloads, as a full open does. The loaded state
// must answer as the written one did: nodes, collections, `_key` lookups,
// spatial summaries, edges in both directions with their attributes and
// `_key` identities. A load that fails changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "common/hash.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/test_hooks.h"
#include "persist/topology_files.h"
#include "storage/topology/topology_format.h"
#include "test_support.h"

using namespace quendal;
using quendal::test_support::put;

namespace {

TopologyImages images_of(TopologyWriter& w) {
  TopologyImages im;
  im.nodes = w.image(TopoFile::Nodes);
  im.adj_fwd = w.image(TopoFile::AdjFwd);
  im.adj_rev = w.image(TopoFile::AdjRev);
  im.idx = w.image(TopoFile::Idx);
  im.slugs = w.image(TopoFile::Slugs);
  im.dict = w.image(TopoFile::Dict);
  im.spatial = w.image(TopoFile::Spatial);
  im.edgemeta = w.image(TopoFile::EdgeMeta);
  im.collections = w.image(TopoFile::Collections);
  return im;
}

TopologyImages images_of(const Database& db) {
  Result<TopologyWriter> w = topology_writer_of(db);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
  return images_of(*w);
}

// A Database whose payload store holds the same bytes at the same offsets.
std::unique_ptr<Database> over_same_payloads(const Database& db) {
  auto fresh = std::make_unique<Database>();
  const uint64_t size = db.view().payloads().memory()->size();
  std::optional<std::string> bytes = db.view().payloads().read(0, size);
  EXPECT_TRUE(bytes.has_value());
  TestHooks::payloads(*fresh).append(*bytes);
  return fresh;
}

// Every node: slug, collection, payload, spatial summary and odd-key mark.
std::set<std::string> node_facts(const Database& db) {
  std::set<std::string> out;
  for (const NodeData& n : db.view().nodes().records()) {
    std::string line = std::string(db.slug_of(n)) + " | " + std::string(db.collection_of(n)) + " | " +
                       db.read_payload_text(db.slug_of(n))->value_or("?");
    if (const SpatialMeta* m = db.spatial_meta(n.id)) line += " | at " + json::f64_text(m->centroid_lat) + "," + json::f64_text(m->centroid_lon);
    if (n.collection != kNoCollection && db.view().collections().at(n.collection).odd_keys.contains(n.id)) line += " | odd";
    out.insert(line);
  }
  return out;
}

// Every edge in both directions with its type name and attributes.
std::multiset<std::string> edge_facts(const Database& db) {
  std::multiset<std::string> out;
  auto add = [&](const char* dir, uint64_t node, const EdgeStore::AdjList& list) {
    for (const AdjEntry& e : list) {
      std::optional<json::Object> attrs = db.edge_attributes(e);
      std::string text = attrs ? json::to_string(json::Value(std::move(*attrs))) : "-";
      out.insert(std::string(dir) + " " + db.node_slug(node).value_or("?") + " " +
                 db.node_slug(e.peer).value_or("?") + " " + *db.view().edges().type_name(e.type_hash) + " " + text);
    }
  };
  db.view().edges().for_each_out([&](uint64_t n, const EdgeStore::AdjList& l) { add(">", n, l); });
  db.view().edges().for_each_in([&](uint64_t n, const EdgeStore::AdjList& l) { add("<", n, l); });
  return out;
}

void build_graph(Database& db) {
  put(db, "users/u1", R"({"_collection":"users","name":"a"})");
  put(db, "users/u2", R"({"_collection":"users","_key":"other"})");  // `_key` by hand
  put(db, "misc/x", R"({"_collection":"users"})");                   // filed under another name
  put(db, "free", R"({"n":1})");
  put(db, "places/p", R"({"_collection":"places","loc":{"type":"Point","coordinates":[10.5,20.25]}})");
  ASSERT_TRUE(db.link("users/u1", "users/u2", "knows").ok());
  ASSERT_TRUE(db.link("users/u1", "users/u2", "knows").ok());  // parallel
  ASSERT_TRUE(db.link_meta("users/u1", "places/p", "visits",
                           R"({"w":2.0,"neg":-3.0,"f":2.5,"b":true,"s":"x","big":9007199254740992.0})")
                  .ok());
  ASSERT_TRUE(db.link_meta("users/u2", "free", "owns", R"({"_key":"k1","note":"n"})").ok());
  ASSERT_TRUE(db.link("free", "free", "self").ok());
  ASSERT_TRUE(db.link("users/u1", "ghost", "knows").ok());  // no node: left to the snapshot
}

TEST(TopologyFiles, LoadGivesBackWhatWasWritten) {
  Database db;
  build_graph(db);
  std::unique_ptr<Database> loaded = over_same_payloads(db);
  ASSERT_TRUE(load_topology(*loaded, images_of(db)).ok());

  EXPECT_EQ(node_facts(*loaded), node_facts(db));
  std::multiset<std::string> expected = edge_facts(db);
  // The edge to a slug that is no node is not in the files.
  std::vector<OutsideEdge> outside = edges_outside_topology(db);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].entry.peer, seahash("ghost"));
  expected.erase(expected.find("> users/u1 ? knows -"));
  expected.erase(expected.find("< ? users/u1 knows -"));
  EXPECT_EQ(edge_facts(*loaded), expected);
  // Members come back in node-index (NodeId) order.
  std::vector<NodeId> members = *db.collection_members(seahash("users"));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(*loaded->collection_members(seahash("users")), members);
  // The `_key` identity came back: linking the same `_key` again re-points
  // the edge instead of adding one.
  ASSERT_TRUE(loaded->link_meta("users/u2", "users/u1", "owns", R"({"_key":"k1","note":"m"})").ok());
  EXPECT_EQ(loaded->out_edges(seahash("users/u2"))->size(), 1u);
}

TEST(TopologyFiles, WithoutSpatialFileSummariesComeFromThePayloads) {
  Database db;
  build_graph(db);
  TopologyImages im = images_of(db);
  im.spatial.reset();
  std::unique_ptr<Database> from_payloads = over_same_payloads(db);
  ASSERT_TRUE(load_topology(*from_payloads, im).ok());
  ASSERT_NE(from_payloads->spatial_meta(seahash("places/p")), nullptr);
  EXPECT_EQ(from_payloads->spatial_meta(seahash("places/p"))->centroid_lon, 10.5);

  // A spatial.bin without records says that no node has one.
  im.spatial = topo_header(TopoFile::Spatial) + std::string(8, '\0');
  std::unique_ptr<Database> empty_file = over_same_payloads(db);
  ASSERT_TRUE(load_topology(*empty_file, std::move(im)).ok());
  EXPECT_EQ(empty_file->spatial_meta(seahash("places/p")), nullptr);
}

TEST(TopologyFiles, AFailedLoadChangesNothing) {
  Database db;
  build_graph(db);
  struct Case {
    const char* name;
    void (*damage)(TopologyImages&);
    const char* message;
  };
  const Case cases[] = {
      {"edgemeta missing", [](TopologyImages& im) { im.edgemeta.reset(); }, "topology: edgemeta.bin is damaged"},
      {"attribute text not JSON",
       [](TopologyImages& im) { im.edgemeta->back() = '!'; }, "topology: edgemeta.bin is damaged"},
      {"nodes magic", [](TopologyImages& im) { im.nodes[0] = 'X'; }, "topology: bad or missing magic"},
      {"dict version 3", [](TopologyImages& im) { im.dict[8] = 3; }, "topology: version 3 newer than supported 2"},
      {"block cut short", [](TopologyImages& im) {
         // The last block loses a byte while the offsets stay consistent:
         // the final offset moves with the file's length.
         im.adj_fwd.pop_back();
         std::string le;
         put_le(le, im.adj_fwd.size(), 8);
         uint64_t n = 0;
         topo_u64(im.adj_fwd, 16, n);
         im.adj_fwd.replace(32 + 8 * n, 8, le);
       },
       "topology: adj_fwd.bin is damaged"},
  };
  for (const Case& c : cases) {
    TopologyImages im = images_of(db);
    c.damage(im);
    std::unique_ptr<Database> loaded = over_same_payloads(db);
    Status s = load_topology(*loaded, std::move(im));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.message) << c.name;
    EXPECT_EQ(loaded->view().nodes().size(), 0u) << c.name;
    EXPECT_EQ(loaded->view().edges().edge_count(), 0u) << c.name;
  }
}

TEST(TopologyFiles, NodeFilesDoNotDependOnMapOrder) {
  Database db;
  build_graph(db);
  TopologyImages a = images_of(db);
  std::unique_ptr<Database> loaded = over_same_payloads(db);
  ASSERT_TRUE(load_topology(*loaded, a).ok());
  TopologyImages b = images_of(*loaded);
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.idx, b.idx);
  EXPECT_EQ(a.slugs, b.slugs);
  EXPECT_EQ(a.collections, b.collections);
  // Type ids and attribute indexes follow the order of the forward lists,
  // which a load changes; the files need not be equal, their graph is.
}

TEST(TopologyFiles, WriterTakesTypeNamesAndMergedAttributes) {
  Database db;
  put(db, "a", "{}");
  put(db, "b", "{}");
  ASSERT_TRUE(db.link_meta("a", "b", "empty", "{}").ok());       // merges to nothing
  ASSERT_TRUE(db.link_meta("a", "b", "same", R"({"x":"1"})").ok());
  ASSERT_TRUE(db.link_meta("a", "b", "same", R"({"x":"1"})").ok());  // identical texts, two entries
  ASSERT_TRUE(db.link("a", "b", "nameless").ok());
  TestHooks::edges(db).type_names.erase(seahash("nameless"));
  Result<Topology> t = Topology::open(images_of(db));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->attribute_count(), 2u);
  std::vector<std::string> seen;
  TopoCursor c = t->adjacency(Topology::Direction::Out, *t->find_node(seahash("a")));
  while (std::optional<TopoAdjacent> e = t->adjacency_next(c)) {
    auto at = std::find(t->edge_type_hashes().begin(), t->edge_type_hashes().end(), e->type_hash);
    seen.push_back(t->edge_type_names()[at - t->edge_type_hashes().begin()] + " " +
                   (e->attribute == kTopoNoAttributes ? "-" : std::string(*t->attribute_text(e->attribute))));
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(seahash("nameless")));
  EXPECT_EQ(seen, (std::vector<std::string>{"empty -", "same {\"x\":\"1\"}", "same {\"x\":\"1\"}",
                                            std::string(hex) + " -"}));
}

// A paged handle's compaction: the base files under an overlay of puts, a
// removal and an unlink of compacted edges, written and loaded again, must
// give what the same writes give on a full open of the base.
TEST(TopologyFiles, PagedWriterCarriesTheBaseForward) {
  Database db;
  build_graph(db);
  Result<Topology> base = Topology::open(images_of(db));
  ASSERT_TRUE(base.ok());

  std::unique_ptr<Database> full = over_same_payloads(db);
  ASSERT_TRUE(load_topology(*full, *base).ok());
  std::unique_ptr<Database> paged = over_same_payloads(db);
  std::set<NodeId> removed;
  std::set<std::pair<NodeId, uint64_t>> skipped;
  // Copies the base's edges of (from, type) into memory and marks the pair,
  // as a paged handle does before it changes any of them.
  auto take_over = [&](std::string_view from, std::string_view type) {
    const Topology& t = *base;
    const uint64_t i = *t.find_node(seahash(from));
    for (const TopoEdge& e : t.neighbors(Topology::Direction::Out, i)) {
      if (t.edge_type_names()[e.type_id] != type) continue;
      std::string_view to = *t.slug(e.peer);
      if (e.attribute == kTopoNoAttributes) TestHooks::edges(*paged).insert_edge(seahash(from), seahash(to), seahash(type), type);
      else ASSERT_TRUE(paged->apply_link_meta(from, to, type, *t.attribute_text(e.attribute)).ok());
    }
    skipped.insert({seahash(from), seahash(type)});
  };
  for (Database* d : {full.get(), paged.get()}) TestHooks::batch_now_ms(*d) = 1700000000000;

  for (Database* d : {full.get(), paged.get()}) {
    put(*d, "users/new", R"({"_collection":"users"})");
    // (A paged put that keeps the old `_created_unix` needs the topology's
    // lookups, which this test does not wire: the text carries its own.)
    put(*d, "users/u1", R"({"_collection":"users","name":"again","_created_unix":5})");
  }
  full->remove("free");
  take_over("free", "self");
  take_over("users/u2", "owns");
  TestHooks::edges(*paged).remove_node(seahash("free"));
  removed.insert(seahash("free"));
  ASSERT_TRUE(full->unlink("users/u1", "users/u2", "knows").ok());
  take_over("users/u1", "knows");
  ASSERT_TRUE(paged->unlink("users/u1", "users/u2", "knows").ok());

  PagedBase overlay{*base, [&](NodeId id) { return removed.contains(id); },
                    [&](NodeId id, uint64_t type) { return skipped.contains({id, type}); }};
  Result<TopologyWriter> w = topology_writer_of(*paged, overlay);
  ASSERT_TRUE(w.ok()) << w.error().message;
  std::unique_ptr<Database> reopened = over_same_payloads(*paged);
  ASSERT_TRUE(load_topology(*reopened, images_of(*w)).ok());
  EXPECT_EQ(node_facts(*reopened), node_facts(*full));
  EXPECT_EQ(edge_facts(*reopened), edge_facts(*full));

  // An attributed base edge without its text fails the compaction.
  TopologyImages no_meta = images_of(db);
  no_meta.edgemeta.reset();
  Result<Topology> bare = Topology::open(std::move(no_meta));
  ASSERT_TRUE(bare.ok());
  PagedBase nothing_changed{*bare, [](NodeId) { return false; }, [](NodeId, uint64_t) { return false; }};
  Result<TopologyWriter> refused = topology_writer_of(Database(), nothing_changed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "topology: edgemeta.bin is damaged");
}

}  // namespace
