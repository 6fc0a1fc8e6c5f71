// Targets over the binary files of a checkpoint and the manifest of a
// published database: the nine topology images (open, every lookup, the
// block check, the load into a Database, and now and then a whole
// directory open over them), binary payload records with
// the field table, field-index files with their search, range and scan
// accessors, and the manifest reader. The seeds are the files a compaction
// of a small directory database writes (built once per process, so they
// follow the formats as they change); records and manifests, which the
// system reads but never writes, are encoded here from JSON values.
//
// Checksummed inputs (payload records, the field table) go in as they are
// when their length is odd and with the checksum made right when it is
// even, so that mutations reach the decoders behind the checksum.
#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "engine/remote/manifest.h"
#include "fuzz_target.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/database_open.h"
#include "persist/topology_files.h"
#include "storage/index/field_index_file.h"
#include "storage/payload_record.h"
#include "storage/topology/topology.h"

namespace quendal::fuzz {

// ---- the checkpoint the seeds come from --------------------------------------------

const std::string& checkpoint_dir() {
  static const std::string dir = [] {
    std::string d = scratch_dir() + "/checkpoint";
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    OpenOptions o;
    o.no_sync = true;
    auto db = open_database_dir(d, o);
    if (!db.ok()) return d;
    Database& x = **db;
    for (int i = 0; i < 300; ++i) {
      std::string doc = "{\"name\":\"p" + std::to_string(i) + "\",\"age\":" + std::to_string(i % 40) +
                        ",\"bio\":\"red fox " + std::to_string(i % 13) + "\"}";
      (void)session::put(x, "people/p" + std::to_string(i), doc);
      (void)session::link(x, "people/p" + std::to_string(i), "people/p" + std::to_string((i * 7) % 300), "knows");
    }
    (void)session::put(x, "people/ann", R"({"name":"Ann","age":true,"bio":"lazy brown dog","tag":null})");
    (void)session::put(x, "places/oslo", R"({"name":"Oslo","geometry":{"type":"Point","coordinates":[10.7,59.9]}})");
    (void)session::put(x, "places/park",
                       R"({"geometry":{"type":"Polygon","coordinates":[[[10,59],[11,59],[11,60],[10,60],[10,59]]]}})");
    (void)session::link_meta(x, "people/ann", "places/oslo", "lives", R"({"since":2001,"w":[1,2]})");
    (void)session::link_meta(x, "places/oslo", "people/ann", "hosts", R"({"w":0.5})");
    (void)session::put_vector(x, "people/ann", "emb", {1, 2, 3});
    for (const char* ddl : {"CREATE INDEX ON people USING btree (age)", "CREATE INDEX ON people USING hash (name)",
                            "CREATE INDEX ON people USING gin (bio)", "CREATE INDEX ON people USING search (bio)",
                            "CREATE INDEX ON places USING spatial (geometry)",
                            "CREATE INDEX ON people USING bm25 (bio)", "CREATE INDEX ON people USING hnsw (emb)"})
      if (!session::execute(x, ddl).ok()) fuzz_fail(std::string("checkpoint: the seed database refuses ") + ddl);
    if (!session::compact(x).ok()) fuzz_fail("checkpoint: the seed database does not compact");
    // A write after the checkpoint, so that wal.log holds an entry.
    (void)session::put(x, "people/late", R"({"name":"Late","age":41,"bio":"red fox late"})");
    return d;
  }();
  return dir;
}

namespace {

namespace fs = std::filesystem;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t get_u32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

// ---- topology ------------------------------------------------------------------------
//
// An input is the nine images in file order, each a u32 length and its
// bytes; the length 0xFFFFFFFF marks a missing file, a length past the end
// takes what is left, and images after the end of the input are empty.

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

bool is_optional(TopoFile file) {
  return file == TopoFile::Spatial || file == TopoFile::EdgeMeta || file == TopoFile::Collections;
}

// Puts one image in its place; a missing required image is empty.
void set_image(TopologyImages& images, TopoFile file, std::optional<std::string> bytes) {
  switch (file) {
    case TopoFile::Nodes: images.nodes = bytes.value_or(""); return;
    case TopoFile::AdjFwd: images.adj_fwd = bytes.value_or(""); return;
    case TopoFile::AdjRev: images.adj_rev = bytes.value_or(""); return;
    case TopoFile::Idx: images.idx = bytes.value_or(""); return;
    case TopoFile::Slugs: images.slugs = bytes.value_or(""); return;
    case TopoFile::Dict: images.dict = bytes.value_or(""); return;
    case TopoFile::Spatial: images.spatial = std::move(bytes); return;
    case TopoFile::EdgeMeta: images.edgemeta = std::move(bytes); return;
    case TopoFile::Collections: images.collections = std::move(bytes); return;
  }
}

std::optional<std::string> image_of(const TopologyImages& images, TopoFile file) {
  switch (file) {
    case TopoFile::Nodes: return images.nodes;
    case TopoFile::AdjFwd: return images.adj_fwd;
    case TopoFile::AdjRev: return images.adj_rev;
    case TopoFile::Idx: return images.idx;
    case TopoFile::Slugs: return images.slugs;
    case TopoFile::Dict: return images.dict;
    case TopoFile::Spatial: return images.spatial;
    case TopoFile::EdgeMeta: return images.edgemeta;
    case TopoFile::Collections: return images.collections;
  }
  return std::nullopt;
}

TopologyImages split_images(std::string_view input) {
  TopologyImages images;
  size_t at = 0;
  for (TopoFile file : kTopoFiles) {
    std::optional<std::string> bytes;
    if (input.size() - at >= 4) {
      uint32_t n = get_u32(input, at);
      at += 4;
      if (n != kAbsent) {
        size_t len = std::min<size_t>(n, input.size() - at);
        bytes = std::string(input.substr(at, len));
        at += len;
      }
    }
    set_image(images, file, std::move(bytes));
  }
  return images;
}

void topology_seeds(std::vector<std::string>& out) {
  const std::string& dir = checkpoint_dir();
  std::string joined;
  std::string without_optional;
  for (TopoFile file : kTopoFiles) {
    std::string path = dir + "/" + std::string(topo_file_name(file));
    bool present = fs::exists(path);
    std::string bytes = present ? read_whole(path) : std::string();
    put_u32(joined, present ? static_cast<uint32_t>(bytes.size()) : kAbsent);
    joined += bytes;
    put_u32(without_optional, is_optional(file) ? kAbsent : static_cast<uint32_t>(bytes.size()));
    if (!is_optional(file)) without_optional += bytes;
  }
  // The files as written must open and load whole, or the seeds teach
  // the run nothing.
  auto t = Topology::open(split_images(joined));
  if (!t.ok() || !t->check_blocks().ok() || t->node_count() < 300)
    fuzz_fail("topology: the files of a fresh checkpoint do not open");
  out.push_back(joined);
  out.push_back(without_optional);
}

// Every lookup of an open Topology, over the first nodes, attributes and
// collections (a bounded walk: the counts come from the input).
void walk_topology(const Topology& t) {
  const uint64_t nodes = std::min<uint64_t>(t.node_count(), 600);
  for (uint64_t i = 0; i <= nodes; ++i) {
    (void)t.node_record(i);
    (void)t.slug(i);
    (void)t.node_spatial(i);
    if (std::optional<uint64_t> id = t.node_id(i)) (void)t.find_node(*id);
    for (Topology::Direction d : {Topology::Direction::Out, Topology::Direction::In}) {
      TopoCursor cursor = t.adjacency(d, i);
      while (t.adjacency_next(cursor)) {
      }
    }
  }
  for (uint64_t key : t.fence_keys()) {
    (void)t.find_node(key);
    (void)t.find_node(key + 1);
  }
  (void)t.find_node(0);
  (void)t.find_node(~uint64_t{0});
  for (const std::string& name : t.collection_names()) (void)t.collection_members(seahash(name));
  for (int64_t c = -1; c <= static_cast<int64_t>(std::min<size_t>(t.collection_names().size(), 64)); ++c)
    (void)t.collection_name(c);
  const uint64_t attributes = std::min<uint64_t>(t.attribute_count(), 600);
  for (uint64_t a = 0; a <= attributes; ++a) {
    (void)t.attribute_text(a);
    (void)t.edge_attributes(a);
  }
}

// The images as the files of a directory beside the checkpoint's other
// files, through the whole directory open: the file reads, the load and
// the restore around it. An open that succeeds must answer reads.
void open_as_directory(const TopologyImages& images) {
  std::string dir = scratch_dir() + "/topology-open";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const char* name : {"snapshot.json", "payloads.bin"})
    fs::copy_file(checkpoint_dir() + "/" + name, dir + "/" + name, ec);
  for (TopoFile file : kTopoFiles) {
    std::optional<std::string> bytes = image_of(images, file);
    if (bytes) write_file(dir + "/" + std::string(topo_file_name(file)), *bytes);
  }
  OpenOptions o;
  o.no_sync = true;
  auto db = open_database_dir(dir, o);
  if (!db.ok()) return;
  for (std::string_view slug : session::all_slugs(**db)) (void)session::get(**db, slug);
  (void)session::query(**db, "SELECT name FROM people WHERE age > 30 ORDER BY name LIMIT 5");
  (void)session::query(**db, "SELECT a.name FROM MATCH (a)-[:lives]->(b)");
}

bool topology_run(std::string_view input) {
  TopologyImages images = split_images(input);
  // Inputs whose length is a multiple of four also go through a directory
  // open (file writes make it the slow path).
  if (input.size() % 4 == 0) open_as_directory(images);
  auto t = Topology::open(images);
  if (!t.ok()) return false;
  walk_topology(*t);
  const bool blocks_ok = t->check_blocks().ok();
  Database db;
  Status loaded = load_topology(db, *t);
  if (!blocks_ok && loaded.ok()) fuzz_fail("topology: images whose blocks are damaged were loaded");
  if (!loaded.ok()) {
    if (session::node_count(db) != 0 || session::edge_count(db) != 0)
      fuzz_fail("topology: a failed load changed the database");
    return blocks_ok;
  }
  if (session::node_count(db) > t->node_count()) fuzz_fail("topology: the load made more nodes than nodes.bin has");
  for (std::string_view slug : session::all_slugs(db)) (void)session::get(db, slug);
  (void)session::query(db, "SELECT a.name FROM MATCH (a)-[:knows]->(b)");
  (void)session::query(db, "SELECT * FROM people ORDER BY name LIMIT 5");
  return true;
}

// ---- payload_record ------------------------------------------------------------------
//
// An input is a u16 length T, T bytes of a field-table file, and a record.

std::string with_crc(std::string_view bytes, size_t crc_at) {
  std::string out(bytes);
  if (out.size() < crc_at + 4 || out.size() % 2 != 0) return out;
  uint32_t crc = crc32(std::string_view(out).substr(crc_at + 4));
  for (int i = 0; i < 4; ++i) out[crc_at + i] = static_cast<char>(crc >> (8 * i));
  return out;
}

// The record encoding of a JSON value, for seeds: the system reads records
// but never writes them. Member names not yet in `table` are added.
void encode_record_value(const json::Value& v, FieldTable& table, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null: out.push_back(0); return;
    case json::Kind::Bool: out.push_back(v.as_bool() ? 2 : 1); return;
    case json::Kind::Int: {
      int64_t i = *v.as_i64();
      out.push_back(3);
      write_leb128_u64((static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63), out);
      return;
    }
    case json::Kind::UInt:
      out.push_back(5);
      write_leb128_u64(*v.as_u64(), out);
      return;
    case json::Kind::Float: {
      out.push_back(4);
      uint64_t bits = std::bit_cast<uint64_t>(*v.as_f64());
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
      return;
    }
    case json::Kind::String:
      out.push_back(6);
      write_leb128_u64(v.as_string().size(), out);
      out += v.as_string();
      return;
    case json::Kind::Array:
      out.push_back(7);
      write_leb128_u64(v.as_array().size(), out);
      for (const json::Value& item : v.as_array()) encode_record_value(item, table, out);
      return;
    case json::Kind::Object:
      out.push_back(8);
      write_leb128_u64(v.as_object().size(), out);
      for (const auto& [name, member] : v.as_object()) {
        auto [it, added] = table.numbers.emplace(name, static_cast<uint32_t>(table.names.size()));
        if (added) table.names.push_back(name);
        write_leb128_u64(it->second, out);
        encode_record_value(member, table, out);
      }
      return;
  }
}

