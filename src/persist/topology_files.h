// The topology files of a Database: the writer over its node map and edge
// store, and the load of the files back into those maps for a full open.
// The file formats and the Topology reader live in storage/topology; this
// is the one place that knows both them and the Database.
//
// How a checkpoint uses it:
//   QD_ASSIGN_OR_RETURN(TopologyWriter w, topology_writer_of(db));
//   for (TopoFile f : kTopoFiles) {
//     std::string bytes = w.image(f);     // one file at a time
//     ... write bytes to topo_file_name(f) + ".tmp", flush ...
//   }                                     // each buffer released in turn
// and a full open, once restore has run without nodes from the snapshot:
//   QD_ASSIGN_OR_RETURN(Topology topology, Topology::map_files(dir));
//   QD_TRY(load_topology(db, topology));
// (or load_topology(db, images): the same load over images fetched whole
// into buffers, as the object-store open does).
// load_topology changes nothing when it fails.
//
// The writer skips an edge whose source or target is no node of the node
// map; the snapshot keeps those (edges_outside_topology lists them).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "common/result.h"
#include "geo/spatial_meta.h"
#include "storage/edge_store.h"
#include "storage/topology/topology.h"
#include "storage/topology/topology_writer.h"

namespace quendal {

class Database;

// The writer over every node of the node map (with its spatial summary)
// and every edge between two of them, taken in NodeId order of the source
// and then in the order of its forward list. A type hash without a
// recorded name is written under its 16-digit lower-case hexadecimal form.
// Refuses what the files cannot hold: a collection name or an edge type
// over 65535 bytes, 4,294,967,295 or more attributed edges. The views the
// writer holds point into the Database, which must not change while the
// writer lives.
Result<TopologyWriter> topology_writer_of(const Database& db);

// The files under a paged handle and what its overlay changed of them.
struct PagedBase {
  const Topology& topology;
  // Whether an id was removed through the handle (and not put again).
  std::function<bool(NodeId)> removed;
  // Whether the topology's edges of (source, type hash) were copied into
  // memory, so that the files' entries of that pair no longer count.
  std::function<bool(NodeId, uint64_t)> skipped;
};

// The writer of a paged handle's compaction: the base's nodes that are
// neither removed nor held in memory (their slugs, locations, collections
// and stored summaries), then the in-memory nodes; the base's edges whose
// (source, type) is not skipped, with their attribute texts as stored,
// then the in-memory edges. An attributed base edge whose text edgemeta.bin
// cannot supply (a missing edgemeta.bin included) fails with "topology:
// edgemeta.bin is damaged". The writer's views point into the Database and
// the Topology.
Result<TopologyWriter> topology_writer_of(const Database& db, const PagedBase& base);

// The spatial summary of the node at index i of `t`: from spatial.bin, or
// read from its payload when the files have no spatial.bin.
std::optional<SpatialMeta> topology_node_spatial(const Database& db, const Topology& t, uint64_t i);

// One edge of the edge store that the topology files cannot hold, its
// source or its target being no node.
struct OutsideEdge {
  NodeId from;
  AdjEntry entry;
};
// Every such edge, in the order of the forward lists.
std::vector<OutsideEdge> edges_outside_topology(const Database& db);

// Loads the nodes and edges of the images into the Database's node map,
// collections and edge store, as if they had been put and linked: each
// node with a readable slug under the SeaHash of that slug (with its
// payload location, collection and spatial summary: from spatial.bin, or
// from its payload when there is no spatial.bin), then the edges of
// adj_fwd.bin, attributed ones through apply_link_meta. Payloads are not
// read, except for the spatial summaries without spatial.bin and the
// `_key` of members filed under their collection's name.
// Fails, before it changes anything, with the header errors and
// "topology: {file} is damaged" of Topology::open and check_blocks, and
// with "topology: edgemeta.bin is damaged" for an attribute index that
// edgemeta.bin does not hold (or holds as text that is no JSON object).
// With `keys` at Defer, the members' `_key` is not read: each collection
// is marked keys_unchecked instead (no payload is read then unless
// spatial.bin is missing).
// The checks of the images run side by side on the worker threads of
// vector/worker_pool.h, and so does the `_key` check of a load into an
// empty node map beside the load of the edges (persist/member_keys.h);
// with one CPU they run one after the other. The result is the same.
enum class KeyCheck { Read, Defer };
Status load_topology(Database& db, TopologyImages images, KeyCheck keys = KeyCheck::Read);
// Whether the files' edges of (source, type hash) are to be left out.
using EdgePairSkip = std::function<bool(NodeId, uint64_t)>;
// The same from a Topology already open, e.g. one of Topology::map_files,
// which maps the files instead of reading them into buffers; the edges of
// the pairs `skip` names are not loaded. `slots`, when given, holds the
// collection table index of each dict.bin collection (a paged handle
// interned them at its open, and RENAME TABLE may have filed one under a
// new name since); otherwise each is interned by its name.
Status load_topology(Database& db, const Topology& topology, KeyCheck keys = KeyCheck::Read,
                     const EdgePairSkip& skip = {}, std::span<const uint32_t> slots = {});

}  // namespace quendal
