// The topology writer (see topology_writer.h).
#include "storage/topology/topology_writer.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "common/byte_io.h"

namespace quendal {

// Collects nodes, spatial summaries and edges in memory and renders each topology file from them
// on request. make sorts the nodes by id, which fixes the node indexes the other tables use;
// add_edge then resolves both ends to those indexes. Names of collections and edge types are
// numbered in order of first use, and that number is their place in dict.bin. image changes
// nothing, so the files can be made in any order, but they match each other only if no edge is
// added in between.
uint32_t TopologyWriter::Interner::intern(std::string_view name) {
  auto it = positions.find(name);
  if (it != positions.end()) return it->second;
  const uint32_t position = static_cast<uint32_t>(names.size());
  names.emplace_back(name);
  positions.emplace(std::string(name), position);
  return position;
}

Result<TopologyWriter> TopologyWriter::make(std::vector<TopoNodeRow> nodes,
                                            std::span<const std::pair<uint64_t, TopoSpatial>> spatial) {
  // Requires: node indexes fit the 32-bit fields of an edge record, as the
  // node map's record numbers do.
  assert(nodes.size() < 0xFFFFFFFFull);
  TopologyWriter w;
  // Has to come before the loop below: a node's index is its position after this sort, and idx.bin
  // relies on the ascending ids.
  std::sort(nodes.begin(), nodes.end(),
            [](const TopoNodeRow& a, const TopoNodeRow& b) { return a.id < b.id; });
  w.nodes_ = std::move(nodes);
  w.collection_of_.resize(w.nodes_.size(), kTopoNoIndex);
  w.spatial_of_.resize(w.nodes_.size(), kTopoNoIndex);
  for (uint32_t i = 0; i < w.nodes_.size(); ++i) {
    const TopoNodeRow& row = w.nodes_[i];
    // Requires: distinct ids.
    auto [slot, inserted] = w.index_.try_emplace(row.id);
    assert(inserted);
    *slot = i;
    if (row.collection.empty()) continue;
    // dict.bin stores a name's length in two bytes, so a longer name is refused before it is
    // interned.
    if (row.collection.size() > kTopoNameMax)
      return make_error("collection name too long (limit 65535 bytes)");
    w.collection_of_[i] = static_cast<int32_t>(w.collections_.intern(row.collection));
  }
  // Spatial records follow node order, whatever the order of `spatial`.
  std::vector<std::pair<uint32_t, TopoSpatial>> found;
  for (const auto& [id, summary] : spatial)
    if (const uint32_t* i = w.index_.find(id)) found.emplace_back(*i, summary);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [i, summary] : found) {
    if (w.spatial_of_[i] != kTopoNoIndex) continue;  // an id listed twice keeps its first summary
    // The size before the push is the position the new record gets in spatial.bin.
    w.spatial_of_[i] = static_cast<int32_t>(w.spatial_.size());
    w.spatial_.push_back(summary);
  }
  return w;
}

// An edge with an unknown end is skipped with false, not an error. Every refusal comes before the
// first change, so a rejected edge leaves no type name or attribute text behind.
Result<bool> TopologyWriter::add_edge(uint64_t from, uint64_t to, std::string_view type_name,
                                      std::string_view attributes) {
  const uint32_t* source = index_.find(from);
  const uint32_t* target = index_.find(to);
  if (!source || !target) return false;
  if (type_name.size() > kTopoNameMax) return make_error("edge type too long (limit 65535 bytes)");
  uint32_t attribute = kTopoNoAttributes;
  if (!attributes.empty()) {
    // The index must stay below 0xFFFFFFFF, which marks an edge without attributes.
    if (attribute_ends_.size() >= kTopoNoAttributes)
      return make_error("topology: too many edges with attributes");
    attribute = static_cast<uint32_t>(attribute_ends_.size());
    attribute_bytes_ += attributes;
    attribute_ends_.push_back(attribute_bytes_.size());
  }
  edges_.push_back({*source, *target, types_.intern(type_name), attribute});
  return true;
}

std::string TopologyWriter::image(TopoFile file) const {
  switch (file) {
    case TopoFile::Nodes: return nodes_file();
    case TopoFile::AdjFwd: return adjacency_file(file);
    case TopoFile::AdjRev: return adjacency_file(file);
    case TopoFile::Idx: return idx_file();
    case TopoFile::Slugs: return slugs_file();
    case TopoFile::Dict: return dict_file();
    case TopoFile::Spatial: return spatial_file();
    case TopoFile::EdgeMeta: return edgemeta_file();
    case TopoFile::Collections: return collections_file();
  }
  return {};
}

