// The state of one open database and its node and edge writes. A Database
// owns the node map, the collections, the payload store and the edge
// store; every write checks its arguments, appends its log entry, changes
// memory and then runs the after-write hook, in that order.
//
// The writes come in pairs: the public operation (put, link_meta, ...)
// that checks, logs and runs the hook, and its apply step (apply_put,
// apply_link_meta, ...) that only changes memory. The log replay calls the
// apply steps with what was logged, so they take everything they depend on
// as arguments, the time of a put included.
//
// The state is private. Readers reach the stores through view(), the
// storage read view the query layers take; the opens, the statement arms
// and the session change settings through the narrow calls near the end of
// the public part; the batch scopes and the topology load are friends, as
// parts of the Database's own work; tests use lib/test_hooks.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "common/vector_metric.h"
#include "geo/spatial_meta.h"
#include "query/exec/cancel_hook.h"
#include "sql/parse_error.h"
#include "storage/adj_view.h"
#include "storage/edge_store.h"
#include "storage/node_map.h"
#include "storage/store_view.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_sync.h"
#include "vector/hnsw_defaults.h"

namespace quendal {

namespace query {
struct Step;
}
namespace sql {
enum class IndexKind : uint8_t;
}
namespace schema {
struct AlterTableOp;
class SchemaMap;
struct TableSchema;
}
class BtreeIndexes;
class CollectionTable;
class FieldIndexFiles;
class OrderedIndex;
class PayloadCheckpoint;
class PayloadStore;
class SpatialGrid;
class VectorStore;
class WalWriter;
struct FieldTable;
struct HnswGraph;
struct PayloadLocation;
struct CompactIndex;
struct MaterializedView;
// As vector/compact_index.h and lib/view_map.h name them.
using CompactIndexes = std::map<std::string, CompactIndex, std::less<>>;
using ViewMap = std::map<std::string, MaterializedView, std::less<>>;
struct Snapshot;
struct SnapBtree;
struct SnapEdge;
struct RestoreWork;
struct TextIndexes;
struct Bm25Index;
struct GinIndex;
struct GistIndex;
struct SearchIndex;
// The statements queued by an open transaction (statements/transactions.cpp).
struct TxnQueue;
struct TxnQueueDeleter {
  void operator()(TxnQueue* queue) const;
};
// The mapped topology of a paged open, not loaded yet
// (persist/deferred_topology.h).
struct DeferredTopology;
struct IndexOpenMode;
struct OpenOptions;
struct DeferredTopologyDeleter {
  void operator()(DeferredTopology* deferred) const;
};
class Topology;
class TopologyWriter;
class MemberSlots;
struct IndexEntry;


// One line of Database::memory_report.
struct MemoryItem {
  std::string_view name;
  uint64_t bytes = 0;
};

// The form of the log's frames (SET WAL_FORMAT, the open's binary_wal).
enum class WalFormat : uint8_t { Json = 0, Binary = 1 };
// How an UPDATE is logged (SET WAL_MODE): as the Put of every node it
// changed, or as one Update entry that replay runs again.
enum class WalMode : uint8_t { Physical = 0, Logical = 1 };

// final: the FileLayer base has virtual calls and a protected, non-virtual
// destructor, and handles are deleted as Database.
class Database final : public StoreView, private FileLayer {
 public:
  // An empty in-memory database: no log writer, no directory, a memory
  // payload store, every map empty and every flag clear.
  Database();
  // A directory database flushes a log left unsynced by an open bulk scope
  // (a failure is ignored), then closes the log and releases db.lock.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // ---- A paged handle's deferred topology (persist/deferred_topology.h). While
  // one is held, the node lookups, the edge reads and writes and the edge
  // listings (lib/edge_listing.h) see the nodes and edges of the files
  // under the in-memory overlay; every other use must call
  // load_deferred_topology first. The binding's calls and the query entry
  // say which they are.

  // Keeps `topology` mapped with the work restore left for after its load.
  void defer_topology(std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred);
  // The files not loaded yet; null once loaded (or never deferred).
  const Topology* deferred_topology() const;
  // The hash of the collection that a collection index of those files
  // stands for now (RENAME TABLE files one under a new name); none for an
  // index without a collection, or no files.
  std::optional<uint64_t> filed_collection_hash(int32_t files_index) const;
  // Loads the deferred files into the maps and finishes the restore; a
  // damaged file fails it, the files staying deferred, so that every later
  // call fails alike rather than answer without them.
  Status load_deferred_topology();
  // Restore's field-index steps over the merged members of a paged open:
  // the snapshot's records that no image answers, and the rebuilds the
  // schemas ask for. They leave the deferred restore work.
  void restore_paged_field_indexes();
  // Whether a paged handle declares a text index it has not built (only
  // while its open has not reached the index step), so that its
  // checkpoint deletes the text index files instead of writing them
  // (persist/paged_checkpoint.cpp).
  bool text_index_files_unbuilt() const;
  // The index slot of id among the members of `collection`, in either
  // layer of a paged handle (storage/index/ordered_index.h); none for an
  // id that is not a member.
  std::optional<uint32_t> member_slot(NodeId id, uint32_t collection) const;
  // Makes a paged handle's overlay ready for a reader of the text indexes
  // (`text`), of the HNSW graphs (`vectors`) or of the grid: the parts of the open's
  // index step it asks for run over the merged view, once; the files stay
  // mapped. Nothing for any other handle.
  Status ready_overlay_indexes(bool text, bool vectors, bool spatial = false);
  // After a pass over every node of a paged handle (an index build): gives
  // back the pages of the mapped files that the pass left resident, so
  // that the handle's resident memory stays that of its overlay and
  // indexes. Nothing for any other handle.
  void drop_file_pages() const;
  // Makes a paged handle ready for a put of id into `collection` (none for
  // no collection): nothing when its overlay takes the put, otherwise the
  // files are loaded first. Nothing for any other handle.
  Status ready_for_put(NodeId id, std::optional<std::string_view> collection);
  // ready_for_put for a logged put of `text` (a text the put refuses
  // needs nothing).
  Status ready_for_logged_put(std::string_view slug, std::string_view text);
  // The same for the removal of id: a node the files hold needs them
  // loaded, since its compacted edges go with it.
  Status ready_for_remove(NodeId id);
  // Whether a paged handle's overlay takes node writes into `collection`
  // (the collection side of ready_for_put's rule): the statements that
  // rewrite or remove a whole collection ask it first. True for any other
  // handle.
  bool overlay_takes_writes_into(std::string_view collection) const;
  // Makes a paged handle ready for a vector of `field`: a field with a
  // declared vector index or a graph needs the files loaded.
  Status ready_for_vector(std::string_view field);
  // Brings a node that only a paged handle's files hold into the node map
  // with its text at `at` (a statement rewrote it in place), as a put of
  // that text would: it moves to the end of its collection's list, and its
  // summary is read from the text.
  Status adopt_filed_node(std::string_view slug, PayloadLocation at);
  // Holds the open's index step (persist/open_indexes.h) for the load to run;
  // false, holding nothing, when no topology is deferred.
  bool defer_index_step(const IndexOpenMode& mode);