std::string record_input(const FieldTable& table, std::string_view value) {
  std::string file = encode_field_table(table);
  std::string out;
  out.push_back(static_cast<char>(file.size() & 0xFF));
  out.push_back(static_cast<char>(file.size() >> 8));
  out += file;
  out.push_back(2);
  put_u32(out, crc32(value));
  out += value;
  return out;
}

void payload_record_seeds(std::vector<std::string>& out) {
  FieldTable table;
  std::vector<std::string> values;
  for (const char* doc :
       {R"({"name":"Ann","age":31,"neg":-7,"big":18446744073709551615,"f":-1.25e-7,"ok":true,"no":false,"z":null})",
        R"({"name":"Bob","tags":["a","b",{"x":[1,[2,[3]]]}],"nested":{"name":"inner","age":2}})",
        R"(["\u00e9t\u00e9",1.5,[],{}])", R"("plain")", "12"}) {
    std::string v;
    encode_record_value(*json::parse(doc), table, v);
    values.push_back(std::move(v));
  }
  for (const std::string& v : values) out.push_back(record_input(table, v));
  // A table with a name twice, and the copy the last checkpoint wrote.
  FieldTable twice = table;
  twice.names.push_back("name");
  out.push_back(record_input(twice, values[0]));
  std::string copy = read_whole(checkpoint_dir() + "/field_table.bin");
  if (!copy.empty()) out.push_back(std::string{static_cast<char>(copy.size() & 0xFF), static_cast<char>(copy.size() >> 8)} +
                                   copy + std::string(1, '\0'));
}