std::string TopologyWriter::nodes_file() const {
  std::string out = topo_header(TopoFile::Nodes);
  out.reserve(kTopoBodyAt + kNodeRecordSize * nodes_.size());
  put_le(out, nodes_.size(), 8);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const TopoNodeRow& row = nodes_[i];
    put_le(out, row.id, 8);
    put_le(out, row.payload_offset, 8);
    put_le(out, row.payload_len, 4);
    // An absent index of -1 becomes 0xFFFFFFFF here, which reads back as -1 in an i32 field.
    put_le(out, static_cast<uint32_t>(collection_of_[i]), 4);
    put_le(out, static_cast<uint32_t>(spatial_of_[i]), 4);
    put_le(out, 0, 4);
  }
  return out;
}

std::string TopologyWriter::idx_file() const {
  std::string out = topo_header(TopoFile::Idx);
  out.reserve(kTopoBodyAt + kIdxPairSize * nodes_.size());
  put_le(out, nodes_.size(), 8);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    put_le(out, nodes_[i].id, 8);
    put_le(out, i, 8);
  }
  return out;
}

std::string TopologyWriter::slugs_file() const {
  std::vector<std::string_view> slugs(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) slugs[i] = nodes_[i].slug;
  return encode_offset_table_file(TopoFile::Slugs, slugs);
}

std::string TopologyWriter::dict_file() const {
  std::string out = topo_header(TopoFile::Dict);
  for (const Interner* names : {&collections_, &types_}) {
    put_le(out, names->names.size(), 4);
    for (const std::string& name : names->names) {
      // Two bytes are enough because make and add_edge refuse names above kTopoNameMax.
      put_le(out, name.size(), 2);
      out += name;
    }
  }
  return out;
}

std::string TopologyWriter::spatial_file() const {
  std::string out = topo_header(TopoFile::Spatial);
  out.reserve(kTopoBodyAt + kSpatialRecordSize * spatial_.size());
  put_le(out, spatial_.size(), 8);
  for (const TopoSpatial& s : spatial_)
    for (double v : s) put_le(out, std::bit_cast<uint64_t>(v), 8);
  return out;
}

std::string TopologyWriter::edgemeta_file() const {
  std::vector<std::string_view> texts(attribute_ends_.size());
  uint64_t start = 0;
  for (size_t a = 0; a < attribute_ends_.size(); ++a) {
    // Each text runs from the previous end to its own: after "{}" and a text of 7 bytes the ends
    // are 2 and 9, giving the ranges 0 to 2 and 2 to 9.
    texts[a] = std::string_view(attribute_bytes_).substr(start, attribute_ends_[a] - start);
    start = attribute_ends_[a];
  }
  return encode_offset_table_file(TopoFile::EdgeMeta, texts);
}

std::string TopologyWriter::collections_file() const {
  std::vector<std::vector<uint64_t>> members(collections_.names.size());
  // Walking the nodes in index order makes each member list ascending, as put_packed_list
  // requires. Members 0, 3, 4 are stored as 03 00 00 03 01: count, tags, deltas.
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (collection_of_[i] != kTopoNoIndex) members[collection_of_[i]].push_back(i);
  std::vector<std::string> entries(members.size());
  for (size_t c = 0; c < members.size(); ++c) put_packed_list(entries[c], members[c]);
  std::vector<std::string_view> views(entries.begin(), entries.end());
  return encode_offset_table_file(TopoFile::Collections, views);
}

std::string TopologyWriter::adjacency_file(TopoFile file) const {
  const bool forward = file == TopoFile::AdjFwd;
  // A counting sort by owner (the source, or the target for adj_rev.bin)
  // keeps the order of addition within each owner; each owner's list is
  // then sorted stably by peer, so parallel edges keep the order they were
  // added in.
  std::vector<uint64_t> starts(nodes_.size() + 1, 0);
  // Counting one slot to the right lets the running sum turn counts into start positions. With
  // three nodes and edges from 0, 2 and 0, the counts 0, 2, 0, 1 become the starts 0, 2, 2, 3.
  for (const EdgeRecord& e : edges_) ++starts[(forward ? e.from : e.to) + 1];
  for (size_t i = 0; i < nodes_.size(); ++i) starts[i + 1] += starts[i];
  // Separate write cursors, because starts must stay unchanged for the sort and the encoder below.
  std::vector<uint64_t> fill(starts.begin(), starts.end() - 1);
  std::vector<TopoEdge> entries(edges_.size());
  for (const EdgeRecord& e : edges_)
    entries[fill[forward ? e.from : e.to]++] = {forward ? e.to : e.from, e.type_id, e.attribute};
  for (size_t i = 0; i < nodes_.size(); ++i) {
    std::stable_sort(entries.begin() + starts[i], entries.begin() + starts[i + 1],
                     [](const TopoEdge& a, const TopoEdge& b) { return a.peer < b.peer; });
  }
  return encode_adjacency_file(file, entries, starts);
}

}  // namespace quendal