  // ---- The edge overlay of a paged handle (persist/edge_overlay.cpp). The
  // files' edges stay in the files until a write needs one (source, type)
  // pair in memory: that write first takes the pair over, copying every
  // edge of it into the edge store (attributes and `_key` identity
  // included) and marking it, so that the files' entries of the pair are
  // skipped in both directions from then on.

  // Takes over (from, type_hash): nothing when no topology is deferred, the
  // pair is taken already, or the files hold no edge of it. Fails, copying
  // nothing, with "topology: edgemeta.bin is damaged" for an attribute
  // text the files cannot supply, and when the copies would pass the limit
  // of edges with attributes.
  Status take_topology_edges(NodeId from, uint64_t type_hash);
  // Takes over every (source, type) pair of the node's edges in the files,
  // leaving and entering (before the node is removed).
  Status take_topology_edges_of(NodeId node);
  // Whether the files' entries of (from, type_hash) are taken over.
  bool topology_edges_taken(NodeId from, uint64_t type_hash) const;

  // ---- Node lookups: the view's (storage/store_view.h).

  // ---- Node writes.

  // Stores `text` under `slug`, stamped with the time of the put.
  Result<NodeId> put(std::string_view slug, std::string_view text);
  // Puts (slug, text) pairs in order and stops at the first refusal, which
  // it returns. The node lookups of pairs a few places ahead are started
  // early, so that their cache misses overlap the current put.
  Status put_sequence(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  // The memory side of a put made at now_ms, with `value` the parsed text.
  Result<NodeId> apply_put(std::string_view slug, std::string_view text,
                           const json::Value& value, int64_t now_ms);
  // The replay of a logged put: `text` is the stored text, stamped with
  // its own top-level integer `_updated_unix` (the clock when it has
  // none), so the same bytes are stored again.
  Result<NodeId> apply_logged_put(std::string_view slug, std::string_view text);
  // Removes a node with its collection membership and its edges. This is
  // the apply step: callers log and run the hook around it.
  void remove(std::string_view slug);
  // Stores (slug, document) rows in order as nodes, with one log batch
  // and one payload write, and returns their number. The whole list is
  // refused before anything is logged or stored when a document is not an
  // object or a slug's id belongs to another slug, of the database or of
  // an earlier row. A later row of the same slug wins; a node keeps its
  // place in its collection, or moves when its collection changes.
  Result<uint64_t> insert_rows(std::vector<std::pair<std::string, json::Value>> rows);
  // Test hook: the id insert_rows gives a slug (SeaHash when unset).
  NodeId (*TEST_row_id)(std::string_view slug) = nullptr;
  // UPDATE by splicing (statements/update_where.cpp): sets the assigned top-level
  // members and `_updated_unix` (now_ms) in the stored text of every node
  // the plan selects, without parsing whole documents. The change is
  // logged before any payload is written: as one Update entry in logical
  // mode when the plan replays to the same nodes, else as one Put per
  // node. Returns the number of nodes rewritten; a type mismatch against
  // the first node's collection schema refuses the statement unchanged.
  Result<uint64_t> update_where(std::span<const query::Step> steps,
                                std::span<const std::pair<std::string, json::Value>> sets, int64_t now_ms);
  // Installs a node whose payload lies in the store at `at` (a restore or
  // a topology load): its collection and key facts come from the stored
  // text, which is read but not copied; no index and no grid is updated.
  // The summary is kept as given.
  Status restore_stored_node(std::string_view slug, PayloadLocation at,
                             std::optional<SpatialMeta> spatial);

  // ---- Edge writes. Endpoints are slugs and need not be stored nodes.

  Status link(std::string_view from, std::string_view to, std::string_view edge_type);
  // Links each (from, to, type) in turn, as link would, stopping at the
  // first refusal; the lookups of later links are started early.
  Status link_sequence(std::span<const std::array<std::string_view, 3>> triples);
  Status link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta_json);
  Status apply_link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                         std::string_view meta_json);
  Status unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // The replay of an unlink.
  void apply_unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // Records the slug of each end that is no node (see edge_end_slugs).
  void note_edge_ends(std::string_view from, std::string_view to);
  // The slug of a node or of a recorded edge end.
  std::optional<std::string> end_slug(NodeId id) const;
  // Removes the edges of the triple whose attributes equal every member of
  // props_json (all of them for {}). Refuses text that is not a JSON
  // object, before logging.
  Result<uint64_t> unlink_where(std::string_view from, std::string_view to,
                                std::string_view edge_type, std::string_view props_json);
  // The replay form: text that is not an object means no conditions.
  uint64_t apply_unlink_where(std::string_view from, std::string_view to,
                              std::string_view edge_type, std::string_view props_json);
  // Assigns sets_json's members to the attributed edges of the triple that
  // match props_json. Refuses texts that are not JSON objects.
  Result<uint64_t> update_edge(std::string_view from, std::string_view to,
                               std::string_view edge_type, std::string_view props_json,
                               std::string_view sets_json);
  uint64_t apply_update_edge(std::string_view from, std::string_view to,
                             std::string_view edge_type, std::string_view props_json,
                             std::string_view sets_json);

  // ---- Edge reads: the view's (storage/store_view.h).

  // ---- Field indexes. storage/index/field_index.h states the contract every answer
  // keeps: an index answers a step with exactly the members that the
  // per-node test of that step keeps, or not at all.