bool payload_record_run(std::string_view input) {
  if (input.size() < 2) return false;
  size_t t = std::min<size_t>(uint8_t(input[0]) | size_t{uint8_t(input[1])} << 8, input.size() - 2);
  std::string table_file = with_crc(input.substr(2, t), 5);
  std::string record = with_crc(input.substr(2 + t), 1);
  (void)read_string_table(table_file);
  auto copy = read_field_table_copy(table_file);
  FieldTable table;
  if (copy.ok() && *copy) table = std::move(**copy);
  if (copy.ok() && *copy) {
    auto again = read_string_table(encode_field_table(table));
    if (!again || again->names != table.names) fuzz_fail("payload_record: a field table does not write back");
  }
  std::optional<json::Value> whole = decode_payload_record(record, table);
  size_t skip_at = 5;
  const bool skipped = record.size() > 5 && skip_value(record, skip_at);
  if (whole) {
    size_t decode_at = 5;
    (void)decode_value(record, decode_at, table);
    if (!skipped || skip_at != decode_at) fuzz_fail("payload_record: skip and decode end a value apart");
  }
  // The member reader: a member of a record that decodes whole is found;
  // one it lacks is not (with a table of distinct names).
  const bool distinct = table.numbers.size() == table.names.size();
  for (size_t i = 0; i < table.names.size() && i < 32; ++i) {
    std::optional<json::Value> field = read_payload_field(record, table.names[i], table);
    if (whole && distinct) {
      const json::Value* member = whole->find(table.names[i]);
      if (field.has_value() != (member != nullptr))
        fuzz_fail("payload_record: the member reader and the whole decode disagree on a member");
    }
  }
  (void)read_payload_field(record, "name", table);
  return whole.has_value();
}

