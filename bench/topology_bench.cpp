// Topology files: the writer, the full load and the paged lookups, each
// next to the in-memory work it stands for. Loads N nodes (200,000 by
// default) of about 100 bytes in 3 collections and 2N edges of 3 types,
// every tenth with attributes, through Database::put and link, then prints
// one figure per line as "name value":
//   - load_s: the puts and links; write_s: the writer and its nine images;
//     bytes: their total size;
//   - restore_s: load_topology of those images into a fresh Database;
//   - map_open_s: Topology::map_files over the files written to a temporary
//     directory;
//   - resolve_mem_ns / resolve_paged_ns: resolving a random existing slug
//     to its payload location, through the node map and through
//     find_node + node_record + slug of the mapped files;
//   - out_mem_ns / out_paged_ns: listing a random node's outgoing edges
//     (peer id, type hash), from the edge store and from the files.
// Usage: quendal_topology_bench [N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/test_hooks.h"
#include "persist/topology_files.h"

using namespace quendal;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string slug_of(uint64_t i) {
  static const char* kCollections[] = {"users", "items", "orders"};
  return std::string(kCollections[i % 3]) + "/k" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  Database db;
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    std::string slug = slug_of(i);
    std::string text = "{\"_collection\":\"" + slug.substr(0, slug.find('/')) + "\",\"name\":\"name number " +
                       std::to_string(i) + "\",\"v\":" + std::to_string(i) + "}";
    if (!db.put(slug, text).ok()) return 1;
  }
  std::mt19937_64 rng(7);
  static const char* kTypes[] = {"knows", "likes", "owns"};
  for (uint64_t e = 0; e < 2 * n; ++e) {
    std::string from = slug_of(rng() % n), to = slug_of(rng() % n);
    Status s = e % 10 == 0 ? db.link_meta(from, to, kTypes[e % 3], R"({"w":1.5,"s":"x"})")
                           : db.link(from, to, kTypes[e % 3]);
    if (!s.ok()) return 1;
  }
  std::printf("nodes %llu\nload_s %.4f\n", static_cast<unsigned long long>(n), seconds_since(start));

  const std::string dir = std::filesystem::temp_directory_path() / ("quendal_topo_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  start = Clock::now();
  Result<TopologyWriter> w = topology_writer_of(db);
  if (!w.ok()) return 1;
  TopologyImages images;
  std::string* slots[] = {&images.nodes, &images.adj_fwd, &images.adj_rev, &images.idx, &images.slugs, &images.dict};
  size_t bytes = 0;
  for (TopoFile f : kTopoFiles) {
    std::string image = w->image(f);
    bytes += image.size();
    std::ofstream(dir + "/" + std::string(topo_file_name(f)), std::ios::binary) << image;
    if (static_cast<size_t>(f) < 6) *slots[static_cast<size_t>(f)] = std::move(image);
    else if (f == TopoFile::Spatial) images.spatial = std::move(image);
    else if (f == TopoFile::EdgeMeta) images.edgemeta = std::move(image);
    else images.collections = std::move(image);
  }
  std::printf("write_s %.4f\nbytes %zu\n", seconds_since(start), bytes);

  Database restored;
  std::optional<std::string> payloads = db.view().payloads().read(0, db.view().payloads().memory()->size());
  TestHooks::payloads(restored).append(*payloads);
  start = Clock::now();
  if (!load_topology(restored, std::move(images)).ok()) return 1;
  std::printf("restore_s %.4f\n", seconds_since(start));

  start = Clock::now();
  Result<Topology> t = Topology::map_files(dir);
  if (!t.ok()) return 1;
  std::printf("map_open_s %.6f\n", seconds_since(start));

  const size_t lookups = 200000;
  std::vector<std::string> keys;
  for (size_t k = 0; k < lookups; ++k) keys.push_back(slug_of(rng() % n));
  uint64_t sink = 0;
  start = Clock::now();
  for (const std::string& key : keys) {
    const NodeData* node = db.view().nodes().find_slug(key, db.view().payloads().memory());
    sink += node ? node->payload_offset : 0;
  }
  std::printf("resolve_mem_ns %.1f\n", seconds_since(start) * 1e9 / lookups);
  start = Clock::now();
  for (const std::string& key : keys) {
    std::optional<uint64_t> i = t->find_node(seahash(key));
    if (!i || t->slug(*i) != key) continue;
    sink += t->node_record(*i)->payload_offset;
  }
  std::printf("resolve_paged_ns %.1f\n", seconds_since(start) * 1e9 / lookups);

  start = Clock::now();
  for (const std::string& key : keys) {
    if (AdjView out = db.out_edges(seahash(key)))
      for (const AdjEntry& e : *out) sink += e.peer ^ e.type_hash;
  }
  std::printf("out_mem_ns %.1f\n", seconds_since(start) * 1e9 / lookups);
  start = Clock::now();
  for (const std::string& key : keys) {
    std::optional<uint64_t> i = t->find_node(seahash(key));
    if (!i) continue;
    TopoCursor c = t->adjacency(Topology::Direction::Out, *i);
    while (std::optional<TopoAdjacent> a = t->adjacency_next(c)) sink += a->peer_id ^ a->type_hash;
  }
  std::printf("out_paged_ns %.1f\n", seconds_since(start) * 1e9 / lookups);
  std::filesystem::remove_all(dir);
  return sink == 42 ? 2 : 0;
}