  // (Re)builds the in-memory index of (SeaHash(collection), field) from
  // the collection's members, replacing an earlier one. A member whose
  // payload cannot be read is left out; one that is not an object or lacks
  // the member is held under Null; one whose member is an array or object
  // is left out. An unknown collection gets an empty index, which later
  // puts into the collection fill.
  void build_btree_index(std::string_view collection, std::string_view field);
  // The index build_btree_index would install for the pair, not installed.
  OrderedIndex collect_btree_index(uint64_t collection_hash, std::string_view field) const;
  // Loads the field-index files of `directory` into field_index_files, by
  // the (collection hash, field) of their names; names that do not parse
  // and files that are not field-index files are skipped without a word.
  // Only the pairs of `records` (the snapshot's field-index records) are
  // loaded: a file left by a dropped index is never opened. Fails with the
  // storage error of a named file that exists and cannot be read; a
  // directory that cannot be listed loads nothing. (field_index_images.cpp)
  Status load_field_index_files(const std::string& directory, const std::vector<SnapBtree>& records);
  // Turns every field-index image of the collection into an in-memory
  // index, in one pass over its entries and without reading a payload, so
  // that the write about to touch the collection keeps it up to date. An
  // id is filed under its member slot; `moving` names an id whose slot the
  // node map no longer (or not yet) tells. Ids with no slot in the
  // collection are left out.
  void absorb_field_index_images(uint64_t collection_hash,
                                 std::optional<std::pair<NodeId, uint32_t>> moving = std::nullopt);
  // The same for every collection (before a checkpoint).
  void absorb_all_field_index_images();
  // Takes the image of (collection, field) out, with the snapshot record a
  // paged handle keeps for it (an index built anew replaces both).
  void drop_field_index_image(uint64_t collection_hash, std::string_view field);
  // Drops each in-memory index that restore installed for a pair that has
  // a loaded image, so that its lookups go to the image (a paged open,
  // once its nodes are in memory).
  void prefer_field_index_images();

  // ---- Table schemas.

  // Records a finished build of `field`'s index of `kind` ("btree", "gin"
  // or "bm25") in every schema that declares it; cannot fail.
  void note_index_in_schemas(std::string_view kind, std::string_view field, uint32_t version);
  // The memory side of CREATE TABLE as the log carries it: reads the
  // schema text and stores the schema under its collection name, replacing
  // an earlier one. A text that does not read changes nothing.
  Status apply_create_table(std::string_view schema_json);
  // CREATE TABLE's memory side for a schema already read: stored under
  // its collection name, replacing an earlier one.
  void put_schema(schema::TableSchema schema);
  // The CREATE TABLE text of the collection's schema; none without one.
  std::optional<std::string> schema_ddl(std::string_view collection) const;

  // ---- Index declarations (statements/index_declarations.cpp). A declaration
  // lives in the collection's IndexHint; the build follows it.

  // Declares `fields` with `kind` in the collection's schema (made, without
  // columns, when it has none) and builds the index over the nodes there
  // are. btree and hash always build; the other kinds only while not
  // replaying. Never fails: a build with nothing to index leaves no index.
  void build_index(std::string_view collection, sql::IndexKind kind, std::span<const std::string> fields);
  // Takes the declaration out of the collection's schema and brings the
  // built index in line; false, changing nothing, when there was none.
  bool drop_index(std::string_view collection, sql::IndexKind kind, std::string_view field);

  // ---- Whole tables (statements/collection_drop.cpp, statements/alter_table.cpp).

  // The in-memory member list of a collection, none without one.
  std::optional<std::vector<NodeId>> find_member_list(uint64_t collection_hash) const;
  // Whether a table of this name exists: it has a schema or members.
  bool table_exists(std::string_view name) const;
  // Removes every in-memory node of the collection, its schema, its
  // ordered indexes and its search index, without logging; the count of
  // nodes removed.
  uint64_t drop_table(std::string_view name);
  // Removes every node of the collection, each logged as a Remove and
  // followed by the after-write hook; schema and indexes stay.
  Status clear_collection(std::string_view name);
  // Applies one ALTER TABLE change; the rows it rewrote (or moved). Writes
  // nothing to the log.
  sql::ParseResult<uint64_t> alter_table(std::string_view table, const schema::AlterTableOp& op);
  // The upkeep of a payload rewritten in place by ALTER TABLE: the text
  // indexes and the spatial summary follow the new text.
  void after_payload_rewrite(NodeId id, std::string_view old_collection, std::string_view old_text,
                             std::string_view new_collection, std::string_view new_text,
                             const json::Value& value);

  // ---- Materialized views (statements/views.cpp). Definitions live in memory
  // only; the rows are ordinary logged nodes of the view's collection.

  // The definitions, by view name.
  const ViewMap& materialized_views() const;
  // Records (or replaces) a definition; its rows are built separately.
  void define_materialized_view(std::string name, MaterializedView view);
  // Runs `query` and puts each row as the node view/key; the count stored.
  sql::ParseResult<uint64_t> build_materialized_view(std::string_view name, std::string_view query,
                                                     std::string_view source);

  // ---- Vectors, by field name and key; the key need not have a node.

  // Logs the vector and stores it, replacing an earlier one of the key.
  // Refuses a NaN or infinite component before logging anything.
  Status put_vector(std::string_view key, std::string_view field, std::vector<float> data);
  // A copy of the stored vector; none when the field or the key has none.
  std::optional<std::vector<float>> get_vector(std::string_view key, std::string_view field) const;
  // The field's store, created empty when missing.
  VectorStore& vector_store_mut(std::string_view field);
  // put_vector's apply step, which the log replay calls too: stores the
  // vector, records the key text when the key has no node (a checkpoint
  // names the vector by it) and keeps the field's graph current.
  void apply_put_vector(std::string_view key, std::string_view field, std::vector<float> data);
  // The store step alone, for writers that rebuild the graphs afterwards.
  void store_vector(std::string_view key, std::string_view field, std::vector<float> data);

  // ---- Spatial summaries and the spatial grid.

  // The summary of a node's geometry; none when it has no geometry with a
  // vertex (or no node).
  const SpatialMeta* spatial_meta(NodeId id) const;
  // The summary of a live node of either layer of a paged handle (from
  // spatial.bin, or from its payload when the files have none);
  // spatial_meta's on any other handle.
  std::optional<SpatialMeta> node_spatial_meta(NodeId id) const override;
  // One (id, summary) item per node that has a summary, in node order.
  std::vector<std::pair<NodeId, SpatialMeta>> spatial_items() const;
  // Builds a fresh grid from spatial_items and installs it, with the rings
  // cache filled for every node whose box is not a single point. A node
  // whose payload cannot be read gets no rings entry. Never fails.
  void rebuild_spatial_grid();
  // The spatialgrid.bin image compaction writes beside the topology files:
  // a fresh grid over spatial_items, encoded; none while the database
  // holds no grid, except on a paged handle, whose grid waits for its
  // first reader. The database's own grid is not changed.
  std::optional<std::string> spatial_grid_file_image() const;
  // ---- Text indexes (lib/text_indexes.h): BM25 and trigram indexes by
  // field name over every node, search indexes by collection. The index
  // readers bring a stale index up to date first.

