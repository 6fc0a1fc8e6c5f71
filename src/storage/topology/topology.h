// The topology of a checkpoint read from its nine file images: node
// identity, slugs, collection members and adjacency in both directions,
// answered by decoding the images on demand. A paged open keeps one as
// the base under its in-memory overlay; a full open walks one to load the
// graph into memory and then drops it.
//
// Invariants, settled once by open() and relied on by every lookup:
//   (1) every header passed, and dict.bin decoded whole;
//   (2) each image's length matches its counts: nodes.bin 24 + 32N (24N
//       below version 2), idx.bin 24 + 16N with the same N, spatial.bin
//       24 + 48S, and every offset table has its count + 1 entries, the
//       first ending the table and the last equal to the file's length;
//   (3) the images never change; a lookup returns views into them.
// Offsets of single blocks and entries are not checked by open() (that
// would be work per node): each lookup checks the ones it reads, and a bad
// one counts as absent. check_blocks() checks them all, for a caller that
// reads every block anyway.
//
// Building costs the header checks, the decoding of dict.bin and one fence
// key per 256 nodes; nothing is cached after that, so every list lookup
// decodes its block again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/id_map.h"
#include "common/json_value.h"
#include "common/result.h"
#include "storage/file_image.h"
#include "storage/topology/topology_format.h"
#include "storage/topology/topology_writer.h"

namespace quendal {

// The file images of a checkpoint. The first six are required; the other
// three are none when their file does not exist.
struct TopologyImages {
  std::string nodes;
  std::string adj_fwd;
  std::string adj_rev;
  std::string idx;
  std::string slugs;
  std::string dict;
  std::optional<std::string> spatial;
  std::optional<std::string> edgemeta;
  std::optional<std::string> collections;
};

// One node record as stored (the NodeId of a version-1 record is the
// SeaHash of the node's slug, 0 without a readable slug).
struct TopoNodeRecord {
  uint64_t id = 0;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  int32_t collection = kTopoNoIndex;
  int32_t spatial = kTopoNoIndex;
};

// One adjacency entry as the rest of the system reads it.
struct TopoAdjacent {
  uint64_t peer_id = 0;
  uint64_t type_hash = 0;
  uint32_t attribute = kTopoNoAttributes;
};

// A walk over a decoded adjacency list (see Topology::adjacency_next).
struct TopoCursor {
  std::vector<TopoEdge> entries;
  size_t next = 0;
};

// Every adjacency list of one direction, decoded: node i's entries are
// entries[starts[i] .. starts[i + 1]).
struct TopoLists {
  std::vector<TopoEdge> entries;
  std::vector<uint64_t> starts;
};

class Topology {
 public:
  enum class Direction : uint8_t { Out, In };

  // Checks the images in file order (nodes, adj_fwd, adj_rev, idx, slugs,
  // dict, then collections, edgemeta, spatial) and keeps them. The first
  // failing header gives "topology: bad or missing magic" or "topology:
  // version {v} newer than supported 2"; an image whose length does not
  // match its counts, or a dict.bin list running past its end, gives
  // "topology: {file} is damaged". A missing edgemeta.bin, spatial.bin or
  // collections.bin reads as a file without entries.
  static Result<Topology> open(TopologyImages images);
  // The same over the files of a directory, mapped read-only instead of
  // read: the open touches the headers, dict.bin and the fence keys only.
  // A missing required file fails with the system's text; for the other
  // three only "not found" is absence.
  static Result<Topology> map_files(const std::string& directory);
  // The same with each file's path given by `path_of`, mapped for `use`:
  // a full open that reads every file once maps them Whole, which costs
  // neither the copy of a read nor a fault per page.
  static Result<Topology> map_files(const std::function<std::string(std::string_view)>& path_of, FileImage::Use use);

  // Decodes every block and entry once: "topology: {file} is damaged" for
  // the first slug, collection entry, attribute entry or adjacency block
  // whose offsets or bytes are out of order or cut short. With `forward`,
  // the blocks of adj_fwd.bin are kept there as decoded, for a caller that
  // goes on to read every one of them (on failure it holds a part).
  Status check_blocks(TopoLists* forward = nullptr) const;
  // check_blocks in three parts that may run side by side, as they read
  // the images only: adj_fwd.bin's blocks (kept in `forward` when given),
  // adj_rev.bin's, and the entries of slugs.bin, collections.bin and
  // edgemeta.bin. Their failures rank in that order, as check_blocks
  // meets them.
  Status check_forward_blocks(TopoLists* forward) const { return check_adjacency(Direction::Out, forward); }
  Status check_reverse_blocks() const { return check_adjacency(Direction::In, nullptr); }
  Status check_entries() const;

  // Gives back the resident pages of the mapped files, which a pass over
  // every node leaves resident (a later lookup maps again the pages it
  // reads); nothing for images held in memory.
  void drop_resident() const;

