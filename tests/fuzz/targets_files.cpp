// Targets over the files of a database directory: wal.log through a whole
// directory open (header, frame loop, entry codecs, apply, the cut of a
// damaged tail), snapshot.json through the in-memory reader, the streaming
// reader and a directory open (the two readers must accept and refuse the
// same documents), the term map (open, get, range and automaton streams),
// the portable bitmaps, gin.bin and search.bin with the lookups that read
// what they load, and spatialgrid.bin. Seeds are the writers' own output.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json_reader.h"
#include "common/ordinal_set.h"
#include "common/roaring_format.h"
#include "fuzz_target.h"
#include "geo/spatial_grid.h"
#include "geo/spatial_grid_file.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/database_open.h"
#include "persist/snapshot.h"
#include "schema/table_schema.h"
#include "search/levenshtein.h"
#include "search/search_file.h"
#include "search/search_index.h"
#include "search/search_lookup.h"
#include "search/search_score.h"
#include "search/term_map.h"
#include "storage/wal/wal_format.h"
#include "text_index/gin_file.h"
#include "text_index/gin_index.h"

namespace quendal::fuzz {
namespace {

namespace fs = std::filesystem;

// An empty database directory for one input.
std::string fresh_dir(const char* name) {
  std::string dir = scratch_dir() + "/" + name;
  std::error_code ec;
  // The name is the same for each run of a target, so whatever the previous input left is deleted
  // first. Errors here go to ec and are ignored, while the create_directories call below throws if
  // the directory can't be made.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// The flag picks the log form asked for: wal_seeds asks for both in turn, the run functions always
// for the binary one.
OpenOptions scratch_options(bool binary) {
  OpenOptions o;
  o.no_sync = true;
  o.binary_wal = binary;
  return o;
}

// A few reads of an opened database, so that what replay built is used.
void touch(const Database& db) {
  (void)session::node_count(db);
  (void)session::edge_count(db);
  // Results are dropped here and below because an input may leave no people table or no edges at
  // all; a failed query is a normal outcome and only a crash counts.
  for (std::string_view slug : session::all_slugs(db)) (void)session::get(db, slug);
  (void)session::query(db, "SELECT * FROM people WHERE age > 1 ORDER BY name");
  (void)session::query(db, "SELECT a.name FROM MATCH (a)-[:knows]->(b)");
}

// ---- wal -----------------------------------------------------------------------

// The writes of the log seeds: every entry kind the API appends.
void write_workload(Database& db) {
  (void)session::put(db, "people/ann", R"({"name":"Ann","age":31,"bio":"red fox"})");
  (void)session::put(db, "people/bob", R"({"name":"Bob","age":27,"nested":{"x":[1,2]}})");
  std::pair<std::string_view, std::string_view> many[] = {{"people/cid", R"({"name":"Cid"})"},
                                                          {"places/oslo", R"({"geometry":{"type":"Point","coordinates":[10.7,59.9]}})"}};
  (void)session::put_many(db, many);
  (void)session::link_meta(db, "people/ann", "people/bob", "knows", R"({"since":2001})");
  (void)session::link(db, "people/bob", "people/cid", "knows");
  (void)session::put_vector(db, "people/ann", "emb", {1, 2, 3});
  (void)session::unlink(db, "people/bob", "people/cid", "knows");
  (void)session::remove(db, "people/cid");
  (void)session::put(db, "people/bob", R"({"name":"Bob","age":28})");
}

// Gives one log per form, binary first. Both rounds use the same directory, which fresh_dir
// empties in between, and a round whose open fails adds no seed.
void wal_seeds(std::vector<std::string>& out) {
  for (bool binary : {true, false}) {
    std::string dir = fresh_dir("wal-seed");
    {
      auto db = open_database_dir(dir, scratch_options(binary));
      if (!db.ok()) continue;
      write_workload(**db);
    }
    // The inner block has already destroyed the database, so the log is read only after its owner
    // has let go of it.
    out.push_back(read_whole(dir + "/wal.log"));
  }
}

// The log with every frame's checksum made right again (a length past the
// end shortened to the end), so that mutations reach the entry decoders
// and the apply steps instead of stopping at the first checksum.
std::string resealed(std::string_view bytes) {
  size_t at = wal_form_of(bytes.substr(0, std::min(bytes.size(), kWalHeaderSize))).first_frame;
  // A short input can end before the first frame would begin. Returning here keeps `at` within the
  // input, which the unsigned subtraction in the loop condition relies on.
  if (at > bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, at));
  while (bytes.size() - at >= kWalFrameHeaderSize) {
    uint32_t n = 0;
    // The length is four little-endian bytes at offset 4 of the frame header, folded in from the
    // highest down: 05 01 00 00 gives 0x105, which is 261.
    for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(bytes[at + 4 + k]);
    // If a frame claims 1000 bytes but 40 follow its header, len becomes 40, `at` lands exactly on
    // the end and the loop stops. Without the cut, `at` would pass the end and the subtraction
    // would wrap.
    size_t len = std::min<size_t>(n, bytes.size() - at - kWalFrameHeaderSize);
    size_t start = out.size();
    out.append(bytes.substr(at, kWalFrameHeaderSize + len));
    // Sealing comes straight after the append, while this frame is still the last thing in `out`;
    // `start` is its offset there, not in the input.
    seal_wal_frame(out, start);
    at += kWalFrameHeaderSize + len;
  }
  // Leftover bytes too few for a frame header are not copied, so a torn header at the end of a log
  // is exercised only by inputs that skip resealing.
  return out;
}

// Returns whether the open accepted the log. A refused log is an ordinary result; fuzz_fail is
// kept for a log that was accepted, took a write and then would not reopen or had lost that write.
bool wal_run(std::string_view raw) {
  // Odd-length inputs go in as they are, even-length ones resealed.
  std::string sealed = raw.size() % 2 == 0 ? resealed(raw) : std::string(raw);
  std::string_view bytes = sealed;
  std::string dir = fresh_dir("wal");
  write_file(dir + "/wal.log", bytes);
  auto db = open_database_dir(dir, scratch_options(true));
  if (!db.ok()) return false;
  touch(**db);
  // Appending behind what replay kept must work and read back.
  if (session::put(**db, "fuzz/after", R"({"k":1})").ok()) {
    // The first database must be gone before the same directory is opened again, so that the
    // second open replays the file as a restart would. Nothing may use `**db` after this.
    db->reset();
    auto again = open_database_dir(dir, scratch_options(true));
    if (!again.ok()) fuzz_fail("wal: the reopen after replay failed: " + again.error().message);
    if (!session::contains(**again, "fuzz/after")) fuzz_fail("wal: a write after replay was lost");
  }
  return true;
}

// ---- wal_entry: one frame payload through both entry decoders ----------------

void wal_entry_seeds(std::vector<std::string>& out) {
  // Reuses the logs of wal_seeds and strips the file header and frame headers, leaving bare
  // payloads of both forms.
  std::vector<std::string> logs;
  wal_seeds(logs);
  for (const std::string& log : logs) {
    size_t at = wal_form_of(std::string_view(log).substr(0, kWalHeaderSize)).first_frame;
    while (log.size() - at >= kWalFrameHeaderSize) {
      uint32_t n = 0;
      for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<uint8_t>(log[at + 4 + k]);
      // Unlike resealed, this stops rather than shortening the frame, since a cut payload would
      // not be the writer's own output.
      if (n > log.size() - at - kWalFrameHeaderSize) break;
      out.push_back(log.substr(at + kWalFrameHeaderSize, n));
      at += kWalFrameHeaderSize + n;
    }
  }
}

bool wal_entry_run(std::string_view payload) {
  // Both results are stored before they are combined, so the JSON decoder runs even when the
  // binary one has accepted the payload.
  bool binary = decode_wal_frame(payload, true).ok();
  bool json = decode_json_entry(payload).ok();
  return binary || json;
}

// ---- snapshot ------------------------------------------------------------------

void snapshot_seeds(std::vector<std::string>& out) {
  Snapshot s;
  // Each parse result is dereferenced unchecked, so the literals in these seeds must stay valid
  // JSON.
  s.nodes.push_back(SnapNode{"people/ann", *json::parse(R"({"name":"Ann","age":31,"a":[-1,2.5]})"), {}, {}, {}, {}});
  // GeoJSON puts longitude first, SpatialMeta latitude first, hence 10.7, 59.9 in the text and
  // 59.9, 10.7 in the struct. For a point, the centre and both corners of the box coincide.
  s.nodes.push_back(SnapNode{"places/oslo", *json::parse(R"({"geometry":{"type":"Point","coordinates":[10.7,59.9]}})"),
                             {}, {}, {}, SpatialMeta{59.9, 10.7, 59.9, 10.7, 59.9, 10.7}});
  s.edges.push_back(SnapEdge{"people/ann", "places/oslo", "lives", {}});
  s.edges.push_back(SnapEdge{"people/ann", "people/ann", "self", *json::parse(R"({"w":0.5})")});
  // The vector, index and schema sections are optional; emplace creates each one before its first
  // element is pushed.
  s.vectors.emplace().push_back(SnapVector{"people/ann", "emb", {1, 0, 0.5f}});
  // The number is the largest unsigned 64-bit value, which neither a signed integer nor a double
  // can hold exactly.
  s.btree_indexes.emplace().push_back(SnapBtree{18446744073709551615ull, "age", {}});
  s.schemas.emplace().push_back(schema::create_table_schema("t", {}));
  auto doc = s.write_json();
  if (doc.ok()) {
    out.push_back(snapshot_header() + *doc);
    // The same document without its header, so that both ways a file can begin are among the
    // seeds.
    out.push_back(*doc);
  }
  // Past the streaming reader's 8 KiB buffer, so that tokens span refills.
  Snapshot big;
  // The strings run from 0 to 39 characters and then start over, so records differ in length and a
  // buffer's edge falls at different places inside them.
  for (int i = 0; i < 300; ++i)
    big.nodes.push_back(SnapNode{"n/" + std::to_string(i),
                                 *json::parse("{\"i\":" + std::to_string(i) + ",\"s\":\"" +
                                              std::string(i % 40, 'x') + "\",\"f\":-1.25e-7}"),
                                 {}, {}, {}, {}});
  if (auto doc = big.write_json(); doc.ok()) out.push_back(snapshot_header() + *doc);
  Snapshot empty;
  if (auto e = empty.write_json(); e.ok()) out.push_back(snapshot_header() + *e);
}

bool snapshot_run(std::string_view bytes) {
  auto in_memory = read_snapshot_bytes(bytes);
  std::string dir = fresh_dir("snapshot");
  write_file(dir + "/snapshot.json", bytes);
  auto streamed = read_snapshot_file(dir);
  // Only one kind of disagreement is let through: the in-memory reader accepts a version above 3
  // and the streaming reader refuses it. If the streaming reader alone accepts, `newer` is false
  // and the run fails.
  bool newer = in_memory.ok() && in_memory->version > 3;
  if (in_memory.ok() != streamed.ok() && !newer)
    fuzz_fail(std::string("snapshot: the readers disagree: in memory ") +
              (in_memory.ok() ? "accepts" : in_memory.error().message) + ", streamed " +
              (streamed.ok() ? "accepts" : streamed.error().message));
  if (!streamed.ok()) return false;
  // The directory holds nothing but snapshot.json. The open may still refuse what both readers
  // took, so its outcome does not change the return value.
  auto db = open_database_dir(dir, scratch_options(true));
  if (db.ok()) touch(**db);
  return true;
}

// ---- fst (the term map) ----------------------------------------------------------

std::string term_map_of(const std::vector<std::string>& keys) {
  term_map::Writer w;
  // The value follows from the key's position, so the third key gets 2 * 7 + 3 = 17. fst_roundtrip
  // checks against the same formula, and the two must change together. Keys are expected in
  // ascending byte order.
  for (size_t i = 0; i < keys.size(); ++i) (void)w.insert(keys[i], i * 7 + 3);
  return w.finish();
}

void fst_seeds(std::vector<std::string>& out) {
  out.push_back(term_map_of({}));
  // A map holding just the empty key is a different case from the map without keys above.
  out.push_back(term_map_of({""}));
  out.push_back(term_map_of({"a", "ab", "abc", "b", "bcd", "red", "redder", "reddest"}));
  std::vector<std::string> many;
  // Starting at 1000 keeps four digits up to 1299, so numeric order is also string order; counting
  // from 0 would put k10 before k2.
  for (int i = 0; i < 300; ++i) many.push_back("k" + std::to_string(1000 + i));
  out.push_back(term_map_of(many));
  std::vector<std::string> wide;
  // Gives 255 different first bytes, the widest branching at the start of a map short of also
  // using byte 0.
  for (int c = 1; c < 256; ++c) wide.push_back(std::string(1, static_cast<char>(c)) + "x");
  out.push_back(term_map_of(wide));
  // The structured form (first byte 0): keys read back through the writer.
  out.push_back(std::string(1, '\0') + "fox\nfoxes\nred\nreader\n\xc3\xa9t\xc3\xa9");
}

// Stops after 2^16 keys, as every caller does one way or another: a map's
// key count is its own claim, which the file holding the map checks
// against what the keys index (search.bin against its postings).
bool count_key(void* ctx, std::string_view, uint64_t) {
  // The remainder is tested, not a plain limit, because fst_run passes one counter through three
  // streams. If the first stops at 65536, the second can go on to 131072, where a fixed limit
  // would end it after one key.
  return ++*static_cast<uint64_t*>(ctx) % (uint64_t{1} << 16) != 0;
}

struct Collected {
  std::vector<std::pair<std::string, uint64_t>> keys;
};

bool collect(void* ctx, std::string_view key, uint64_t value) {
  // The key is copied, so the list doesn't depend on how long the view stays valid after the
  // callback.
  static_cast<Collected*>(ctx)->keys.emplace_back(std::string(key), value);
  return true;
}

// Keys from the input, written and read back: each key gives its value,
// the whole stream gives every key once in order.
bool fst_roundtrip(std::string_view text) {
  std::vector<std::string> keys;
  size_t at = 0;
  // With `<=`, the piece after the last newline counts even when empty: "a\n" gives "a" and "",
  // and empty text gives one empty key. The loop ends once `at` is one past the size.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    keys.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(keys.begin(), keys.end());
  // Removing duplicates keeps position and key in step; a repeated key would throw off both the
  // count and the values expected below.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string map = term_map_of(keys);
  auto r = term_map::Reader::open(map);
  // In fst_run a map that does not open is merely refused input, but here the writer made it, so
  // it is a failure.
  if (!r) fuzz_fail("fst: a written map does not open");
  for (size_t i = 0; i < keys.size(); ++i) {
    auto v = r->get(keys[i]);
    if (!v || *v != i * 7 + 3) fuzz_fail("fst: a written key does not read back");
  }
  Collected all;
  // The sizes are compared before the loop below indexes both lists with the same `i`.
  if (r->range(nullptr, collect, &all) != term_map::StreamEnd::kDone || all.keys.size() != keys.size())
    fuzz_fail("fst: the stream of a written map is not its keys");
  for (size_t i = 0; i < keys.size(); ++i)
    if (all.keys[i].first != keys[i] || all.keys[i].second != i * 7 + 3)
      fuzz_fail("fst: the stream of a written map is not its keys");
  return true;
}

bool fst_run(std::string_view bytes) {
  // Byte 0 selects the roundtrip and is cut off; other inputs, the empty one included, are read as
  // a finished map.
  if (!bytes.empty() && bytes[0] == '\0') return fst_roundtrip(bytes.substr(1));
  auto r = term_map::Reader::open(bytes);
  if (!r) return false;
  for (const char* key : {"", "a", "red", "k1100", "fox"}) (void)r->get(key);
  uint64_t n = 0;
  (void)r->range(nullptr, count_key, &n);
  std::string bound = "k1";
  (void)r->range(&bound, count_key, &n);
  // Static because it does not depend on the input and so needs building only once. Of the seed
  // keys, "red" is two edits away, "redder" one.
  static LevenshteinAutomaton near("reder", 2);
  (void)r->search(near, count_key, &n);
  return true;
}

// ---- roaring -------------------------------------------------------------------

void roaring_seeds(std::vector<std::string>& out) {
  out.push_back(OrdinalSet().serialize());
  // Roaring groups values by their upper 16 bits, so these seven fall into four containers: 65535
  // ends the first, 65536 opens the next, and the last value is the largest possible.
  out.push_back(OrdinalSet::of_sorted({0, 1, 2, 65535, 65536, 1u << 20, 4294967295u}).serialize());
  std::vector<uint32_t> dense;
  // The 5000 values end at 14997 and share one container. That is more than the 4096 an array
  // container may hold, so it takes the bitmap form.
  for (uint32_t i = 0; i < 5000; ++i) dense.push_back(i * 3);
  out.push_back(OrdinalSet::of_sorted(dense).serialize());
}

bool roaring_run(std::string_view bytes) {
  auto length = roaring_format::check_portable(bytes);
  auto set = OrdinalSet::decode(bytes);
  if (length.has_value() != set.has_value()) fuzz_fail("roaring: the check and the decoder disagree");
  if (!set) return false;
  // Sets are compared, not bytes, since an input may encode the same values with other container
  // kinds than the serializer picks.
  auto again = OrdinalSet::decode(set->serialize());
  if (!again || !(*again == *set)) fuzz_fail("roaring: re-serialized bitmap differs");
  return true;
}

// ---- gin -----------------------------------------------------------------------

void gin_seeds(std::vector<std::string>& out) {
  std::vector<std::pair<uint64_t, std::string_view>> items = {
      {1, "red fox jumps"}, {2, "lazy brown dog"}, {7, "reddish"}, {9, "\xc3\xa9t\xc3\xa9 d\xc3\xa9j\xc3\xa0"}};
  GinIndex a = GinIndex::build(items, "bio");
  // An index without items, encoded next to a filled one. encode gets pointers, so both must
  // outlive the calls below.
  GinIndex b = GinIndex::build({}, "empty");
  if (auto bytes = gin_file::encode({&a, &b}); bytes.ok()) out.push_back(*bytes);
  if (auto bytes = gin_file::encode({&a}); bytes.ok()) out.push_back(*bytes);
}

bool gin_run(std::string_view bytes) {
  auto indexes = gin_file::decode(bytes);
  if (!indexes.ok()) return false;
  for (const GinIndex& index : *indexes) {
    // The patterns put the wildcard on both sides, in front and behind, use multi-byte letters,
    // and end with one that has no literal text to look up.
    for (const char* pattern : {"%red%", "%fox", "laz%", "%\xc3\xa9t\xc3\xa9%", "%"})
      (void)index.like_candidates(pattern, 100);
    (void)index.memory_bytes();
  }
  return true;
}

// ---- search --------------------------------------------------------------------

void search_seeds(std::vector<std::string>& out) {
  // The field names and each record's texts run in parallel: the first text is the title, the
  // second the body.
  std::vector<std::string> fields = {"title", "body"};
  std::vector<SearchRecordTexts> records = {
      {1, {"Red fox", "the quick red fox jumps over the lazy dog"}},
      {5, {"", "reader of redder texts"}},
      {9, {"\xc3\x89t\xc3\xa9", "caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu"}}};
  SearchIndex index = build_search_index(fields, records);
  SearchIndex empty = build_search_index({"x"}, {});
  if (auto bytes = search_file::encode({{"docs", &index}, {"none", &empty}}); bytes.ok()) out.push_back(*bytes);
}

bool search_run(std::string_view bytes) {
  auto sections = search_file::decode(bytes);
  if (!sections.ok()) return false;
  for (const auto& [name, index] : *sections) {
    // Besides an exact query there are a word start, an inflected form, an unaccented spelling of
    // a seed word and a misspelling, to reach the different ways a term can match.
    for (const char* q : {"red fox", "redd", "readers", "cafe", "lazzy dog"}) {
      (void)search_candidates(index, q, std::nullopt);
      (void)search_candidates(index, q, 2);
      // record_count comes from the input, so at most four ordinals are scored however large it
      // is; the first condition keeps them below the count.
      for (uint32_t ordinal = 0; ordinal < index.record_count && ordinal < 4; ++ordinal)
        (void)search_score_record(index, q, ordinal);
    }
    (void)expand_fuzzy_terms(index, "jumps", 2);
    (void)stream_prefix_postings(index.term_positions, search_key_term_prefix("fox"));
    (void)stream_prefix_postings(index.term_fields, search_key_term_prefix("red"));
  }
  return true;
}

// ---- spatialgrid ---------------------------------------------------------------

void grid_seeds(std::vector<std::string>& out) {
  SpatialGrid grid(0.5);
  grid.insert(1, SpatialMeta{59.9, 10.7, 59.9, 10.7, 59.9, 10.7});
  grid.insert(2, SpatialMeta{0, 0, -1, -1, 1, 1});
  // A box spanning all longitudes with its centre near the date line, against the single point and
  // the small box across the origin above.
  grid.insert(3, SpatialMeta{0, 179.9, -80, -180, 80, 180});
  std::string bytes;
  grid.encode(bytes);
  out.push_back(bytes);
}

// Only decoding is exercised; the grid is discarded without a lookup.
bool grid_run(std::string_view bytes) { return decode_grid_file(bytes).ok(); }

// Shared by the eight targets below, so each also gets words of the other formats. It is built
// during static initialisation, so targets() must not be called from another file's static
// initialiser, which might run first.
const std::vector<std::string> kBinaryWords = {
    "QDWB\x01\x00\x00\x00", "QDWJ", "{\"op\":", "QDSNAP", "QDGIN001", "QDSRCH01", "QDSRCH02",
    "QDGRID01", std::string("\x3a\x30\x00\x00", 4), std::string("\x3b\x30", 2),
    std::string(8, '\0'), std::string(8, '\xff'), "\n", "\"version\":4", "\"nodes\":[",
    "\"edges\":[", "\"payload\":", "\"slug\":"};

}  // namespace

// Each entry ties a name to its seed function, its run function and the word list; a new target in
// this file must be added here to be reached through targets().
void add_file_targets(std::vector<Target>& out) {
  out.push_back({"wal", wal_seeds, wal_run, kBinaryWords});
  out.push_back({"wal_entry", wal_entry_seeds, wal_entry_run, kBinaryWords});
  out.push_back({"snapshot", snapshot_seeds, snapshot_run, kBinaryWords});
  out.push_back({"fst", fst_seeds, fst_run, kBinaryWords});
  out.push_back({"roaring", roaring_seeds, roaring_run, kBinaryWords});
  out.push_back({"gin", gin_seeds, gin_run, kBinaryWords});
  out.push_back({"search", search_seeds, search_run, kBinaryWords});
  out.push_back({"spatialgrid", grid_seeds, grid_run, kBinaryWords});
}

void write_file(const std::string& path, std::string_view bytes) {
  // The stream closes on return, so callers can open the file straight afterwards and find all the
  // bytes in it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_whole(const std::string& path) {
  // A file that can't be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& scratch_dir() {
  // Set up once, on the first call. The process id in the name keeps fuzzers running side by side
  // out of each other's directories.
  static const std::string dir = [] {
    // Prefers the memory-backed file system when it is writable, since each run creates and
    // deletes files.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    std::string d = base + "/quendal-fuzz-" + std::to_string(getpid());
    fs::create_directories(d);
    // Held apart from `dir`, which is destroyed before the exit handlers
    // registered during its own initialisation run.
    static char removed_at_exit[4096];
    std::snprintf(removed_at_exit, sizeof removed_at_exit, "%s", d.c_str());
    // atexit takes a plain function, so the lambda can't capture and reaches the path through the
    // static array. The error_code overload matters too: an exception leaving an exit handler
    // would terminate the process.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    return d;
  }();
  return dir;
}

const std::vector<Target>& targets() {
  // Built on first use and then kept, so the reference stays valid; targets appear in the order of
  // the add calls.
  static const std::vector<Target> all = [] {
    std::vector<Target> t;
    add_text_targets(t);
    add_file_targets(t);
    add_storage_targets(t);
    add_remote_targets(t);
    add_checkpoint_targets(t);
    return t;
  }();
  return all;
}

}  // namespace quendal::fuzz
