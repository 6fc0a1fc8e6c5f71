// The Database's HNSW indexes: the bulk build of a field, the rebuilds
// over declaring collections, the restore of a snapshot record, and the
// insertion that follows each stored vector. The graphs, their build
// parameters and their metrics are three maps keyed by field name; a graph
// belongs to a field name, not to a collection.
#include <unordered_set>

#include "common/hash.h"
#include "common/large_alloc.h"
#include "lib/database.h"
#include "vector/compact_index.h"
#include "vector/hnsw_build.h"
#include "vector/hnsw_insert.h"

namespace quendal {

Status Database::build_hnsw_with_params(std::string_view field, uint64_t m, uint64_t ef_construction,
                                        VectorMetric metric) {
  auto store = vectors.find(field);
  if (store == vectors.end()) return make_error("no vectors stored for field '" + std::string(field) + "'");
  // The field's vectors are all in: what their growth left spare goes
  // back before the graph takes its own memory.
  store->second.release_spare();
  QD_ASSIGN_OR_RETURN(VectorBatch batch, batch_from_store(store->second));
  Result<HnswGraph> built = hnsw_build(batch, m, ef_construction, metric);
  // The build's scratch is many small blocks, far more than the graph
  // keeps: the heap gives them back rather than keep them resident.
  release_free_heap();
  if (!built.ok()) return std::move(built).error();
  HnswGraph graph = std::move(built).value();
  hnsw_graphs.insert_or_assign(std::string(field), std::move(graph));
  hnsw_params.insert_or_assign(std::string(field), HnswParams{m, ef_construction});
  hnsw_metrics.insert_or_assign(std::string(field), metric);
  return {};
}

void Database::build_hnsw_index(std::string_view field) {
  auto graph = hnsw_graphs.find(field);
  auto drop = [&] {
    if (graph != hnsw_graphs.end()) hnsw_graphs.erase(graph);
  };
  std::vector<std::string> declaring = vector_index_collections(field);
  auto store = vectors.find(field);
  if (declaring.empty() || store == vectors.end()) return drop();
  std::unordered_set<NodeId> members;
  for (const std::string& c : declaring)
    if (auto ids = collection_members(seahash(c))) members.insert(ids->begin(), ids->end());
  VectorStore selected;
  store->second.for_each([&](NodeId id, std::span<const float> v) {
    if (members.count(id)) selected.set(id, std::vector<float>(v.begin(), v.end()));
  });
  if (selected.empty()) return drop();
  HnswGraph built = hnsw_build_by_insertion(selected, hnsw_metric(field));
  hnsw_graphs.insert_or_assign(std::string(field), std::move(built));
}

void Database::rebuild_hnsw_indexes() {
  for (const std::string& field : declared_vector_fields()) {
    if (vectors.find(field) == vectors.end()) continue;
    auto p = hnsw_params.find(field);
    HnswParams params = p == hnsw_params.end() ? HnswParams{} : p->second;
    (void)build_hnsw_with_params(field, params.m, params.ef_construction, VectorMetric::Cosine);
  }
}

namespace {

// A stored graph this system's builders could have made, at least in the
// limits every walk and insertion relies on (the level draw and the
// descent): anything else is rebuilt rather than trusted.
bool restorable(const HnswGraph& g) {
  if (!g.has_sound_parameters()) return false;
  if (g.nodes.empty()) return true;
  return g.entry_point && g.nodes.find(g.entry_point->id) != nullptr;
}

}  // namespace

void Database::restore_hnsw_record(std::string_view field, uint32_t version, uint64_t m,
                                   uint64_t ef_construction, VectorMetric metric, HnswGraph graph) {
  if (version == 1 && restorable(graph)) {
    hnsw_graphs.insert_or_assign(std::string(field), std::move(graph));
    hnsw_params.insert_or_assign(std::string(field), HnswParams{m, ef_construction});
    hnsw_metrics.insert_or_assign(std::string(field), metric);
    return;
  }
  // The recorded graph goes whether or not the rebuild succeeds.
  if (auto old = hnsw_graphs.find(field); old != hnsw_graphs.end()) hnsw_graphs.erase(old);
  (void)build_hnsw_with_params(field, m, ef_construction, metric);
}

void Database::index_stored_vector(std::string_view field, NodeId id) {
  auto graph = hnsw_graphs.find(field);
  auto params = hnsw_params.find(field);
  HnswParams p = params == hnsw_params.end() ? HnswParams{} : params->second;
  if (graph == hnsw_graphs.end()) {
    if (!declares_vector_index(field)) return;
    graph = hnsw_graphs.emplace(std::string(field), HnswGraph::with_m(p.m)).first;
  }
  const VectorStore& store = vectors.find(field)->second;
  hnsw_insert_vector(graph->second, id, *store.find(id), store, p.ef_construction, hnsw_metric(field));
}

Status Database::write_vecidx_file(const std::string& path) const {
  return quendal::write_vecidx_file(*compact_indexes, path);
}


Database::HnswParams Database::hnsw_build_params(std::string_view field) const {
  auto p = hnsw_params.find(field);
  return p == hnsw_params.end() ? HnswParams{} : p->second;
}

}  // namespace quendal