  // Builds the field's index now, replacing an earlier one. Names that
  // the index files cannot hold (over 65535 bytes; over 65535 fields in a
  // search declaration) are refused with "invalid value: ...".
  Status build_bm25_index(std::string_view field);
  Status build_gin_index(std::string_view field);
  // Rebuilds the field's BM25 index over the members of the collections
  // whose schemas still declare it (DROP INDEX of one of them), or drops
  // it when none does or none of their members holds the field as text.
  // A payload that cannot be read is left out; no build is recorded.
  void rebuild_bm25_over_declaring(std::string_view field);
  // Adds `fields` to the collection's search declarations unless an equal
  // list is there, and builds the collection's index over the last one.
  Status declare_search_index(std::string_view collection, std::vector<std::string> fields);
  // Replaces every trigram signature index by one per JSON path of the
  // text leaves of every node.
  void build_gist_index();
  void drop_gist_index();
  void drop_bm25_index(std::string_view field);
  void drop_gin_index(std::string_view field);
  // Forgets the declaration with these fields (every one when empty).
  void drop_search_index(std::string_view collection, const std::vector<std::string>& fields);
  const Bm25Index* bm25_index(std::string_view field) const override;
  const GinIndex* gin_index(std::string_view field) const override;
  const GistIndex* gist_index(std::string_view path) const override;
  // The trigram index a LIKE over `field` narrows its rows with ("gin" or
  // "gist"), as like_index_candidates finds it, without bringing it up to
  // date; none without one.
  std::optional<std::string_view> trigram_index_kind(std::string_view field) const;
  const SearchIndex* search_index(std::string_view collection) const override;
  // The first search index (by collection name) that holds the node, with
  // the node's record ordinal there.
  std::optional<std::pair<const SearchIndex*, uint32_t>> search_record_of(NodeId id) const override;
  // The top_k best (node, score) pairs of the field's BM25 index, best
  // first, without nodes that no longer exist; empty without an index.
  std::vector<std::pair<NodeId, double>> bm25_search(std::string_view field, std::string_view query,
                                                     uint64_t top_k) const;
  // The text index state; created empty on first use.
  TextIndexes& text_indexes() const;

  // ---- Text index files, as bytes: the checkpoint writes them and the
  // open (or a remote open, from a fetched object) loads them. Stale
  // indexes are brought up to date first.

  Result<std::string> gin_file_bytes() const;
  Result<std::string> search_file_bytes() const;
  // None when there is no BM25 index (no bm25.bin is written then).
  Result<std::optional<std::string>> bm25_file_bytes() const;
  // Installs the indexes of a gin.bin whose fields `declared` lists, and
  // only when every declared field has one; false (nothing changed) on any
  // failure, the caller then rebuilds.
  bool load_gin_file_bytes(std::string_view bytes, const std::vector<std::string>& declared);
  // Installs the indexes of a search.bin that match the search
  // declarations (the last list of each collection), and only when every
  // declaration has one with an equal field list; false (nothing changed)
  // otherwise.
  bool load_search_file_bytes(std::string_view bytes);

  // ---- The text indexes of an open (persist/open_indexes.cpp): the files of
  // the directory loaded when they are current, else rebuilt over every
  // live node from the declarations of the schemas.

  // The search declarations of every schema become the search indexes'
  // field lists; each index is built by its first reader.
  void declare_search_indexes_from_schemas();
  // Every field (collection) a schema declares the kind on, built now.
  void rebuild_bm25_indexes();
  void rebuild_gin_indexes();
  void rebuild_search_indexes();
  // gin.bin and search.bin of the directory `dir`: true when the file was
  // read and installed, false (nothing changed) when it is missing,
  // unreadable, damaged or not current.
  bool load_gin_file(const std::string& dir);
  bool load_search_file(const std::string& dir);
  // ---- HNSW indexes, by vector field name (lib/hnsw_indexes.cpp).

  // The build parameters of a field's last HNSW build, as passed.
  struct HnswParams {
    uint64_t m = kHnswDefaultM;
    uint64_t ef_construction = kHnswDefaultEfConstruction;
  };
  // The parameters of the field's last build; the defaults when none is
  // recorded.
  HnswParams hnsw_build_params(std::string_view field) const;
  // Builds the field's graph from every vector stored under it (in
  // parallel from kHnswParallelBuildMin vectors) and records the graph,
  // (m, ef_construction) as passed and the metric. Fails with "no vectors
  // stored for field '<field>'" when the field has no store, or when a
  // build insertion fails; the maps are unchanged then.
  Status build_hnsw_with_params(std::string_view field, uint64_t m, uint64_t ef_construction,
                                VectorMetric metric);
  // Rebuilds the field's graph over the vectors of the declaring
  // collections' members, one insertion at a time with the fixed defaults;
  // removes the graph when no collection declares the field or none of
  // their members has a vector. Parameters and metric are kept.
  void build_hnsw_index(std::string_view field);
  // Rebuilds every declared vector field that has stored vectors, with its
  // recorded parameters (or the defaults) and the Cosine metric; a field
  // without vectors keeps the graph it has.
  void rebuild_hnsw_indexes();
  // Every field some schema declares a vector index on, each once.
  std::vector<std::string> declared_vector_fields() const;
  // Installs one HNSW record of a snapshot: a version-1 record whose limits
  // are sound (m >= 2, a finite level_mult of at most 1/ln 2, an entry
  // point that is a node of the graph, or no nodes at all) is installed as
  // read; any other is rebuilt from the stored vectors with the record's
  // m, ef_construction and metric.
  void restore_hnsw_record(std::string_view field, uint32_t version, uint64_t m,
                           uint64_t ef_construction, VectorMetric metric, HnswGraph graph);
  // Writes the compact indexes to `path` (vecidx.bin); nothing when there
  // are none, which is always so today.
  Status write_vecidx_file(const std::string& path) const;

  // ---- Memory.

