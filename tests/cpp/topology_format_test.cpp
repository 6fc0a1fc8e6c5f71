// The topology files: the codecs at their limits, the writer's numbering
// and orders byte for byte, the reader's header refusals in file order,
// the fence-key search, version-1 node records, and images cut short or
// damaged, which must be refused or read as absent and never read out of
// bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "common/hash.h"
#include "common/json_writer.h"
#include "storage/topology/topology.h"
#include "storage/topology/topology_format.h"
#include "storage/topology/topology_writer.h"
#include "temp_dir.h"
#include "hex_text.h"

using namespace quendal;

namespace {

using test_support::hex;

// An edge as a test writes it down: both ends by slug, the type by name, and the attributes as raw
// text. An empty attributes string stands for none, which walk shows as "-". Any other text goes
// to the writer as it is, even text that is not JSON.
struct Edge {
  std::string from, to, type, attributes;
};

// Nodes named by slug (id = SeaHash), collection "" for none.
struct Graph {
  // Pairs of slug and collection name. The listing order only sets the made-up payload offsets in
  // writer_of; node indexes come from the ascending ids.
  std::vector<std::pair<std::string, std::string>> nodes;
  // Order matters between edges of the same two nodes, because parallel edges must come back in
  // the order in which they stand here. An end may name a slug that is no node.
  std::vector<Edge> edges;
  std::vector<std::pair<std::string, TopoSpatial>> spatial;
};

// Gathers the nine images into the form Topology::open takes, with the optional ones (spatial,
// edgemeta, collections) set, so that a test can reset or damage them one at a time. The writer
// can still be asked for its images afterwards, as the test on disk does.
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

// Runs the writer in the order it needs: node rows and spatial summaries go to make, and the edges
// are added to the finished node set. An edge to an unknown slug must still return ok here, since
// the tests add such edges and expect them to be left out silently.
TopologyWriter writer_of(const Graph& g) {
  std::vector<TopoNodeRow> rows;
  // Each row gets a payload offset of its own and a length of 10: the first node has 1000, the
  // second 1010, the third 1020. No payload store stands behind them.
  for (size_t k = 0; k < g.nodes.size(); ++k)
    rows.push_back({seahash(g.nodes[k].first), g.nodes[k].first, g.nodes[k].second, 1000 + 10 * k, 10});
  std::vector<std::pair<uint64_t, TopoSpatial>> spatial;
  for (const auto& [slug, s] : g.spatial) spatial.emplace_back(seahash(slug), s);
  Result<TopologyWriter> w = TopologyWriter::make(std::move(rows), spatial);
  EXPECT_TRUE(w.ok());
  for (const Edge& e : g.edges) EXPECT_TRUE(w->add_edge(seahash(e.from), seahash(e.to), e.type, e.attributes).ok());
  return std::move(w).value();
}

TopologyImages images_of(const Graph& g) {
  TopologyWriter w = writer_of(g);
  return images_of(w);
}

// For images that must open. EXPECT is used because the fatal ASSERT macros cannot stand in a
// function that returns a value.
Topology open_ok(TopologyImages im) {
  Result<Topology> t = Topology::open(std::move(im));
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  return std::move(t).value();
}

// Turns both outcomes into one string, so that a table of cases can expect an error message or
// "<opened>" in the same column.
std::string open_error(TopologyImages im) {
  Result<Topology> t = Topology::open(std::move(im));
  return t.ok() ? "<opened>" : t.error().message;
}

// Keeps two failures apart: "?" means that the id is not in the index at all, "<no slug>" that the
// node was found but its slug could not be read.
std::string slug_of(const Topology& t, uint64_t id) {
  std::optional<uint64_t> i = t.find_node(id);
  if (!i) return "?";
  return std::string(t.slug(*i).value_or("<no slug>"));
}

// (peer slug, type name, attribute text) of each entry a cursor yields.
std::vector<std::string> walk(const Topology& t, Topology::Direction d, std::string_view slug) {
  // An unknown slug gives an empty list, the same answer as a node without edges, so a test that
  // expects nothing should know that the node exists.
  std::vector<std::string> out;
  std::optional<uint64_t> i = t.find_node(seahash(slug));
  if (!i) return out;
  TopoCursor c = t.adjacency(d, *i);
  while (std::optional<TopoAdjacent> a = t.adjacency_next(c)) {
    // The hash and name lists run in parallel, so the position found in one indexes the other. The
    // result is not compared with end() because the cursor skips entries whose type is missing
    // from dict.bin.
    auto type = std::find(t.edge_type_hashes().begin(), t.edge_type_hashes().end(), a->type_hash);
    // "-" means that the entry names no attributes, "?" that it names an index for which there is
    // no readable text.
    std::string text = a->attribute == kTopoNoAttributes ? "-" : std::string(t.attribute_text(a->attribute).value_or("?"));
    out.push_back(slug_of(t, a->peer_id) + " " + t.edge_type_names()[type - t.edge_type_hashes().begin()] + " " + text);
  }
  return out;
}

// Overwrites eight bytes in little-endian order and keeps the image's length, provided that at
// least eight bytes follow `at`. Nearer to the end, replace would make the string longer, and past
// the end it throws.
void set_u64(std::string& image, size_t at, uint64_t v) {
  std::string le;
  put_le(le, v, 8);
  image.replace(at, 8, le);
}

void set_u32(std::string& image, size_t at, uint32_t v) {
  std::string le;
  put_le(le, v, 4);
  image.replace(at, 4, le);
}

// ---- Codecs.

TEST(TopologyCodecs, WidthsAtTheirLimits) {
  // The code is the base-2 logarithm of the byte width: 0, 1, 2 and 3 stand for 1, 2, 4 and 8
  // bytes.
  struct Case {
    uint64_t value;
    uint8_t code;
  };
  // Each pair of cases sits on both sides of a width's limit: 255 still fits one byte and 256
  // takes two, 65535 takes two and 65536 four, 4294967295 takes four and 4294967296 eight.
  for (Case c : {Case{0, 0}, {255, 0}, {256, 1}, {65535, 1}, {65536, 2}, {4294967295ull, 2}, {4294967296ull, 3},
                 {UINT64_MAX, 3}}) {
    EXPECT_EQ(width_code(c.value), c.code) << c.value;
    std::string tags, data;
    uint64_t v[] = {c.value};
    pack_width_tagged(v, tags, data);
    EXPECT_EQ(static_cast<uint8_t>(tags[0]), c.code);
    EXPECT_EQ(data.size(), size_t{1} << c.code);
  }
}

TEST(TopologyCodecs, FiveValuesTakeTwoTagBytesWithTheUpperBitsClear) {
  std::string tags, data;
  uint64_t v[] = {1, 300, 70000, 5000000000ull, 65536};
  pack_width_tagged(v, tags, data);
  // Each code takes two bits, the first value's in the lowest. Codes 0, 1, 2, 3 give binary 11 10
  // 01 00, which is E4; the fifth code, 2, starts a second byte whose upper six bits stay zero.
  EXPECT_EQ(hex(tags), "E4 02");  // codes 0,1,2,3 then 2
  EXPECT_EQ(data.size(), 1u + 2 + 4 + 8 + 4);
}

TEST(TopologyCodecs, PackedListsRoundTripAndRefuseShortBytes) {
  // The differences between neighbours are 0, 255, 256, 65536, 4294971249 and a still larger one,
  // so steps of all four widths occur, as do a repeated value and the largest possible one.
  std::vector<uint64_t> ascending = {0, 0, 255, 511, 65536 + 511, 4294967296ull + 70000, UINT64_MAX};
  std::string bytes;
  put_packed_list(bytes, ascending);
  std::vector<uint64_t> back;
  size_t pos = 0;
  ASSERT_TRUE(read_packed_list(bytes, pos, back));
  EXPECT_EQ(back, ascending);
  EXPECT_EQ(pos, bytes.size());
  // Every proper prefix has to fail, including the empty one and those that end inside the count,
  // the tags or the data. pos is both input and output, so it goes back to 0 before each read.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    pos = 0;
    EXPECT_FALSE(read_packed_list(bytes.substr(0, cut), pos, back)) << cut;
  }
  // A count far beyond the bytes is refused before anything is reserved.
  std::string huge;
  put_leb128(huge, uint64_t{1} << 60);
  huge += "\x00\x01";
  pos = 0;
  EXPECT_FALSE(read_packed_list(huge, pos, back));
}