  uint64_t node_count() const { return n_; }
  // Below 2: records without NodeId.
  uint32_t nodes_version() const { return nodes_version_; }
  bool has_spatial_file() const { return has_spatial_; }
  bool has_edgemeta_file() const { return has_edgemeta_; }

  // The node index of an id: a binary search over the fence keys, then
  // within one block of at most 256 pairs of idx.bin.
  std::optional<uint64_t> find_node(uint64_t id) const;
  // Node i's record; none when i >= N.
  std::optional<TopoNodeRecord> node_record(uint64_t i) const;
  // Node i's slug; none when i >= N, its entry is bad or it is not UTF-8.
  std::optional<std::string_view> slug(uint64_t i) const;
  // Node i's spatial summary; none without one.
  std::optional<TopoSpatial> node_spatial(uint64_t i) const;
  // The same from the node's record, read already.
  std::optional<TopoSpatial> record_spatial(const TopoNodeRecord& r) const;
  // The NodeIds of a collection's members in stored order; none when the
  // collection is not in dict.bin or not in collections.bin, or its entry
  // is bad (a collection without members gives an empty list). Members beyond N, or without a
  // readable slug below version 2, are left out.
  std::optional<std::vector<uint64_t>> collection_members(uint64_t collection_hash) const;
  // The member count a collection's entry announces, read without
  // decoding the list (its members beyond N or without a slug counted
  // too); none where collection_members gives none.
  std::optional<uint64_t> collection_size(uint64_t collection_hash) const;
  // Node i's edges in stored order; empty when i >= N or its block is bad.
  std::vector<TopoEdge> neighbors(Direction direction, uint64_t i) const;
  // A cursor over node i's edges.
  TopoCursor adjacency(Direction direction, uint64_t i) const { return {neighbors(direction, i), 0}; }
  // The next entry of a cursor, skipping entries whose peer is not below
  // N, has no readable slug (below version 2), or whose type id is not in
  // dict.bin; none at the end.
  std::optional<TopoAdjacent> adjacency_next(TopoCursor& cursor) const;

  // The NodeId of node i (its record's, or its slug's SeaHash below
  // version 2); none without one.
  std::optional<uint64_t> node_id(uint64_t i) const;
  // dict.bin's names; invalid UTF-8 replaced by U+FFFD.
  const std::vector<std::string>& collection_names() const { return collection_names_; }
  const std::vector<std::string>& edge_type_names() const { return type_names_; }
  const std::vector<uint64_t>& edge_type_hashes() const { return type_hashes_; }
  // The name of a collection index; none for -1 or beyond the list.
  std::optional<std::string_view> collection_name(int64_t index) const;
  // The collection index of a name's hash (the later of two names with
  // one hash).
  std::optional<uint32_t> collection_index(uint64_t collection_hash) const;
  // The number of attribute texts in edgemeta.bin.
  uint64_t attribute_count() const { return attribute_count_; }
  // Attribute text a, as stored; none beyond the count or for a bad entry.
  std::optional<std::string_view> attribute_text(uint64_t a) const;
  // The attributes of an edge with attribute index a, as one object: the
  // text parsed as JSON when it is an object with members; none without a
  // text, for one that does not parse (at most 512 levels deep), is no
  // object, or is empty.
  std::optional<json::Object> edge_attributes(uint64_t a) const;
  // The fence keys: the NodeIds of idx.bin pairs 0, 256, 512, ...
  const std::vector<uint64_t>& fence_keys() const { return fences_; }

 private:
  Topology() = default;
  // The nine images; the optional three hold their empty image when the
  // file is missing.
  struct Images {
    FileImage nodes, adj_fwd, adj_rev, idx, slugs, dict, spatial, edgemeta, collections;
  };
  static Result<Topology> open_images(Images images, bool has_spatial, bool has_edgemeta);
  std::string_view adjacency_image(Direction d) const {
    return d == Direction::Out ? images_.adj_fwd.bytes() : images_.adj_rev.bytes();
  }
  // Node i's block; none when its offsets are bad. Requires: i < N.
  std::optional<std::string_view> block(Direction d, uint64_t i) const;
  Status check_lengths();
  // Decodes every block of one direction, into `keep` when given.
  Status check_adjacency(Direction d, TopoLists* keep) const;
  Status decode_dict();

  Images images_;
  uint64_t n_ = 0;
  uint32_t nodes_version_ = kTopoVersion;
  uint64_t collection_entries_ = 0;
  uint64_t attribute_count_ = 0;
  uint64_t spatial_count_ = 0;
  bool has_spatial_ = false;
  bool has_edgemeta_ = false;
  std::vector<std::string> collection_names_;
  std::vector<std::string> type_names_;
  std::vector<uint64_t> type_hashes_;
  IdMap<uint32_t> collection_map_;
  std::vector<uint64_t> fences_;
};

}  // namespace quendal