  // Releases spare capacity of the node map, the collections and the
  // ordered indexes; changes no answer.
  void trim_memory();
  // An in-memory store rewritten with its live payloads, the bytes of
  // replaced and removed ones freed; the node records follow their
  // payloads. Nothing for the other stores.
  // Requires: no view into the store is held (a point between writes).
  void reclaim_payloads();
  // The same once the dead bytes exceed the live ones and
  // kReclaimFloorBytes: a rewrite then copies fewer bytes than the writes
  // since the last one left dead, a constant cost per byte written.
  void reclaim_payloads_when_due();
  static constexpr uint64_t kReclaimFloorBytes = uint64_t{8} << 20;
  // Estimated bytes per structure, under fixed names.
  std::vector<MemoryItem> memory_report() const;

  // ---- The log. Without a writer (in memory) nothing is logged and
  // nothing fails. With one, a write failure, a failed flush to disk or a
  // failed payload write is fatal (FatalError) and leaves the database
  // failed: every later write call is refused, before it changes anything,
  // with the same kind of failure. Reads go on working.

  // Appends one entry as one frame and hands it to the system; flushes it
  // to disk unless bulk mode or the no-sync option is on. Refuses an entry
  // too large for a frame, appending nothing.
  Status wal_append(const WalEntry& entry);
  // Appends one frame per entry, all or none checked first, and hands them
  // to the system; never flushes to disk. Fatal on a failed write.
  Status append_wal_batch(std::span<const WalEntry> entries);
  // Flushes the log to disk; nothing without a writer or with no-sync.
  void sync_wal();
  // Ends the call fatally with "quendal: WAL fsync failed" when a sync
  // failed.
  void wal_fsync_expect(const Status& synced);
  // Raises the failure of a database whose log or payload file failed.
  void check_writable() const;
  // Frames held back by a batch call (hold_wal_frames) go to the system.
  void release_held_wal();
  bool has_wal_writer() const { return wal_writer_ != nullptr; }
  WalWriter* wal_writer() const { return wal_writer_.get(); }
  // SET WAL_SYNC, kept in the database and in its writer. Every mode
  // flushes to disk alike.
  void set_wal_sync(WalSync mode);
  // Installs the writer the open made; sets the log form byte from it.
  void install_wal_writer(std::unique_ptr<WalWriter> writer);
  // The identity of the checkpoint in place, set by the open from
  // checkpoint.sums and by each compaction.
  std::optional<uint32_t> checkpoint_identity() const { return checkpoint_identity_; }
  void set_checkpoint_identity(std::optional<uint32_t> identity) { checkpoint_identity_ = identity; }

  // ---- Replay. Applies one replayed entry to memory; whatever it fails
  // on is dropped. Never logs and never runs the after-write hook.
  void apply_wal_entry(OwnedWalEntry&& entry);
  // Whether applying `entry` can leave saved index files stale.
  static bool changes_indexed_state(const OwnedWalEntry& entry);

  // ---- Checkpoints (lib/compaction.h, persist/restore.h).

  // Writes the state into the directory's files as one checkpoint and
  // starts a new log; without a directory it reclaims the payload bytes
  // (reclaim_payloads) and trims memory.
  Status compact();
  // SET WAL_FORMAT: 0 JSON, 1 binary. Compacts so that the new log has
  // the new form; afterwards the byte names the form of the log in use,
  // the previous one when the compaction failed before its rotation.
  Status switch_wal_format(WalFormat format);
  // The snapshot.json content of a checkpoint; only reads the state.
  Snapshot build_snapshot_image() const;
  // Applies a read snapshot (persist/restore.h); the index work it collects
  // runs in finish_restore, once every node is in memory.
  RestoreWork restore_snapshot(Snapshot snapshot, bool nodes_from_snapshot);
  void finish_restore(RestoreWork work);
  // Links the edge records of a snapshot (those whose end is no node), as
  // the restore does, after whatever edges the store or the files hold.
  void restore_edge_records(const std::vector<SnapEdge>& records);
  // Installs the index of each field-index record: from its entries when
  // they are the collection's current members, else built from the
  // payloads. Either layer of a paged handle counts.
  void install_btree_records(std::vector<SnapBtree> records);
  // The teardown's compaction: only with compact_on_close at 1, a
  // directory, a usable log above 4,096 bytes and no failure unwinding.
  void close_hook();

  // ---- Services around the writes.

  // The hook every completed write runs last.
  void after_write();
  // Runs the index work queued while defer_upkeep was set and clears it.
  void flush_deferred_index_work();
  void flush_change_events() {}
  // The time of a put: batch_now_ms when set, else the UTC clock.
  int64_t put_time_ms() const;

  // ---- Read access: the stores read-only, under the names the query
  // layers use (view().nodes(), view().payloads(), ...). Inside the
  // Database, the private members of those names are the writable stores
  // and hide the view's accessors.
  const StoreView& view() const { return *this; }

  // ---- Set by the opens (persist/database_open.cpp, persist/read_only_open.cpp,
  // persist/remote_open.cpp) before the first write.

  // The database directory, and db.lock's descriptor, which the teardown
  // releases.
  void attach_directory(std::string path, int lock_fd);
  // The payload store the open made, replacing the empty one.
  void install_payload_store(PayloadStore store);
  // Whether puts store binary records, and the field table they use.
  void set_payload_format(bool binary, FieldTable fields);
  // The directory open's options: log growth, overlay size, compaction
  // and syncing.
  void apply_open_options(const OpenOptions& options);
  // Set while the open replays the log.
  void set_replaying(bool on) { replaying = on; }
  // A read-only handle: every write and compaction is refused from now on.
  void set_read_only() { read_only = true; }
  bool is_read_only() const { return read_only; }

  // ---- Settings the statements and the session change.

  // SET WAL_MODE.
  void set_wal_mode(WalMode mode) { wal_mode = mode; }
  // The layer-0 breadth override of k-nearest searches; none for the
  // default.
  void set_hnsw_ef_search(std::optional<uint64_t> ef) { ef_search = ef; }
  // Bulk mode by hand (the session's begin_bulk and end_bulk); the end
  // syncs the log and runs the after-write hook.
  void begin_bulk() { bulk = true; }
  void end_bulk();

  // ---- Transactions (statements/transactions.cpp).