TEST(TopologyCodecs, Leb128) {
  struct Case {
    uint64_t value;
    const char* bytes;
  };
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. For 300
  // the low seven bits are 2C, written as AC, and the remaining 2 ends the value. UINT64_MAX fills
  // nine bytes with 63 bits and leaves a single bit for the tenth.
  for (Case c : {Case{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
                 {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}}) {
    std::string out;
    put_leb128(out, c.value);
    EXPECT_EQ(hex(out), c.bytes);
    size_t pos = 0;
    uint64_t back = 0;
    ASSERT_TRUE(read_leb128(out, pos, back));
    EXPECT_EQ(back, c.value);
  }
  // In order: a byte that announces another one which is not there, ten bytes that all announce
  // more, a tenth byte whose value 2 would need bit 64, and an eleven-byte form that is longer
  // than any 64-bit value needs.
  for (std::string bad : {std::string("\x80"), std::string(10, '\xFF'), std::string(9, '\xFF') + "\x02",
                          std::string(10, '\x80') + "\x01"}) {
    size_t pos = 0;
    uint64_t back = 0;
    EXPECT_FALSE(read_leb128(bad, pos, back)) << hex(bad);
  }
}

// ---- Writer.

TEST(TopologyWriter, EmptyDatabaseWritesTheMinimalFiles) {
  TopologyImages im = images_of(Graph{});
  EXPECT_EQ(im.nodes.size(), 24u);
  EXPECT_EQ(im.idx.size(), 24u);
  // After the 16-byte header come the node count 0, a field that holds 40, and an offset table
  // with a single entry, also 40. A table has one more entry than there are blocks, so even an
  // empty one has its end offset: 32 + 8 * (0 + 1) = 40.
  EXPECT_EQ(hex(im.adj_fwd), "51 44 41 44 4A 46 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                             "28 00 00 00 00 00 00 00 28 00 00 00 00 00 00 00");
  EXPECT_EQ(im.adj_rev.size(), 40u);
  // Here the table starts at 24, right after the count, so its only entry is 24 + 8 = 32 (hex 20),
  // which is also the file's length.
  EXPECT_EQ(hex(im.slugs.substr(16)), "00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00");
  EXPECT_EQ(im.edgemeta->size(), 32u);
  EXPECT_EQ(im.collections->size(), 32u);
  EXPECT_EQ(im.spatial->size(), 24u);
  // The dictionary has no offset table: after the header there are just two 32-bit counts, for
  // collection names and edge types, both 0.
  EXPECT_EQ(hex(im.dict), "51 44 44 49 43 54 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  Topology t = open_ok(std::move(im));
  EXPECT_EQ(t.node_count(), 0u);
  EXPECT_FALSE(t.find_node(0).has_value());
}

TEST(TopologyWriter, NumbersCollectionsByFirstUseInNodeOrder) {
  // Ids ascending: pick the three slugs by their hashes.
  std::vector<std::string> slugs = {"n1", "n2", "n3"};
  std::sort(slugs.begin(), slugs.end(), [](auto& a, auto& b) { return seahash(a) < seahash(b); });
  Graph g;
  // The rows are given out of id order on purpose. Sorted by id, the collections run b, a, b, so b
  // becomes 0 and a becomes 1. Numbering by name would give the reverse.
  g.nodes = {{slugs[2], "b"}, {slugs[0], "b"}, {slugs[1], "a"}};
  TopologyImages im = images_of(g);
  // Two collections, each a 16-bit length and its bytes: 01 00 62 is "b", 01 00 61 is "a". The
  // last four bytes are the count of edge types, 0.
  EXPECT_EQ(hex(im.dict.substr(16)), "02 00 00 00 01 00 62 01 00 61 00 00 00 00");
  Topology t = open_ok(std::move(im));
  EXPECT_EQ(t.node_record(0)->collection, 0);
  EXPECT_EQ(t.node_record(1)->collection, 1);
  EXPECT_EQ(t.node_record(2)->collection, 0);
  EXPECT_EQ(t.node_record(0)->spatial, -1);
  EXPECT_EQ(*t.collection_members(seahash("b")), (std::vector<uint64_t>{seahash(slugs[0]), seahash(slugs[2])}));
  EXPECT_EQ(*t.collection_members(seahash("a")), (std::vector<uint64_t>{seahash(slugs[1])}));
  // A collection that no node uses answers with no value, not with an empty list.
  EXPECT_FALSE(t.collection_members(seahash("c")).has_value());
  for (const std::string& s : slugs) {
    std::optional<uint64_t> i = t.find_node(seahash(s));
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(t.node_record(*i)->id, seahash(s));
    EXPECT_EQ(*t.slug(*i), s);
  }
}

// Three edges run from A to B, with edges to other peers added between them. Grouping by peer must
// keep x, y, x in the order added, in the forward list of A and in the reverse list of B, so a
// sort by peer alone has to be stable.
TEST(TopologyWriter, ParallelEdgesKeepTheirOrderInBothFiles) {
  Graph g;
  g.nodes = {{"A", ""}, {"B", ""}, {"C", ""}};
  g.edges = {{"A", "B", "x", ""},          {"A", "C", "z", ""},     {"A", "B", "y", R"({"w":1})"},
             {"A", "B", "x", R"({"w":2})"}, {"A", "A", "self", ""}, {"A", "ghost", "x", ""}};
  TopologyWriter w = writer_of(g);
  TopologyImages im = images_of(w);
  Topology t = open_ok(std::move(im));
  std::vector<std::string> out = walk(t, Topology::Direction::Out, "A");
  std::vector<std::string> b_first = {"B x -", "B y {\"w\":1}", "B x {\"w\":2}"};
  // The lists are by ascending peer index: find B's run in A's list.
  auto at = std::find(out.begin(), out.end(), "B x -");
  ASSERT_NE(at, out.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 3), b_first);
  EXPECT_EQ(out.size(), 5u);  // the edge to a slug that is no node is not written
  EXPECT_EQ(walk(t, Topology::Direction::In, "B"), (std::vector<std::string>{"A x -", "A y {\"w\":1}", "A x {\"w\":2}"}));
  EXPECT_NE(std::find(out.begin(), out.end(), "A self -"), out.end());
  EXPECT_EQ(walk(t, Topology::Direction::In, "A"), (std::vector<std::string>{"A self -"}));
  // The two texts are each seen from both directions, yet counted once: the forward and the
  // reverse entry of an edge share one attribute index.
  EXPECT_EQ(t.attribute_count(), 2u);
  // Repeated peers are delta 0: B's entries in A's block.
  std::vector<TopoEdge> raw = t.neighbors(Topology::Direction::Out, *t.find_node(seahash("A")));
  const uint64_t b = *t.find_node(seahash("B"));
  EXPECT_EQ(std::count_if(raw.begin(), raw.end(), [&](const TopoEdge& e) { return e.peer == b; }), 3);
}

// A block begins with its entry count in LEB128. 127 is the last count that fits one byte, so 128
// edges are the fewest that need two, 80 01.
TEST(TopologyWriter, ManyEdgesStartTheBlockWithTwoCountBytes) {
  Graph g;
  g.nodes.push_back({"hub", ""});
  for (int k = 0; k < 128; ++k) {
    g.nodes.push_back({"t" + std::to_string(k), ""});
    g.edges.push_back({"hub", "t" + std::to_string(k), "e", ""});
  }
  TopologyImages im = images_of(g);
  Topology t = open_ok(im);
  const uint64_t hub = *t.find_node(seahash("hub"));
  uint64_t start = 0;
  // The offset table starts at 32 with eight bytes for each node. The block of node i runs from
  // entry i to entry i + 1, which is why the end is read at 40 + 8 * i further down.
  ASSERT_TRUE(topo_u64(im.adj_fwd, 32 + 8 * hub, start));
  EXPECT_EQ(hex(im.adj_fwd.substr(start, 2)), "80 01");
  EXPECT_EQ(t.neighbors(Topology::Direction::Out, hub).size(), 128u);
  // Every other node's outgoing block is the one byte 0x00.
  const uint64_t other = hub == 0 ? 1 : 0;
  uint64_t end = 0;
  topo_u64(im.adj_fwd, 32 + 8 * other, start);
  topo_u64(im.adj_fwd, 40 + 8 * other, end);
  EXPECT_EQ(hex(im.adj_fwd.substr(start, end - start)), "00");
  EXPECT_TRUE(t.neighbors(Topology::Direction::Out, other).empty());
}

TEST(TopologyWriter, SpatialRecordsFollowNodeOrder) {
  Graph g;
  g.nodes = {{"p", ""}, {"q", ""}, {"r", ""}};
  // The summaries are listed out of node order, and one belongs to a slug that is no node. That
  // one must be dropped without shifting the record numbers of the others.
  g.spatial = {{"r", {1, 2, 1, 2, 1, 2}}, {"p", {3, 4, 3, 4, 5, 6}}, {"ghost", {9, 9, 9, 9, 9, 9}}};
  Topology t = open_ok(images_of(g));
  EXPECT_EQ(*t.node_spatial(*t.find_node(seahash("p"))), (TopoSpatial{3, 4, 3, 4, 5, 6}));
  EXPECT_EQ(*t.node_spatial(*t.find_node(seahash("r"))), (TopoSpatial{1, 2, 1, 2, 1, 2}));
  EXPECT_FALSE(t.node_spatial(*t.find_node(seahash("q"))).has_value());
  // The smaller hash has the smaller node index, so whichever of p and r that is must own spatial
  // record 0.
  const int32_t first = t.node_record(*t.find_node(seahash(seahash("p") < seahash("r") ? "p" : "r")))->spatial;
  EXPECT_EQ(first, 0);
}

// Names are stored behind a 16-bit length, so 65535 bytes is the longest that fits. A longer name
// has to be refused, because a cut-off length would make the reader take the rest of the name for
// the next entry.
TEST(TopologyWriter, RefusesWhatTheFilesCannotHold) {
  std::string long_name(65536, 'c');
  std::vector<TopoNodeRow> rows = {{1, "s", long_name, 0, 0}};
  Result<TopologyWriter> w = TopologyWriter::make(rows, {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "collection name too long (limit 65535 bytes)");
  rows[0].collection = std::string_view(long_name).substr(1);  // 65535 bytes fit
  w = TopologyWriter::make(rows, {});
  ASSERT_TRUE(w.ok());
  Result<bool> added = w->add_edge(1, 1, long_name, "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "edge type too long (limit 65535 bytes)");
}

// ---- Reader: headers.

TEST(TopologyOpen, HeaderRefusalsInFileOrder) {
  const TopologyImages good = images_of(Graph{{{"a", "c"}}, {}, {}});
  struct Case {
    const char* name;
    void (*damage)(TopologyImages&);
    const char* message;
  };
  // The version stands at byte 8 and the reserved field at byte 12. An image shorter than the
  // 16-byte header counts as bad magic. With two bad files the earlier one is reported, so nodes'
  // version 7 wins over the magic of adj_fwd. Version 1 is still accepted.
  const Case cases[] = {
      {"nodes 15 bytes", [](TopologyImages& im) { im.nodes.resize(15); }, "topology: bad or missing magic"},
      {"dict version 3", [](TopologyImages& im) { set_u32(im.dict, 8, 3); },
       "topology: version 3 newer than supported 2"},
      {"nodes and adj_fwd bad",
       [](TopologyImages& im) {
         set_u32(im.nodes, 8, 7);
         im.adj_fwd[0] = 'X';
       },
       "topology: version 7 newer than supported 2"},
      {"collections magic", [](TopologyImages& im) { (*im.collections)[2] = 'X'; },
       "topology: bad or missing magic"},
      {"edgemeta version", [](TopologyImages& im) { set_u32(*im.edgemeta, 8, 9); },
       "topology: version 9 newer than supported 2"},
      {"spatial short", [](TopologyImages& im) { im.spatial->resize(10); }, "topology: bad or missing magic"},
      {"reserved field is not read", [](TopologyImages& im) { set_u32(im.idx, 12, 77); }, "<opened>"},
      {"version 1 dict", [](TopologyImages& im) { set_u32(im.dict, 8, 1); }, "<opened>"},
  };
  for (const Case& c : cases) {
    TopologyImages im = good;
    c.damage(im);
    EXPECT_EQ(open_error(std::move(im)), c.message) << c.name;
  }
  // Every byte of the magic counts, in every file.
  for (TopoFile f : kTopoFiles) {
    for (size_t k = 0; k < 8; ++k) {
      // The pointers in image refer to this copy, so both are made anew in each round. The list
      // must follow the numeric order of TopoFile, because the enum value is used as its index.
      TopologyImages im = good;
      std::string* image[] = {&im.nodes, &im.adj_fwd, &im.adj_rev, &im.idx, &im.slugs, &im.dict,
                              &*im.spatial, &*im.edgemeta, &*im.collections};
      (*image[static_cast<int>(f)])[k] ^= 0x20;
      EXPECT_EQ(open_error(std::move(im)), "topology: bad or missing magic") << topo_file_name(f) << " " << k;
    }
  }
}

TEST(TopologyOpen, MissingOptionalFilesReadAsEmpty) {
  Graph g;
  g.nodes = {{"a", "c"}, {"b", "c"}};
  g.edges = {{"a", "b", "t", R"({"k":1})"}};
  g.spatial = {{"a", {1, 1, 1, 1, 1, 1}}};
  TopologyImages im = images_of(g);
  im.edgemeta.reset();
  im.spatial.reset();
  Topology t = open_ok(std::move(im));
  EXPECT_FALSE(t.has_edgemeta_file());
  EXPECT_FALSE(t.has_spatial_file());
  EXPECT_EQ(t.attribute_count(), 0u);
  EXPECT_FALSE(t.attribute_text(0).has_value());
  for (uint64_t i = 0; i < t.node_count(); ++i) EXPECT_FALSE(t.node_spatial(i).has_value());
  // The entry still names its attribute index; there is just no text.
  EXPECT_EQ(walk(t, Topology::Direction::Out, "a"), (std::vector<std::string>{"b t ?"}));

  // The nodes and dict.bin still name collection c, but the member lists live in collections.bin
  // alone: without it the lookup gives no value and does not search the node records.
  TopologyImages no_collections = images_of(g);
  no_collections.collections.reset();
  Topology u = open_ok(std::move(no_collections));
  EXPECT_FALSE(u.collection_members(seahash("c")).has_value());
}

TEST(TopologyOpen, AttributeObjectsOfFileEntries) {
  Graph g;
  g.nodes = {{"a", ""}, {"b", ""}};
  // All five edges join the same two nodes, so their texts keep this order and take the indexes 0
  // to 4. The writer stores each one unchecked; only the first is an object with members.
  for (const char* text : {R"({"w":2,"s":"x"})", "not json", "[1,2]", "{}", R"("text")"})
    g.edges.push_back({"a", "b", "t", text});
  Topology t = open_ok(images_of(g));
  ASSERT_EQ(t.attribute_count(), 5u);
  std::optional<json::Object> first = t.edge_attributes(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::to_string(json::Value(std::move(*first))), R"({"s":"x","w":2})");
  // Indexes 1 to 4 have text but give no object: it is not JSON, an array, an empty object and a
  // string. Index 5 is one past the end.
  for (uint64_t a : {1u, 2u, 3u, 4u, 5u}) EXPECT_FALSE(t.edge_attributes(a).has_value()) << a;
  EXPECT_FALSE(t.edge_attributes(kTopoNoAttributes).has_value());
}

// ---- Reader: node lookup by fence keys.

class FenceKeys : public ::testing::TestWithParam<int> {};

TEST_P(FenceKeys, EveryStoredIdIsFoundAndNoOtherIs) {
  const int n = GetParam();
  Graph g;
  for (int k = 0; k < n; ++k) g.nodes.push_back({"node" + std::to_string(k), ""});
  Topology t = open_ok(images_of(g));
  // One fence key stands for each started block of 256 pairs. The division rounds up: 256 nodes
  // give 511 / 256 = 1 key, 257 give 512 / 256 = 2, and 1000 give 4.
  EXPECT_EQ(t.fence_keys().size(), static_cast<size_t>((n + 255) / 256));
  std::vector<uint64_t> ids;
  for (auto& [slug, c] : g.nodes) ids.push_back(seahash(slug));
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    // A node's index is its rank among the ascending ids, so the position in this sorted list is
    // the expected answer.
    ASSERT_EQ(t.find_node(ids[i]), std::optional<uint64_t>(i));
    // An id one higher is only a fair miss if it is not itself stored, so directly adjacent ids
    // are left out.
    if (i + 1 < ids.size() && ids[i] + 1 < ids[i + 1]) {
      EXPECT_FALSE(t.find_node(ids[i] + 1).has_value());
    }
  }
  EXPECT_FALSE(t.find_node(ids.front() - 1).has_value());  // below the first fence: none
  EXPECT_FALSE(t.find_node(ids.back() + 1).has_value());
  if (n > 256) {
    // Between pairs 255 and 256: searched in the first block, not found.
    ASSERT_LT(ids[255] + 1, ids[256]);
    EXPECT_FALSE(t.find_node(ids[255] + 1).has_value());
    // A fence key is the first id of its block, so the second key equals the id at position 256.
    EXPECT_EQ(t.fence_keys()[1], ids[256]);
  }
}

// 255, 256 and 257 surround the block size; 1 is the smallest index, 300 leaves a second block
// partly filled, and 1000 makes the search choose among four blocks.
INSTANTIATE_TEST_SUITE_P(Pairs, FenceKeys, ::testing::Values(1, 255, 256, 257, 300, 1000));

// ---- Reader: version-1 node records.

// A version-1 nodes.bin over the slugs of `im` (records of 24 bytes with
// collection index 0 and no spatial record).
std::string nodes_v1(uint64_t n) {
  std::string out = topo_header(TopoFile::Nodes);
  // topo_header writes the current version, so the field is set back to 1 for the reader to expect
  // the old record layout.
  set_u32(out, 8, 1);
  put_le(out, n, 8);
  for (uint64_t i = 0; i < n; ++i) {
    // The record starts with the payload offset and holds no id. The offsets 500, 501 and so on
    // differ from node to node, so the test can tell that it reads the right record.
    put_le(out, 500 + i, 8);
    put_le(out, 7, 4);
    put_le(out, 0, 4);
    // Read as a signed 32-bit number this is -1, the index that means no spatial record.
    put_le(out, 0xFFFFFFFF, 4);
    put_le(out, 0, 4);
  }
  return out;
}

TEST(TopologyOpen, VersionOneRecordsTakeTheirIdFromTheSlug) {
  Graph g;
  g.nodes = {{"a", "c"}, {"b", "c"}, {"x", "c"}};
  g.edges = {{"a", "b", "t", ""}, {"a", "x", "t", ""}};
  TopologyImages im = images_of(g);
  // The intact images are opened first to learn the index of x. It stays valid after the swap
  // because idx.bin is kept as it is.
  Topology v2 = open_ok(im);
  const uint64_t bad = *v2.find_node(seahash("x"));
  im.nodes = nodes_v1(3);
  // Make x's slug invalid UTF-8, keeping its length.
  uint64_t start = 0;
  // Entry `bad` of the slug table gives the position of the slug's first byte. FF never occurs in
  // UTF-8, and replacing it in place leaves all offsets correct, so the open still succeeds.
  topo_u64(im.slugs, 24 + 8 * bad, start);
  im.slugs[start] = '\xFF';
  Topology t = open_ok(std::move(im));
  EXPECT_EQ(t.nodes_version(), 1u);
  const uint64_t a = *t.find_node(seahash("a"));
  std::optional<TopoNodeRecord> r = t.node_record(a);
  EXPECT_EQ(r->id, seahash("a"));
  EXPECT_EQ(r->payload_offset, 500 + a);
  EXPECT_EQ(r->payload_len, 7u);
  EXPECT_EQ(r->collection, 0);
  // Without a readable slug there is nothing to hash, and the id becomes 0. Such a node is then
  // left out of the member list and of its neighbours' adjacency walks, so callers never get 0 as
  // a node there.
  EXPECT_EQ(t.node_record(bad)->id, 0u);
  EXPECT_FALSE(t.slug(bad).has_value());
  std::vector<uint64_t> members = *t.collection_members(seahash("c"));
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(std::count(members.begin(), members.end(), seahash("x")), 0);
  EXPECT_EQ(walk(t, Topology::Direction::Out, "a"), (std::vector<std::string>{"b t -"}));
}

// ---- Reader: entries that name nothing.

TEST(TopologyOpen, EntriesBeyondTheListsAreSkipped) {
  Graph g;
  g.nodes = {{"a", ""}, {"b", ""}};
  g.edges = {{"a", "b", "t", ""}, {"a", "b", "u", ""}};
  TopologyImages im = images_of(g);
  // Shrink dict.bin's type list to its first name: the entries of type 1
  // are skipped by the cursor, still listed by neighbors.
  std::string dict = topo_header(TopoFile::Dict);
  // No collections, then one edge type: a 16-bit length of 1 and the letter t. Type id 1, which
  // was u, now lies past the end of the list.
  put_le(dict, 0, 4);
  put_le(dict, 1, 4);
  put_le(dict, 1, 2);
  dict += "t";
  im.dict = dict;
  Topology t = open_ok(std::move(im));
  EXPECT_EQ(walk(t, Topology::Direction::Out, "a"), (std::vector<std::string>{"b t -"}));
  // neighbors returns the raw entries with their type ids and does not look them up, so both edges
  // are still there. Callers must check a type id before they index the names with it.
  EXPECT_EQ(t.neighbors(Topology::Direction::Out, *t.find_node(seahash("a"))).size(), 2u);
  EXPECT_FALSE(t.collection_name(-1).has_value());
  EXPECT_FALSE(t.collection_name(0).has_value());
  // Index 2 equals the node count, the first one out of range. Each lookup by index has to answer
  // it with nothing.
  EXPECT_TRUE(t.neighbors(Topology::Direction::Out, 2).empty());
  EXPECT_FALSE(t.node_record(2).has_value());
  EXPECT_FALSE(t.slug(2).has_value());
}

// ---- Reader: images cut short or inconsistent.

TEST(TopologyOpen, LengthsThatDoNotMatchTheCountsAreDamage) {
  Graph g;
  for (int k = 0; k < 5; ++k) g.nodes.push_back({"n" + std::to_string(k), k % 2 ? "c" : ""});
  g.edges = {{"n0", "n1", "t", R"({"a":1})"}};
  const TopologyImages good = images_of(g);
  struct Case {
    const char* name;
    void (*damage)(TopologyImages&);
    const char* message;
  };
  // Counts must agree with lengths exactly. UINT64_MAX / 2 would wrap around if it were multiplied
  // by the record size. With five nodes the first slug offset must be 24 + 8 * 6 = 72, so 40 is
  // refused. A collection count of 3 in dict.bin makes the reader take the type list for names:
  // the third length becomes 256 with only two bytes left.
  const Case cases[] = {
      {"nodes of 20 bytes", [](TopologyImages& im) { im.nodes.resize(20); }, "topology: nodes.bin is damaged"},
      {"nodes count too high", [](TopologyImages& im) { set_u64(im.nodes, 16, 6); }, "topology: nodes.bin is damaged"},
      {"nodes huge count", [](TopologyImages& im) { set_u64(im.nodes, 16, UINT64_MAX / 2); },
       "topology: nodes.bin is damaged"},
      {"idx shorter than its count", [](TopologyImages& im) { im.idx.resize(im.idx.size() - 16); },
       "topology: idx.bin is damaged"},
      {"idx other count", [](TopologyImages& im) { set_u64(im.idx, 16, 4); }, "topology: idx.bin is damaged"},
      {"adj_rev cut", [](TopologyImages& im) { im.adj_rev.pop_back(); }, "topology: adj_rev.bin is damaged"},
      {"adj_fwd other count", [](TopologyImages& im) { set_u64(im.adj_fwd, 16, 4); },
       "topology: adj_fwd.bin is damaged"},
      {"slugs first offset", [](TopologyImages& im) { set_u64(im.slugs, 24, 40); }, "topology: slugs.bin is damaged"},
      {"collections count beyond the file", [](TopologyImages& im) { set_u64(*im.collections, 16, 1000); },
       "topology: collections.bin is damaged"},
      {"edgemeta grown", [](TopologyImages& im) { im.edgemeta->push_back('x'); }, "topology: edgemeta.bin is damaged"},
      {"spatial count", [](TopologyImages& im) { set_u64(*im.spatial, 16, 1); }, "topology: spatial.bin is damaged"},
      {"dict list past its end", [](TopologyImages& im) { set_u32(im.dict, 16, 3); }, "topology: dict.bin is damaged"},
      {"dict without its second count", [](TopologyImages& im) { im.dict.resize(im.dict.size() - 6); },
       "topology: dict.bin is damaged"},
  };
  for (const Case& c : cases) {
    TopologyImages im = good;
    c.damage(im);
    EXPECT_EQ(open_error(std::move(im)), c.message) << c.name;
  }
}

TEST(TopologyOpen, BadBlockOffsetsReadAsAbsentAndFailTheBlockCheck) {
  Graph g;
  g.nodes = {{"a", "c"}, {"b", "c"}, {"d", "e"}};
  // Two attribute texts, and two collections above, give those tables three entries each, so that
  // the second entry is neither the first nor the last one.
  g.edges = {{"a", "b", "t", R"({"k":1})"}, {"b", "d", "t", R"({"k":2})"}};
  const TopologyImages good = images_of(g);
  EXPECT_TRUE(open_ok(good).check_blocks().ok());
  // Decreasing offsets in the middle of each table.
  struct Case {
    TopoFile file;
    size_t table_at;
  };
  for (Case c : {Case{TopoFile::AdjFwd, 32}, {TopoFile::AdjRev, 32}, {TopoFile::Slugs, 24},
                 {TopoFile::Collections, 24}, {TopoFile::EdgeMeta, 24}}) {
    TopologyImages im = good;
    std::string* image[] = {&im.nodes, &im.adj_fwd, &im.adj_rev, &im.idx, &im.slugs, &im.dict,
                            &*im.spatial, &*im.edgemeta, &*im.collections};
    std::string& bytes = *image[static_cast<int>(c.file)];
    // Only the second offset is moved, to five bytes past the end of the file. The first and last
    // entries still fit the file, so open accepts it, and it takes check_blocks, which looks at
    // every block, to report it.
    set_u64(bytes, c.table_at + 8, bytes.size() + 5);
    Topology t = open_ok(std::move(im));
    Status s = t.check_blocks();
    ASSERT_FALSE(s.ok()) << topo_file_name(c.file);
    EXPECT_EQ(s.error().message, "topology: " + std::string(topo_file_name(c.file)) + " is damaged");
  }
  // The lookups answer none for what they cannot read.
  TopologyImages im = good;
  // Entry 1 is both the end of slug 0 and the start of slug 1. At 0 it lies before the start of
  // the one and inside the header for the other, so both are unreadable, while slug 2 uses entries
  // 2 and 3 and is not affected.
  set_u64(im.slugs, 32, 0);
  Topology t = open_ok(std::move(im));
  EXPECT_FALSE(t.slug(0).has_value());
  EXPECT_FALSE(t.slug(1).has_value());
  EXPECT_TRUE(t.slug(2).has_value());
}

// Cuts every image at every length and flips bytes across them: each
// open either refuses or gives a Topology whose every lookup returns,
// without reading outside the images (the sanitizer build checks that).
TEST(TopologyOpen, CutAndFlippedImagesNeverReadOutOfBounds) {
  Graph g;
  for (int k = 0; k < 12; ++k) g.nodes.push_back({"n" + std::to_string(k), k % 3 ? "c" + std::to_string(k % 2) : ""});
  for (int k = 0; k < 20; ++k)
    g.edges.push_back({"n" + std::to_string(k % 12), "n" + std::to_string(k * 7 % 12), k % 2 ? "x" : "y",
                       k % 3 ? "" : R"({"k":)" + std::to_string(k) + "}"});
  g.spatial = {{"n1", {1, 2, 3, 4, 5, 6}}};
  const TopologyImages good = images_of(g);
  // Takes the images by value, so that the caller's set survives the move into open. The results
  // do not matter; each call has to return, and a refusal must carry the "topology: " prefix. The
  // lookups also run when check_blocks has failed, because they must withstand damage on their
  // own.
  auto exercise = [&](TopologyImages im) {
    Result<Topology> t = Topology::open(std::move(im));
    if (!t.ok()) {
      EXPECT_EQ(t.error().message.rfind("topology: ", 0), 0u);
      return;
    }
    (void)t->check_blocks();
    // The upper limit is included on purpose, to ask for one node past the end as well.
    for (uint64_t i = 0; i <= t->node_count(); ++i) {
      (void)t->node_record(i);
      (void)t->slug(i);
      (void)t->node_spatial(i);
      for (auto d : {Topology::Direction::Out, Topology::Direction::In}) {
        TopoCursor c = t->adjacency(d, i);
        // The loop must end even if a damaged block claims a huge entry count.
        while (t->adjacency_next(c)) {
        }
      }
    }
    for (const auto& [slug, c] : g.nodes) (void)t->find_node(seahash(slug));
    for (const char* c : {"c0", "c1", "none"}) (void)t->collection_members(seahash(c));
    for (uint64_t a = 0; a < t->attribute_count() + 2; ++a) (void)t->attribute_text(a);
  };
  for (int f = 0; f < 9; ++f) {
    TopologyImages base = good;
    std::string* image[] = {&base.nodes, &base.adj_fwd, &base.adj_rev, &base.idx, &base.slugs, &base.dict,
                            &*base.spatial, &*base.edgemeta, &*base.collections};
    const std::string whole = *image[f];
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      *image[f] = whole.substr(0, cut);
      exercise(base);
    }
    // The seed is the file's number, so each run makes the same damage and a failure can be
    // repeated.
    std::mt19937 rng(f);
    for (int round = 0; round < 200; ++round) {
      std::string damaged = whole;
      // Flips one bit at a position after the 16-byte header, three times over. A damaged header
      // would mostly be refused at once, while this reaches the counts, offsets and contents.
      for (int k = 0; k < 3; ++k) damaged[16 + rng() % (damaged.size() - 16)] ^= static_cast<char>(1 << (rng() % 8));
      *image[f] = damaged;
      exercise(base);
    }
    *image[f] = whole;
  }
}

// ---- Reader: files of a directory, mapped.

// A scratch directory written and trimmed by topology file.
class TopoDir : public test_support::CreatedTempDir {
 public:
  void write(TopoFile f, const std::string& bytes) const {
    // The qualified name is needed: this write hides the base class's function of the same name.
    CreatedTempDir::write(std::string(topo_file_name(f)), bytes);
  }
  // Removing a file that does not exist is no error here; std::filesystem::remove then just
  // returns false.
  void remove(TopoFile f) const { std::filesystem::remove(file(std::string(topo_file_name(f)))); }
};

TEST(TopologyFilesOnDisk, MappedFilesAnswerAsTheImagesDo) {
  Graph g;
  // 300 nodes need more than one fence block. As 7 and 300 share no factor, the targets k * 7 %
  // 300 are all different, and each node gets exactly one incoming and one outgoing edge.
  for (int k = 0; k < 300; ++k) g.nodes.push_back({"n" + std::to_string(k), k % 2 ? "odd" : "even"});
  for (int k = 0; k < 300; ++k)
    g.edges.push_back({"n" + std::to_string(k), "n" + std::to_string(k * 7 % 300), "t", k % 5 ? "" : R"({"k":1})"});
  g.spatial = {{"n3", {1, 2, 3, 4, 5, 6}}};
  TopologyWriter w = writer_of(g);
  TopoDir dir;
  for (TopoFile f : kTopoFiles) dir.write(f, w.image(f));
  Result<Topology> mapped = Topology::map_files(dir.path());
  ASSERT_TRUE(mapped.ok()) << mapped.error().message;
  Topology read = open_ok(images_of(w));
  for (const auto& [slug, c] : g.nodes) {
    EXPECT_EQ(walk(*mapped, Topology::Direction::Out, slug), walk(read, Topology::Direction::Out, slug));
    EXPECT_EQ(walk(*mapped, Topology::Direction::In, slug), walk(read, Topology::Direction::In, slug));
  }
  EXPECT_EQ(*mapped->collection_members(seahash("odd")), *read.collection_members(seahash("odd")));
  EXPECT_EQ(mapped->node_spatial(*mapped->find_node(seahash("n3"))), (TopoSpatial{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(mapped->check_blocks().ok());

  // Replacing a file by a rename leaves the mapping on the old bytes.
  const std::string nodes_path = dir.path() + "/nodes.bin";
  // The old file is moved aside and a new one created under its name. Writing into the old file
  // would change or shorten the very bytes that are mapped.
  std::filesystem::rename(nodes_path, nodes_path + ".old");
  dir.write(TopoFile::Nodes, "garbage");
  EXPECT_EQ(*mapped->slug(*mapped->find_node(seahash("n7"))), "n7");
  EXPECT_EQ(mapped->node_record(*mapped->find_node(seahash("n7")))->id, seahash("n7"));
  // Puts the good file back over the garbage, since the opens below must get past nodes.bin to
  // reach what they test.
  std::filesystem::rename(nodes_path + ".old", nodes_path);

  // Optional files may be missing, required ones not.
  dir.remove(TopoFile::Spatial);
  dir.remove(TopoFile::EdgeMeta);
  Result<Topology> without = Topology::map_files(dir.path());
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->has_spatial_file());
  EXPECT_EQ(without->attribute_count(), 0u);
  dir.remove(TopoFile::Dict);
  Result<Topology> no_dict = Topology::map_files(dir.path());
  ASSERT_FALSE(no_dict.ok());
  // A missing required file gives the system's own error text, without the "topology: " prefix of
  // damaged contents.
  EXPECT_EQ(no_dict.error().message, std::strerror(ENOENT));
  // A damaged file is refused as its image is.
  dir.write(TopoFile::Dict, w.image(TopoFile::Dict).substr(0, 15));
  EXPECT_EQ(Topology::map_files(dir.path()).error().message, "topology: bad or missing magic");
}

}  // namespace