// ---- fieldidx ------------------------------------------------------------------------

void fieldidx_seeds(std::vector<std::string>& out) {
  std::vector<IndexEntry> entries;
  entries.push_back({IndexKey{IndexKey::Null{}}, {7}});
  entries.push_back({IndexKey{IndexKey::Bool{false}}, {1, 2}});
  entries.push_back({IndexKey{IndexKey::Bool{true}}, {3}});
  for (double d : {-1e300, -2.5, 0.0, 1.0, 3.25, 1e300})
    entries.push_back({IndexKey::number(d), {static_cast<NodeId>(std::bit_cast<uint64_t>(d) | 1)}});
  for (const char* s : {"", "a", "ab", "b", "\xc3\xa9t\xc3\xa9"}) entries.push_back({IndexKey{IndexKey::Str{s}}, {9, 10, 11}});
  out.push_back(encode_field_index_entries(entries));
  auto written = FieldIndexFile::from_bytes(out.back());
  if (!written || written->scan_ordered(false).size() != entries.size())
    fuzz_fail("fieldidx: a written file does not read back");
  out.push_back(encode_field_index_entries({}));
  for (const auto& f : fs::directory_iterator(checkpoint_dir()))
    if (parse_field_index_file_name(f.path().filename().string())) out.push_back(read_whole(f.path().string()));
}