  // The statements BEGIN queues; null when no transaction is open.
  TxnQueue* txn_queue() const { return txn_buffer.get(); }
  void set_txn_queue(std::unique_ptr<TxnQueue, TxnQueueDeleter> queue) { txn_buffer = std::move(queue); }
  std::unique_ptr<TxnQueue, TxnQueueDeleter> take_txn_queue() { return std::move(txn_buffer); }
  // COMMIT runs its queue between these; auto-compaction waits meanwhile.
  void enter_commit() { ++txn_depth; }
  void leave_commit() { --txn_depth; }

  // ---- Test hooks.

  // Sees every entry wal_append is given, writer or not.
  void (*TEST_wal_observer)(const WalEntry& entry, void* context) = nullptr;
  void* TEST_wal_observer_context = nullptr;
  // The longest payload a put may store (kMaxPayloadLen, which the
  // constructor sets).
  uint64_t TEST_payload_len_limit;
  // A put reads its payload's facts with the JSON reader alone, never the
  // quick scan, so tests can compare the two.
  bool TEST_facts_by_reader = false;
  // How often sync_wal and flush_deferred_index_work ran.
  uint32_t TEST_wal_syncs = 0;
  uint32_t TEST_index_flushes = 0;
  // While set, a paged handle refuses to load its files: the load fails
  // with an error and is counted, so a test proves that a call ran over
  // the overlay (a load some caller swallows still counts).
  bool TEST_refuse_topology_load = false;
  uint32_t TEST_topology_loads_refused = 0;
  // How often a paged handle merged a collection's member list from its
  // files and overlay (a decode of the files' list each).
  mutable uint64_t TEST_member_lists_merged = 0;

 private:
  // The scopes that set and restore the bulk, deferred-upkeep, held-frame
  // and batch-clock flags below (lib/write_batch.h, lib/bulk_section.h);
  // the topology files' load, which fills the stores as restore does
  // (persist/topology_files.cpp); and the tests' hooks (lib/test_hooks.h).
  friend class WriteBatch;
  friend class BulkSection;
  friend class StatementLog;
  friend class TopologyFiles;
  friend struct TestHooks;

  // ---- State. The stores keep the names of the view's accessors (see
  // view()).

  // The node map and the edge store, which the view's inline lookups read.
  NodeMap nodes;
  EdgeStore edges;
  // The other stores live in one allocation (lib/database.cpp), so that
  // this header names them without including their headers: editing one
  // of them rebuilds the files that use that store, not every file that
  // includes this one. Each reference below names its store there, as the
  // member code always has; none is ever rebound. Never null.
  struct HeldStores;
  explicit Database(std::unique_ptr<HeldStores> held);
  std::unique_ptr<HeldStores> held_;
  // Member lists and recorded names, by collection hash.
  CollectionTable& collections;
  // Stored vectors by field name.
  VectorStores& vectors;
  // The declared schema of each collection that has one.
  schema::SchemaMap& schemas;
  // Key texts of stored vectors whose key had no node when stored, so that
  // a snapshot can name them.
  IdMap<std::string> vector_keys;
  // The slugs of edge ends that were no node when linked, so that a
  // checkpoint can name the edge.
  IdMap<std::string> edge_end_slugs;
  // The HNSW graph of each vector field that has one, with the parameters
  // and metric of its last build (snapshots record them; rebuilds reuse
  // them).
  HnswGraphs& hnsw_graphs;
  std::map<std::string, HnswParams, std::less<>> hnsw_params;
  std::map<std::string, VectorMetric, std::less<>> hnsw_metrics;
  // The layer-0 breadth override of k-nearest searches (set_hnsw_ef_search).
  std::optional<uint64_t> ef_search;
  // Never filled: no operation builds a compact index yet. Never null.
  std::unique_ptr<CompactIndexes> compact_indexes;
  // In-memory ordered indexes, kept in step with put and remove.
  BtreeIndexes& btree_indexes;
  // Field-index file images loaded by load_field_index_files. An image is
  // never changed; the first write to its collection turns it into an
  // in-memory index (absorb_field_index_images) and takes it out.
  FieldIndexFiles& field_index_files;
  // The payload texts (or binary records) of every node.
  PayloadStore& payloads;
  // The spatial summary of every node whose payload has a geometry, kept
  // beside the node map so that nodes without one cost nothing.
  std::unordered_map<NodeId, SpatialMeta> spatial_metas;
  // The spatial grid, once CREATE INDEX ... USING spatial built one; put
  // and remove keep it current.
  std::unique_ptr<SpatialGrid> spatial_grid;
  // Batches and bulk statements: text index work deferred while
  // defer_upkeep is set, each name at most once, for
  // flush_deferred_index_work to run (nothing queues any yet).
  std::vector<std::string> pending_bm25;
  std::vector<std::string> pending_gin;
  std::vector<std::string> pending_search;

  // Materialized view definitions by view name; never logged. Never null.
  std::unique_ptr<ViewMap> views;
  // The one time every put of a batch is stamped with (WriteBatch).
  std::optional<int64_t> batch_now_ms;
  // Auto-compaction: the log size past which a write compacts.
  uint64_t wal_compact_bytes = 0x4000000;
  // Paged opens: the in-memory node count past which a write compacts.
  uint64_t overlay_node_limit = 200000;
  // Transactions: BEGIN depth; statements queue while it is above 0.
  int32_t txn_depth = 0;
  // Auto-compaction: writes counted since the open (every 64th checks).
  uint32_t write_count = 0;
  // The close hook: compact at teardown (the open option's byte 1).
  bool compact_on_close = false;
  // Compaction: set while one runs, so that its own writes do not start
  // another.
  bool compacting = false;
  // The log writer and compaction's new log.
  WalFormat wal_format = WalFormat::Json;
  // The identity of the checkpoint in place (checkpoint.sums), which every
  // log the handle starts names (storage/wal/wal_mark.h); none beside a
  // checkpoint written before identities, or without a checkpoint.
  std::optional<uint32_t> checkpoint_identity_;
  // Bulk mode (begin_bulk, batches, bulk statements): log appends are not
  // synced and the after-write hook does nothing.
  bool bulk = false;
  // Batches and bulk statements: index upkeep is queued in the pending
  // lists and run by flush_deferred_index_work.
  bool defer_upkeep = false;
  // UPDATE logging (update_where).
  WalMode wal_mode = WalMode::Physical;
  // Auto-compaction runs (every directory open turns it on).
  bool auto_compact = false;
  // The open's no_sync option: log appends are never flushed to disk.
  bool no_sync = false;
  // SET WAL_SYNC, passed to the log writer.
  WalSync wal_sync = WalSync::Full;
  // Set while the open replays the log: index declarations record and
  // build nothing.
  bool replaying = false;
  // Set by a read-only open (a directory's or a remote one): every write
  // and compaction is refused before it changes anything.
  bool read_only = false;
  // Set by put_many and link_many: their frames go to the system at the
  // call's end (release_held_wal) instead of one by one.
  bool hold_wal_frames = false;
  // The log group of the statement running on its own (lib/statement_log.h).
  // A statement's first frame waits in the writer's pending bytes, from
  // first_at on, until a second entry shows whether TxnBegin goes before it.
  struct StatementGroup {
    bool armed = false;    // a StatementLog scope is open
    bool begun = false;    // its TxnBegin is among the frames
    bool holding = false;  // its one frame so far is pending at first_at
    size_t first_at = 0;
  };
  StatementGroup statement_group_;
  // The database directory, empty in memory; db.lock's descriptor, -1
  // when none is held.
  std::string directory;
  int lock_fd = -1;
  // The statements of an open transaction; absent when none is open.
  std::unique_ptr<TxnQueue, TxnQueueDeleter> txn_buffer;

