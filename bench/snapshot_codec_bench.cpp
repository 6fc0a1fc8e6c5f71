// The snapshot codec on one large image, for bench/snapshot_bench.py.
//
//   write DIR VECTORS DIM GRAPH_NODES DEGREE BTREES ENTRIES ROUNDS
//     builds the image (vectors of DIM components, one HNSW graph, B-tree
//     records), encodes it ROUNDS times and writes DIR/snapshot.json;
//     prints the median encode time in seconds and the document's size.
//   read DIR ROUNDS
//     reads DIR/snapshot.json ROUNDS times the way the directory open does
//     (streamed through the 8 KiB buffer); prints the median read time, the
//     peak resident memory the first read added, and the heap size of the
//     records it produced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "persist/snapshot.h"

using namespace quendal;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size() + 1, nullptr, 10) * 1024;
  return 0;
}

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

Snapshot build(size_t vectors, size_t dim, size_t graph_nodes, size_t degree, size_t btrees, size_t entries) {
  uint64_t state = 88172645463325252ull;
  Snapshot s;
  s.schemas.emplace();
  s.vectors.emplace();
  for (size_t i = 0; i < vectors; ++i) {
    SnapVector v{"doc:" + std::to_string(i), "embedding", {}};
    for (size_t k = 0; k < dim; ++k)
      v.data.push_back(static_cast<float>(static_cast<double>(next(state) % 2000001) / 1000000.0 - 1.0));
    s.vectors->push_back(std::move(v));
  }
  SnapHnswGraph graph{16, 32, 0.36067376022224085, {}, SnapHnswGraph::EntryPoint{next(state), 3}};
  for (size_t i = 0; i < graph_nodes; ++i) {
    SnapHnswGraph::Node node{next(state), {{}}};
    for (size_t k = 0; k < degree; ++k) node.levels[0].push_back(next(state));
    graph.nodes.push_back(std::move(node));
  }
  s.hnsw_indexes.emplace().push_back(SnapHnsw{"embedding", 1, 16, 200, query::VectorMetric::Cosine, std::move(graph)});
  s.btree_indexes.emplace();
  for (size_t b = 0; b < btrees; ++b) {
    SnapBtree tree{next(state), "field" + std::to_string(b), {}};
    for (size_t e = 0; e < entries; ++e)
      tree.entries.push_back(SnapBtreeEntry{IndexKey::number(static_cast<double>(e) * 0.25), {next(state)}});
    s.btree_indexes->push_back(std::move(tree));
  }
  return s;
}

template <typename T>
size_t heap(const std::vector<T>& v) { return v.capacity() * sizeof(T); }
size_t heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The heap bytes the records occupy (the containers as allocated).
size_t record_bytes(const Snapshot& s) {
  size_t total = sizeof(Snapshot);
  for (const SnapVector& v : *s.vectors) total += heap(v.slug) + heap(v.field) + heap(v.data);
  total += heap(*s.vectors);
  for (const SnapHnsw& h : *s.hnsw_indexes) {
    total += heap(h.field) + heap(h.graph.nodes);
    for (const SnapHnswGraph::Node& n : h.graph.nodes) {
      total += heap(n.levels);
      for (const auto& level : n.levels) total += heap(level);
    }
  }
  total += heap(*s.hnsw_indexes);
  for (const SnapBtree& b : *s.btree_indexes) {
    total += heap(b.field) + heap(b.entries);
    for (const SnapBtreeEntry& e : b.entries) total += heap(e.ids);
  }
  return total + heap(*s.btree_indexes);
}

int write_mode(char** argv) {
  auto n = [&](int i) { return static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)); };
  Snapshot image = build(n(3), n(4), n(5), n(6), n(7), n(8));
  std::vector<double> times;
  size_t bytes = 0;
  for (size_t r = 0; r < n(9); ++r) {
    auto start = std::chrono::steady_clock::now();
    auto json = image.write_json();
    times.push_back(seconds_since(start));
    if (!json.ok()) {
      std::fprintf(stderr, "%s\n", json.error().message.c_str());
      return 1;
    }
    bytes = json->size();
  }
  Status written = write_snapshot_file(argv[2], image);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("%.6f %zu\n", median(times), bytes);
  return 0;
}

int read_mode(char** argv) {
  const int rounds = std::atoi(argv[3]);
  std::vector<double> times;
  size_t peak_added = 0, records = 0;
  for (int r = 0; r < rounds; ++r) {
    const size_t before = status_bytes("VmRSS");
    auto start = std::chrono::steady_clock::now();
    auto snapshot = read_snapshot_file(argv[2]);
    times.push_back(seconds_since(start));
    if (!snapshot.ok() || !snapshot->has_value()) {
      std::fprintf(stderr, "%s\n", snapshot.ok() ? "no snapshot" : snapshot.error().message.c_str());
      return 1;
    }
    if (r == 0) {
      peak_added = status_bytes("VmHWM") - before;
      records = record_bytes(**snapshot);
    }
  }
  std::printf("%.6f %zu %zu\n", median(times), peak_added, records);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 10 && std::string(argv[1]) == "write") return write_mode(argv);
  if (argc == 4 && std::string(argv[1]) == "read") return read_mode(argv);
  std::fprintf(stderr, "usage: %s write DIR VECTORS DIM GRAPH_NODES DEGREE BTREES ENTRIES ROUNDS\n"
                       "       %s read DIR ROUNDS\n", argv[0], argv[0]);
  return 2;
}
