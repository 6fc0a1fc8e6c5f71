// Building the nine topology files from plain rows: the nodes (id, slug,
// collection name, payload location), their spatial summaries, and the
// edges one at a time. The writer knows nothing of the Database; the
// adapter in persist/topology_files.h feeds it the node map and the edge
// store.
//
// Cost: a checkpoint of a large graph is built here, so the working state
// is small and flat. Node rows are sorted once by NodeId (a row's position
// is its node index) and found by id through one hash map; an edge is
// 16 bytes (two node indexes, type id, attribute index), attribute texts
// share one buffer. Each file's bytes are produced on demand by image(),
// so a caller can write one file and release its buffer before it asks for
// the next, and the peak is the working state plus one file.
//
// Numbering, as a reader expects it:
//   node index    ascending NodeId (unsigned); idx.bin in the same order;
//   collection    order of first use over the nodes in node order;
//   type id       order of first use over the edges in the order added;
//   attribute     order of the attributed edges as added (identical texts
//                 are not shared);
//   lists         adj_fwd.bin by ascending target, adj_rev.bin by
//                 ascending source; edges of one (source, target) keep
//                 the order in which they were added, in both files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/id_map.h"
#include "common/result.h"
#include "storage/topology/topology_format.h"

namespace quendal {

// The six doubles of a spatial summary, in file order: centroid lat, lon,
// box min lat, lon, box max lat, lon.
using TopoSpatial = std::array<double, 6>;

// One node to write. The views must stay valid while the writer lives.
struct TopoNodeRow {
  uint64_t id = 0;
  std::string_view slug;
  // Empty: the node belongs to no collection.
  std::string_view collection;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
};

class TopologyWriter {
 public:
  // Sorts the rows by id and numbers the collections. Refuses a collection
  // name longer than 65535 bytes with "collection name too long (limit
  // 65535 bytes)". `spatial` gives the summaries by id; ids that are no
  // row are ignored.
  // Requires: the row ids are distinct.
  static Result<TopologyWriter> make(std::vector<TopoNodeRow> nodes,
                                     std::span<const std::pair<uint64_t, TopoSpatial>> spatial);

  // The node ids in node-index order.
  size_t node_count() const { return nodes_.size(); }
  uint64_t node_id(size_t index) const { return nodes_[index].id; }
  bool has_node(uint64_t id) const { return index_.contains(id); }
  const TopoNodeRow& node_row(size_t index) const { return nodes_[index]; }
  // Points a node at its payload's new place (a checkpoint that rewrites
  // the payload file).
  void set_payload_offset(size_t index, uint64_t offset) { nodes_[index].payload_offset = offset; }

  // Adds one edge; false (nothing added) when its source or target is no
  // node row. `attributes` is the compact JSON text of a non-empty object
  // (or of the whole bag of an edge linked with a value that is not an
  // object), or empty for an edge without attributes. Refuses an edge type longer
  // than 65535 bytes with "edge type too long (limit 65535 bytes)", and
  // the 4,294,967,295th attributed edge with "topology: too many edges
  // with attributes".
  Result<bool> add_edge(uint64_t from, uint64_t to, std::string_view type_name,
                        std::string_view attributes);

  // The bytes of one file over the rows and the edges added so far.
  std::string image(TopoFile file) const;

 private:
  struct EdgeRecord {
    uint32_t from;
    uint32_t to;
    uint32_t type_id;
    uint32_t attribute;
  };
  // A list of distinct names with the position of each.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Interner {
    std::vector<std::string> names;
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> positions;
    // The name's position; a new name is appended.
    uint32_t intern(std::string_view name);
  };

  std::string nodes_file() const;
  std::string idx_file() const;
  std::string slugs_file() const;
  std::string dict_file() const;
  std::string spatial_file() const;
  std::string edgemeta_file() const;
  std::string collections_file() const;
  // The lists of one direction, each by ascending peer, encoded.
  std::string adjacency_file(TopoFile file) const;

  std::vector<TopoNodeRow> nodes_;
  IdMap<uint32_t> index_;              // id to node index
  std::vector<int32_t> collection_of_; // per node: its collection index or -1
  std::vector<int32_t> spatial_of_;    // per node: its spatial index or -1
  std::vector<TopoSpatial> spatial_;   // spatial records in node order
  Interner collections_;
  Interner types_;
  std::vector<EdgeRecord> edges_;
  std::string attribute_bytes_;
  std::vector<uint64_t> attribute_ends_;
};

}  // namespace quendal