 public:
  // The top-level facts of a payload that stamping a put depends on.
  struct PayloadFacts;

 private:
  struct PutPlan;
  struct RowPlan;
  void commit_row(const RowPlan& row, PayloadLocation at);
  // Schema, index and logical-update entries of the log: their apply
  // steps belong to the statement executor.
  void apply_statement_entry(const OwnedWalEntry& entry);
  [[noreturn]] void fail_wal(const char* message);
  // Adds the entries' frames behind the pending ones, TxnBegin first when
  // they make the running statement's entries two or more.
  Status add_frames(std::span<const WalEntry> entries);
  // Hands the pending frames to the system unless they are held back.
  void write_out_frames();
  // The statement group's scope: begin arms a group (false, arming none,
  // without a writer, inside COMMIT or inside another group); end writes
  // TxnEnd behind a begun group and hands the frames to the system, unless
  // the database can no longer write.
  bool begin_statement_group();
  void end_statement_group();
  bool writable() const;
  // The log rotation of a compaction (persist/compaction.cpp).
  Status rotate_wal();
  // Once a checkpoint is committed: the payload store on the checkpoint's
  // payload file, and the in-memory nodes at their new payload offsets.
  void follow_payload_file(PayloadCheckpoint& payload_file);
  // Every 64th counted write: compacts when the log has grown past
  // wal_compact_bytes.
  void auto_compact_check();
  Result<NodeId> put_node(NodeId id, std::string_view slug, std::string_view text);
  // Writes the stamped text into the payload store's free room when it
  // can (stored there only by commit_put), so it is not copied again.
  Result<PutPlan> plan_put(NodeId id, std::string_view slug, std::string_view text,
                           const PayloadFacts& facts, int64_t now_ms);
  // The decimal text of a stamp time (see stamp_text_).
  std::string_view stamp_text(int64_t now_ms) const;
  // The collection table index of a name, interned when new.
  uint32_t collection_index(std::string_view name);
  Status check_payload_length(size_t length) const;
  void commit_put(const PutPlan& plan, std::optional<SpatialMeta> spatial);
  // Sets or clears a node's summary and keeps the grid, when there is
  // one, in step: the node leaves the grid, then rejoins with its summary.
  void update_spatial(NodeId id, std::optional<SpatialMeta> spatial);
  // update_spatial with the summary of a stored text, read as a put reads
  // it: a statement that rewrites payloads in place keeps the summaries
  // and the grid as a put of the new text would.
  void update_spatial_of_text(NodeId id, std::string_view text);
  // RENAME TABLE once the names are checked: the schema, the member list
  // and every member's `_collection` move; the count of members.
  uint64_t rename_table(std::string_view table, std::string_view new_name);
  // Marks what a put or a remove changes in the text indexes; `old_text`
  // is the node's stored payload before the write (none for a new node).
  void text_upkeep(NodeId id, std::string_view old_collection, std::optional<std::string_view> old_text,
                   std::string_view new_collection, std::optional<std::string_view> new_text);
  void refresh_text_index_bm25(std::string_view field) const;
  void refresh_text_index_gin(std::string_view field) const;
  void refresh_text_index_search(std::string_view collection) const;
  void append_new_gin_nodes() const;
  void leave_collection(uint32_t collection, uint32_t pos);

  // Index upkeep. unindex_member takes a member out of every index of its
  // collection (before it leaves the member list); index_member files a
  // member under the keys of `stored`, the text its put stores.
  void unindex_member(const NodeData& node);
  void index_member(uint64_t collection_hash, NodeId id, uint32_t slot, std::string_view stored);
  // unindex_member for a member filed under `slot`.
  void unindex_at(const NodeData& node, uint32_t slot);
  // The slots the index upkeep reads: member_pos, and on a paged handle
  // the filed slot of an id only its files hold (field_index_images.cpp).
  MemberSlots member_slots() const;
  // The filed slot (storage/index/ordered_index.h) of an id the files hold
  // and the overlay did not remove; none otherwise, or when its node index
  // does not fit a slot.
  std::optional<uint32_t> filed_slot(NodeId id) const;
  // A paged handle's first write to a node only its files hold: the files'
  // record leaves every index of its collection, images converted first.
  void unindex_filed(NodeId id);
  // The in-memory indexes, taken out as their entries before a load of the
  // files and put back under the slots of the loaded node map (no payload
  // read): the load renumbers every member.
  struct HeldFieldIndex {
    uint64_t collection_hash = 0;
    std::string field;
    std::vector<IndexEntry> entries;
  };
  std::vector<HeldFieldIndex> hold_field_indexes();
  void put_back_field_indexes(std::vector<HeldFieldIndex> held);
  // Moves a member, in the indexes of the named fields only, from the keys
  // of `old_text` to those of `new_text` (a splice UPDATE's rewrite, which
  // keeps the member's slot).
  void refile_member(const NodeData& node, std::span<const std::string> fields, std::string_view old_text,
                     std::string_view new_text);
  // Tells the collection's indexes that its member list drops its dead
  // slots; called right before the list does.
  void squeeze_index_slots(uint32_t collection);

  // Vector index upkeep: whether some table schema declares a vector index
  // on the field, the collections that do, and the insertion of a stored
  // vector into the field's graph (put_vector's last steps).
  bool declares_vector_index(std::string_view field) const;
  std::vector<std::string> vector_index_collections(std::string_view field) const;
  void index_stored_vector(std::string_view field, NodeId id);