bool fieldidx_run(std::string_view input) {
  auto file = FieldIndexFile::from_bytes(std::string(input));
  if (!file) return false;
  const uint64_t n = std::min<uint64_t>(file->count, 400);
  std::vector<IndexKey> keys;
  for (uint64_t i = 0; i < n; ++i) {
    keys.push_back(file->key_at(i));
    (void)file->ids_at(i);
  }
  keys.push_back(IndexKey::number(0.5));
  keys.push_back(IndexKey{IndexKey::Str{"zz"}});
  for (const IndexKey& key : keys) {
    (void)file->search(key);
    (void)file->lookup(key);
  }
  for (size_t i = 0; i + 1 < keys.size() && i < 16; ++i) {
    (void)file->range(IndexBound{IndexBound::Included{keys[i]}}, IndexBound{IndexBound::Excluded{keys[i + 1]}});
    (void)file->range(IndexBound{IndexBound::Excluded{keys[i + 1]}}, IndexBound{IndexBound::Included{keys[i]}});
  }
  (void)file->range(IndexBound{IndexBound::Unbounded{}}, IndexBound{IndexBound::Unbounded{}});
  std::vector<IndexEntry> up = file->scan_ordered(false);
  std::vector<IndexEntry> down = file->scan_ordered(true);
  std::reverse(down.begin(), down.end());
  if (up.size() != down.size()) fuzz_fail("fieldidx: the two scan orders differ in length");
  for (size_t i = 0; i < up.size(); ++i)
    if (!(up[i].key == down[i].key) || up[i].ids != down[i].ids)
      fuzz_fail("fieldidx: the descending scan is not the ascending one reversed");
  return true;
}

// ---- manifest ------------------------------------------------------------------------

void manifest_seeds(std::vector<std::string>& out) {
  std::string segments;
  std::string arrays;
  for (const auto& f : fs::directory_iterator(checkpoint_dir())) {
    if (!f.is_regular_file()) continue;
    std::string name = f.path().filename().string();
    std::string bytes = read_whole(f.path().string());
    std::string quoted = json::to_string(json::Value(name));
    segments += std::string(segments.empty() ? "" : ",") + "{\"name\":" + quoted + ",\"size\":" +
                std::to_string(bytes.size()) + ",\"crc32\":" + std::to_string(crc32(bytes)) + "}";
    arrays += std::string(arrays.empty() ? "" : ",") + "[" + quoted + "," + std::to_string(bytes.size()) + "," +
              std::to_string(crc32(bytes)) + "]";
  }
  out.push_back("{\"version\":1,\"generation\":3,\"segments\":[" + segments + "],\"created_unix\":1700000000}");
  out.push_back(" [1, 18446744073709551615, [" + arrays + "], 0]\n");
  out.push_back(R"({"created_unix":0,"x":{"y":[1,2]},"segments":[],"generation":0,"version":4294967295})");
}

bool manifest_run(std::string_view input) {
  auto m = remote::deserialize_manifest(input);
  if (!m.ok()) return false;
  (void)remote::find_segment(*m, "payloads.bin");
  (void)remote::payload_object_size(*m);
  (void)remote::manifest_lists_gin(*m);
  (void)remote::manifest_lists_search(*m);
  return true;
}

const std::vector<std::string> kStorageWords = {
    std::string("QDNODE\0\0", 8), std::string("QDADJF\0\0", 8), std::string("QDADJR\0\0", 8),
    std::string("QDIDX\0\0\0", 8), std::string("QDSLUG\0\0", 8), std::string("QDDICT\0\0", 8),
    std::string("QDSPAT\0\0", 8), std::string("QDEMET\0\0", 8), std::string("QDCOLL\0\0", 8),
    std::string("QDFIDX\0\0", 8), std::string("QDFT\x01", 5), std::string("\x02\x00\x00\x00", 4),
    std::string("\xff\xff\xff\xff", 4), std::string(8, '\0'), std::string(8, '\xff'), "\x80\x80\x80\x80\x01",
    "\"segments\":", "\"name\":", "\"size\":", "\"crc32\":", "\"version\":", "\"generation\":",
    "\"created_unix\":", "payloads.bin", "gin.bin", "search.bin", "18446744073709551616", "4294967296"};

}  // namespace

void add_storage_targets(std::vector<Target>& out) {
  out.push_back({"topology", topology_seeds, topology_run, kStorageWords});
  out.push_back({"payload_record", payload_record_seeds, payload_record_run, kStorageWords});
  out.push_back({"fieldidx", fieldidx_seeds, fieldidx_run, kStorageWords});
  out.push_back({"manifest", manifest_seeds, manifest_run, kStorageWords});
}

}  // namespace quendal::fuzz