  // Whether link_meta with this value would take a new meta id, and the
  // refusal when none is left.
  Status check_meta_capacity(NodeId from, uint64_t type_hash, const json::Value& value) const;
  void apply_link_meta_value(NodeId from, NodeId to, uint64_t type_hash,
                             std::string_view edge_type, const json::Value& value);
  uint64_t unlink_matching(NodeId from, NodeId to, uint64_t type_hash,
                           const json::Object& conditions);
  uint64_t update_matching(NodeId from, NodeId to, uint64_t type_hash,
                           const json::Object& conditions, const json::Object& sets);
  bool edge_matches(uint64_t type_hash, uint32_t meta_id, const json::Object& conditions) const;
  // link with the ends' ids and the type's hash already worked out.
  Status link_hashed(std::string_view from, std::string_view to, std::string_view edge_type,
                     NodeId from_id, NodeId to_id, uint64_t type_hash);
  // note_edge_ends for one end whose id is known.
  void note_edge_end(NodeId id, std::string_view slug);

  // The file layer of a paged handle (storage/store_view.h): the view's
  // lookups call these while deferred_ is set. merged_edges and the edge
  // hooks are in persist/edge_overlay.cpp, the node hooks in
  // lib/deferred_topology.cpp.
  AdjView merged_edges(NodeId node, bool incoming) const override;
  std::optional<json::Object> paged_edge_attributes(uint32_t attribute) const override;
  uint64_t paged_edge_count() const override;
  std::optional<PayloadLocation> paged_payload_location(NodeId id) const override;
  // Keeps the view's file layer in step with deferred_: every change of
  // deferred_ calls it.
  void sync_file_layer() { set_file_layer(deferred_ ? static_cast<const FileLayer*>(this) : nullptr); }
  // The type names of the deferred files, shared with the edge store's.
  void register_topology_types();

  std::unique_ptr<WalWriter> wal_writer_;
  bool wal_failed_ = false;
  uint32_t last_collection_ = kNoCollection;  // see collection_index
  mutable std::unique_ptr<TextIndexes> text_;
  std::unique_ptr<DeferredTopology, DeferredTopologyDeleter> deferred_;
  // The files' record of id, unless the overlay removed it.
  NodeRef paged_node(NodeId id) const override;
  // The merged lookups of a paged handle (persist/deferred_topology.cpp).
  const std::vector<NodeId>& paged_members(uint32_t collection) const override;
  size_t paged_node_count() const override;
  std::vector<NodeId> paged_node_ids() const override;
  void paged_member_ranks(std::span<const NodeId> ids, std::vector<uint64_t>& out) const override;
  const std::vector<NodeId>& filed_odd_keys(uint32_t collection) const override;
  // Drops the member lists a paged handle keeps; every node write to its
  // overlay calls it (before and after its change). Nothing otherwise.
  void drop_member_lists() const;
  // Whether the files of a paged handle hold id and the overlay did not
  // remove it.
  bool files_hold(NodeId id) const override;
  // Whether every node index of the files fits a filed slot, so that the
  // field indexes can hold the files' members (field_index_images.cpp).
  bool filed_slots_fit() const;
  // A paged handle's removal of a node held only by the files: its
  // collection loses the name with its last member.
  void forget_filed_member(NodeId id);
  // Whether a collection table entry has no member left in either layer;
  // on a paged handle mostly settled without merging its member lists.
  bool collection_emptied(uint32_t collection) const;
  // Takes a node's record out of the node map, its collection and the
  // indexes that file it (the text indexes only with `upkeep_text`); its
  // edges, vectors and grid entry stay. False when the node map holds no
  // record of id.
  bool take_node_record(NodeId id, bool upkeep_text = true);
  // The collection and stored text a node had before a write, for the
  // text indexes' upkeep: from its record in the node map or, on a paged
  // handle, in the files; nothing for a node neither holds.
  void read_old_text(NodeId id, const NodeData* node, std::string& old_collection,
                     std::optional<std::string>& old_text) const;
  // Records, or (at a put of id) clears, the removal of a node the files
  // hold.
  void note_removal(NodeId id);
  void forget_removal(NodeId id);
  // Records that a paged handle's nodes changed since its checkpoint, so
  // that the open's index step held for later rebuilds what the index
  // files saved with it hold.
  void note_nodes_changed();
  // Drops a paged handle's snapshot record of the field-index image of
  // (collection, field), which has left the images.
  void forget_image_record(uint64_t collection_hash, std::string_view field);
  // Whether the overlay can keep the text indexes and the grid that exist
  // in step with a node write.
  bool overlay_keeps_indexes() const;
  // spatial_items of a paged handle.
  std::vector<std::pair<NodeId, SpatialMeta>> paged_spatial_items() const;
  // Whether the overlay takes a put of id into `collection` as it is.
  bool overlay_takes_put(NodeId id, std::optional<std::string_view> collection) const;
  // A paged handle's checkpoint without loading (persist/paged_checkpoint.cpp):
  // the indexes a checkpoint writes brought up over the overlay; the
  // topology writer over both layers; the field-index records and files
  // carried from the files; and the re-base onto the files just installed
  // (`image` is the snapshot written with them).
  void ready_paged_checkpoint();
  Result<TopologyWriter> paged_topology_writer() const;
  void carry_field_index_records(Snapshot& image, std::vector<std::string>& kept_files) const;
  // False when the handle stays on its old files.
  bool rebase_overlay(const Snapshot& image);
  // Whether a collection has a field index in any form (in memory, as a
  // file image, or waiting in the deferred restore work).
  bool has_field_index(uint64_t collection_hash) const;
  // Where a put's stamped text is built; reused so that a put allocates
  // nothing for it.
  mutable std::string stamp_buffer_;
  // The decimal text of the last stamp time: the puts of a batch share one
  // time, so it is formatted once per batch.
  mutable std::optional<int64_t> stamp_text_ms_;
  mutable std::string stamp_text_;
};

// The refusal of every write through a read-only handle.
inline constexpr const char* kReadOnlyRefusal = "database is opened read-only";
// The text a read-only handle refuses a write with: kReadOnlyRefusal, or
// the remote store's own refusal when its payloads live in an object store.
const char* read_only_refusal(const Database& db);

}  // namespace quendal
