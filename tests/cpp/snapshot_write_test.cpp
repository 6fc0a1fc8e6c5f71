// Writing snapshot.json: the exact bytes of each record form, the refusal
// of non-finite numbers, the header probe and the newer-version refusals,
// and putting the file in place (temporary file, flush, rename, flush of
// the directory).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/json_reader.h"
#include "persist/snapshot.h"
#include "temp_dir.h"

using namespace quendal;

namespace {

using TempDir = test_support::CreatedTempDir;

// The root up to its three flags, all false, with the comma after them, so a case goes on directly
// with "nodes". EveryMemberInOrder sets two flags and therefore spells out its whole root.
const std::string kRootStart =
    R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,)";

// Builds the 16 bytes that can stand before the document: eight of magic, then two 32-bit numbers
// with the lowest byte first. header(3) ends in 03 00 00 00 00 00 00 00. Tests pass other versions
// to act as files from other formats.
std::string header(uint32_t version, uint32_t upper = 0) {
  // The length is given because the magic ends in zero bytes, at which a plain C string would
  // stop.
  std::string h(kSnapshotMagic, 8);
  // Taking the shifts 0, 8, 16 and 24 in turn gives the same byte order whatever machine runs the
  // test.
  for (uint32_t v : {version, upper})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return h;
}

// ---- Record bytes ------------------------------------------------------------

struct WriteCase {
  const char* name;
  Snapshot image;
  std::string document;
};

// Each row is checked in one direction only, from record to bytes. Reading is covered by other
// tests, so an error shared by reader and writer can't hide here.
class SnapshotBytes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SnapshotBytes, EncodesExactlyAndTheSameEachTime) {
  auto first = GetParam().image.write_json();
  // Has to stop the test on failure, because the lines below open the result.
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, GetParam().document);
  EXPECT_EQ(*GetParam().image.write_json(), *first);
}

// Sets nothing but the slug, so the optional members stay empty and the encoder leaves them out.
SnapNode slug_node(std::string slug) {
  SnapNode n;
  n.slug = std::move(slug);
  return n;
}

Snapshot with_node(SnapNode node) {
  Snapshot s;
  s.nodes.push_back(std::move(node));
  return s;
}

// The values are given by position: slug, payload, payload_offset, payload_len, collection,
// spatial_meta. The four empty braces leave the optional members between slug and spatial_meta
// unset.
Snapshot with_spatial(SpatialMeta m) { return with_node(SnapNode{"a", {}, {}, {}, {}, m}); }

Snapshot with_vector(std::vector<float> data) {
  Snapshot s;
  // emplace turns the absent list into an empty one that can be filled. A list that is present is
  // written even when empty, and an absent one is not written at all.
  s.vectors.emplace().push_back(SnapVector{"a", "v", std::move(data)});
  return s;
}

// The default hash is the largest u64, which a detour through a double would change.
Snapshot with_btree(std::vector<SnapBtreeEntry> entries, uint64_t hash = 18446744073709551615ull) {
  Snapshot s;
  s.btree_indexes.emplace().push_back(SnapBtree{hash, "f", std::move(entries)});
  return s;
}

Snapshot with_hnsw(SnapHnswGraph graph) {
  Snapshot s;
  // These fixed values appear again in the expected documents of the Hnsw rows, so a change here
  // has to be made there too.
  s.hnsw_indexes.emplace().push_back(SnapHnsw{"v", 1, 16, 200, query::VectorMetric::L1, std::move(graph)});
  return s;
}

// Gives the row for member order. The payload is parsed with b before a, which shows that its keys
// are written sorted, and one edge has a meta while the other has none. Vectors, hnsw_indexes and
// btree_indexes stay unset; other rows cover them.
Snapshot everything() {
  Snapshot s;
  s.is_disk_backed = true;
  s.topology_in_files = true;
  s.nodes.push_back(SnapNode{"n", *json::parse(R"({"b":1,"a":[-1,2.5,18446744073709551615]})"), 7, 9, "c", {}});
  s.edges.push_back(SnapEdge{"a", "b", "t", {}});
  s.edges.push_back(SnapEdge{"a", "b", "t", *json::parse(R"({"w":0.5,"k":"x"})")});
  s.schemas.emplace().push_back(schema::TableSchema{"t", {}, {}});
  return s;
}

// Doubles and floats change to exponent form at different sizes: 0.000001 is written as 1e-6 for a
// double but in full for a float, and 1e15 stays in full as a double while 1e13 as a float becomes
// 1e+13. In strings, quotes, backslashes and control characters are escaped, but 0x7f and UTF-8
// bytes go out as they are. 9007199254740993 is 2^53 + 1, the first whole number a double can't
// hold. Graph nodes are written as given, 9 before 1, and not sorted.
INSTANTIATE_TEST_SUITE_P(
    Records, SnapshotBytes,
    ::testing::Values(
        WriteCase{"EmptyInMemoryImage",
                  [] { Snapshot s; s.schemas.emplace(); return s; }(),
                  kRootStart + R"("nodes":[],"edges":[],"schemas":[]})"},
        WriteCase{"NodeWithOnlySlug", with_node(slug_node("a")), kRootStart + R"("nodes":[{"slug":"a"}],"edges":[]})"},
        WriteCase{"StringEscapes", with_node(slug_node("q\"b\\t\t\x01\x7f\xc3\xa9\n\r\b\f")),
                  kRootStart + "\"nodes\":[{\"slug\":\"q\\\"b\\\\t\\t\\u0001\x7f\xc3\xa9\\n\\r\\b\\f\"}],\"edges\":[]}"},
        WriteCase{"Doubles", with_spatial(SpatialMeta{1e16, 1e15, 0.0001, 0.000001, -0.0, 1.5e-7}),
                  kRootStart + R"("nodes":[{"slug":"a","spatial_meta":{"centroid_lat":1e+16,"centroid_lon":1000000000000000.0,)"
                               R"("bbox_min_lat":0.0001,"bbox_min_lon":1e-6,"bbox_max_lat":-0.0,"bbox_max_lon":1.5e-7}}],"edges":[]})"},
        WriteCase{"Floats", with_vector({0.1f, 0.000001f, 1e13f, -0.0f, 1e-45f, 16777216.0f}),
                  kRootStart + R"("nodes":[],"edges":[],"vectors":[{"slug":"a","field":"v","data":[0.1,0.000001,1e+13,-0.0,1e-45,16777216.0]}]})"},
        WriteCase{"LargeIdsExactly",
                  with_btree({SnapBtreeEntry{IndexKey{IndexKey::Null{}}, {9007199254740993ull, 18446744073709551615ull}}}),
                  kRootStart + R"("nodes":[],"edges":[],"btree_indexes":[{"collection_hash":18446744073709551615,"field":"f",)"
                               R"("entries":[["Null",[9007199254740993,18446744073709551615]]]}]})"},
        WriteCase{"EveryKeyForm",
                  with_btree({SnapBtreeEntry{IndexKey{IndexKey::Null{}}, {}},
                              SnapBtreeEntry{IndexKey{IndexKey::Bool{true}}, {1}},
                              SnapBtreeEntry{IndexKey::number(-2.5), {2}},
                              SnapBtreeEntry{IndexKey{IndexKey::Str{"x\"y"}}, {3, 3}}}, 7),
                  kRootStart + R"("nodes":[],"edges":[],"btree_indexes":[{"collection_hash":7,"field":"f","entries":[["Null",[]],)"
                               R"([{"Bool":true},[1]],[{"Number":-2.5},[2]],[{"Str":"x\"y"},[3,3]]]}]})"},
        WriteCase{"HnswWithoutNodes", with_hnsw(SnapHnswGraph{16, 32, 0.36067376022224085, {}, {}}),
                  kRootStart + R"("nodes":[],"edges":[],"hnsw_indexes":[{"field":"v","version":1,"m":16,"ef_construction":200,"metric":"L1",)"
                               R"("graph":{"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{},"entry_point":null}}]})"},
        WriteCase{"HnswNodesInGivenOrder",
                  with_hnsw(SnapHnswGraph{2, 4, 1.0, {{9, {{1, 2}, {1}}}, {1, {{9}}}, {18446744073709551615ull, {}}},
                                      SnapHnswGraph::EntryPoint{9, 1}}),
                  kRootStart + R"("nodes":[],"edges":[],"hnsw_indexes":[{"field":"v","version":1,"m":16,"ef_construction":200,"metric":"L1",)"
                               R"("graph":{"m":2,"m_max0":4,"level_mult":1.0,"nodes":{"9":[[1,2],[1]],"1":[[9]],"18446744073709551615":[]},"entry_point":[9,1]}}]})"},
        WriteCase{"EveryMemberInOrder", everything(),
                  R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,)"
                  R"("nodes":[{"slug":"n","payload":{"a":[-1,2.5,18446744073709551615],"b":1},"payload_offset":7,"payload_len":9,"collection":"c"}],)"
                  R"("edges":[{"from":"a","to":"b","edge_type":"t"},{"from":"a","to":"b","edge_type":"t","meta":{"k":"x","w":0.5}}],)"
                  R"("schemas":[{"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}}]})"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// ---- Non-finite numbers --------------------------------------------------------

TEST(SnapshotNonFinite, RefusesTheImageNamingTheRecordAndTouchesNoFile) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Snapshot image;
    const char* record;
  };
  // One bad number in each kind of record that holds floating point values. The error names the
  // enclosing record: for the index key that is SnapBtree, not the entry or the key.
  Case cases[] = {
      {with_vector({1.0f, std::numeric_limits<float>::quiet_NaN()}), "struct SnapVector"},
      {with_spatial(SpatialMeta{0, 0, 0, 0, inf, 0}), "struct SpatialMeta"},
      {with_hnsw(SnapHnswGraph{16, 32, nan, {}, {}}), "struct HnswGraph"},
      {with_btree({SnapBtreeEntry{IndexKey{IndexKey::Number{-inf}}, {1}}}), "struct SnapBtree"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.image.write_json().error().message, std::string("snapshot: non-finite number in ") + c.record);
    TempDir dir;
    // An existing snapshot makes a stray write visible. The image must be refused before the
    // temporary file is created, so afterwards neither that file nor a change to the old bytes may
    // be found.
    dir.write("snapshot.json", "old");
    EXPECT_EQ(write_snapshot_file(dir.path(), c.image).error().message,
              std::string("snapshot: non-finite number in ") + c.record);
    EXPECT_FALSE(std::filesystem::exists(dir.file("snapshot.json.tmp")));
    EXPECT_EQ(dir.read("snapshot.json"), "old");
  }
}

// Every finite 32-bit float comes back with its bits, from the file and
// from memory; a component beyond the 32-bit range reads as an infinity.
TEST(SnapshotFloats, ComponentsRoundTripBitForBitThroughBothReaders) {
  // The edges of the type: negative zero, the smallest positive value (1e-45f rounds to it), both
  // largest finite values and the smallest normal one.
  const std::vector<float> data = {0.1f, -0.0f, 1e-45f, 3.4028235e38f, -3.4028235e38f, 1.17549435e-38f};
  TempDir dir;
  ASSERT_TRUE(write_snapshot_file(dir.path(), with_vector(data)).ok());
  auto from_file = read_snapshot_file(dir.path());
  auto from_memory = read_snapshot_bytes(dir.read("snapshot.json"));
  ASSERT_TRUE(from_file.ok() && from_file->has_value());
  ASSERT_TRUE(from_memory.ok());
  for (const Snapshot* s : {&**from_file, &*from_memory}) {
    const std::vector<float>& got = s->vectors->at(0).data;
    ASSERT_EQ(got.size(), data.size());
    // Bits are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    for (size_t i = 0; i < data.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(data[i])) << i;
  }

  // The document is written out by hand, since the encoder refuses an image that holds infinities.
  // The last two numbers lie on either side of the point, about 3.40282357e38, from which a value
  // rounds up to infinity.
  auto big = read_snapshot_bytes(R"({"version":3,"nodes":[],"edges":[],"vectors":[["a","v",[1e39,-1e39,3.40282356e38,3.40282357e38]]]})");
  ASSERT_TRUE(big.ok());
  const std::vector<float>& got = big->vectors->at(0).data;
  EXPECT_EQ(got[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(got[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(got[2], std::numeric_limits<float>::max());  // just below the halfway point
  EXPECT_EQ(got[3], std::numeric_limits<float>::infinity());
}

// ---- Putting the file in place ----------------------------------------------------

TEST(SnapshotFile, EmptyImageHasExactlyTheHeaderAndTheDocument) {
  TempDir dir;
  Snapshot image;
  image.schemas.emplace();
  ASSERT_TRUE(write_snapshot_file(dir.path(), image).ok());
  // The header is spelled out byte by byte rather than taken from snapshot_header(), so a change
  // to the format shows here. The length of 16 is needed because of the zero bytes.
  EXPECT_EQ(dir.read("snapshot.json"),
            std::string("QDSNAP\0\0\3\0\0\0\0\0\0\0", 16) + kRootStart + R"("nodes":[],"edges":[],"schemas":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir.file("snapshot.json.tmp")));
}

TEST(SnapshotFile, OverwritesAStaleTemporaryFile) {
  TempDir dir;
  // Much longer than the new snapshot, so if the old temporary file were not cut to nothing first,
  // its tail would show up behind the document.
  dir.write("snapshot.json.tmp", std::string(100000, 'x'));
  ASSERT_TRUE(write_snapshot_file(dir.path(), with_node(slug_node("a"))).ok());
  EXPECT_EQ(dir.read("snapshot.json"), snapshot_header() + kRootStart + R"("nodes":[{"slug":"a"}],"edges":[]})");
}

TEST(SnapshotFile, ATemporaryPathThatIsADirectoryFailsAndKeepsTheOldSnapshot) {
  TempDir dir;
  dir.write("snapshot.json", "old bytes");
  // A directory can't be opened for writing, so the write fails before the rename and the system's
  // own error text comes through.
  std::filesystem::create_directory(dir.file("snapshot.json.tmp"));
  Status written = write_snapshot_file(dir.path(), Snapshot{});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Is a directory");
  EXPECT_EQ(dir.read("snapshot.json"), "old bytes");
}

TEST(SnapshotFile, FlushesTheFileBeforeTheRenameAndTheDirectoryAfterIt) {
  TempDir dir;
  std::vector<std::string> trace;
  // Collects the steps of prepare and install in order; nullptr switches this off again. Data must
  // be flushed before the rename, or a crash could leave the final name on an incomplete file. The
  // directory is flushed last because the rename itself is a change to the directory.
  TEST_trace_snapshot_file_steps(&trace);
  ASSERT_TRUE(prepare_snapshot_file(dir.path(), Snapshot{}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("snapshot.json")));  // prepared, not installed
  ASSERT_TRUE(install_snapshot_file(dir.path()).ok());
  TEST_trace_snapshot_file_steps(nullptr);
  EXPECT_EQ(trace, (std::vector<std::string>{"sync snapshot.json.tmp", "rename snapshot.json.tmp", "sync directory"}));
  EXPECT_TRUE(read_snapshot_file(dir.path()).ok());
}

// ---- Finding the document -----------------------------------------------------

const std::string kMinimal = R"({"version":3,"nodes":[],"edges":[]})";

// Short name for the table below. It calls the library's own function, so the wording is pinned by
// the next test and not by the rows that use this.
std::string newer(uint32_t v) { return newer_format_error(v); }

TEST(SnapshotHeader, NewerFormatTextIsExact) {
  EXPECT_EQ(newer(4),
            "this database was written by a newer quendal (snapshot format v4; this build supports up to v3). "
            "Your data is intact \u2014 this is a version check, not corruption.\n"
            "  \u2192 Upgrade quendal to the version that wrote it, then open normally.\n"
            "  \u2192 Or open it with that newer quendal and run `quendal migrate <db>` to rewrite it in a format "
            "this build can read.");
}

struct OpenCase {
  const char* name;
  std::string file;
  std::string from_file;    // "ok" or the error text of the directory open
  std::string from_memory;  // the same for the in-memory read
};

class SnapshotOpenRead : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SnapshotOpenRead, RefusesExactlyWhatTheOpensRefuse) {
  TempDir dir;
  dir.write("snapshot.json", GetParam().file);
  auto from_file = read_snapshot_file(dir.path());
  EXPECT_EQ(from_file.ok() ? "ok" : from_file.error().message, GetParam().from_file);
  if (from_file.ok()) {
    EXPECT_TRUE(from_file->has_value());
  }
  auto from_memory = read_snapshot_bytes(GetParam().file);
  EXPECT_EQ(from_memory.ok() ? "ok" : from_memory.error().message, GetParam().from_memory);
  // Reading must leave the file as it was, also when it is refused.
  EXPECT_EQ(dir.read("snapshot.json"), GetParam().file);
}

// A newer version in the header is refused by both reads, but one in the JSON only by the
// directory open; the memory read accepts it. Nine bytes are too few for a header, so that file is
// parsed as JSON and fails at its first character. Columns count from the start of the document:
// in HalfADocument the text breaks off at its 39th character, and the 16 header bytes are not
// included.
INSTANTIATE_TEST_SUITE_P(
    Files, SnapshotOpenRead,
    ::testing::Values(
        OpenCase{"NoHeader", kMinimal, "ok", "ok"},
        OpenCase{"Header", header(3) + kMinimal, "ok", "ok"},
        OpenCase{"HeaderUpperHalfIgnored", header(3, 0xFFFFFFFF) + kMinimal, "ok", "ok"},
        OpenCase{"HeaderVersionZero", header(0) + kMinimal, "ok", "ok"},
        OpenCase{"NewerHeader", header(4) + kMinimal, newer(4), newer(4)},
        OpenCase{"NewerJsonVersionBehindHeader", header(3) + R"({"version":4,"nodes":[],"edges":[]})", newer(4), "ok"},
        OpenCase{"NewerJsonVersionWithoutHeader", R"({"version":4294967295,"nodes":[],"edges":[]})", newer(4294967295u), "ok"},
        OpenCase{"ShorterThanAHeader", "{}", "parsing snapshot: missing field `version` at line 1 column 2",
                 "parsing snapshot: missing field `version` at line 1 column 2"},
        OpenCase{"MagicWithoutVersion", std::string("QDSNAP\0\0\4", 9), "parsing snapshot: expected value at line 1 column 1",
                 "parsing snapshot: expected value at line 1 column 1"},
        OpenCase{"HalfADocument", header(3) + R"({"version":3,"nodes":[{"slug":"a"},{"sl)",
                 "parsing snapshot: EOF while parsing a string at line 1 column 39",
                 "parsing snapshot: EOF while parsing a string at line 1 column 39"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(SnapshotOpenRead, NoSnapshotIsNoneAndAnUnreadableOneIsTheSystemError) {
  TempDir dir;
  auto none = read_snapshot_file(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A directory under the snapshot's name exists but can't be read as a file, so it must give an
  // error and not pass for a missing snapshot.
  std::filesystem::create_directory(dir.file("snapshot.json"));
  auto unreadable = read_snapshot_file(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "Is a directory");
}

// Skipped values are scanned without the depth bound; read values keep it.
TEST(SnapshotOpenRead, DeepSkippedValuesAreScannedWithoutRecursion) {
  // A million levels would overflow the stack if skipping called itself for each one. A payload
  // that is kept is refused far earlier, at 125 levels.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  for (const std::string& doc :
       {R"({"version":3,"gin_indexes":)" + deep + R"(,"nodes":[{"slug":"a","x":)" + deep + R"(}],"edges":[]})",
        R"({"version":3,"nodes":[],"edges":[],"unknown":{"a":)" + deep + "}}"}) {
    TempDir dir;
    dir.write("snapshot.json", doc);
    auto from_file = read_snapshot_file(dir.path());
    ASSERT_TRUE(from_file.ok()) << from_file.error().message;
    EXPECT_TRUE(read_snapshot_bytes(doc).ok());
  }
  // The text before the brackets has 39 characters, so the input ends at column 1000039 after a
  // million of them.
  auto unclosed = read_snapshot_bytes(R"({"version":3,"nodes":[],"edges":[],"x":)" + std::string(1000000, '['));
  EXPECT_EQ(unclosed.error().message, "parsing snapshot: EOF while parsing a list at line 1 column 1000039");
}

// A document much larger than the stream buffer, with every record kind
// and texts that cross the buffer's edges, reads the same from the file as
// from memory.
TEST(SnapshotOpenRead, LargeDocumentsStreamLikeTheyReadInMemory) {
  Snapshot image;
  image.schemas.emplace();
  image.vectors.emplace();
  image.btree_indexes.emplace().push_back(SnapBtree{42, "price", {}});
  // The entry point's id 3 is not among the node ids, which are multiples of 1000003. The image is
  // still expected to read back unchanged.
  SnapHnswGraph graph{8, 16, 0.5, {}, SnapHnswGraph::EntryPoint{3, 2}};
  for (uint64_t i = 0; i < 3000; ++i) {
    // Quotes, a backslash and a two-byte character in each slug, with numbers of growing length,
    // put escapes and multi-byte text at many different offsets from the buffer's edges.
    std::string slug = "node \"" + std::to_string(i) + "\" \xc3\xa9\\";
    image.nodes.push_back(SnapNode{slug, *json::parse(R"({"n":)" + std::to_string(i) + R"(,"t":"x\ny"})"), {}, {}, {}, {}});
    image.edges.push_back(SnapEdge{slug, "b", "knows", {}});
    image.vectors->push_back(SnapVector{slug, "v", {0.1f * static_cast<float>(i), -1e-7f, 3e20f}});
    image.btree_indexes->at(0).entries.push_back(SnapBtreeEntry{IndexKey::number(static_cast<double>(i) / 7), {i, i + 1}});
    graph.nodes.push_back(SnapHnswGraph::Node{i * 1000003, {{i, i + 1}, {i + 2}}});
  }
  // The graph is copied into the image, so this has to come after the loop that fills it.
  image.hnsw_indexes.emplace().push_back(SnapHnsw{"v", 1, 8, 100, query::VectorMetric::Dot, graph});
  TempDir dir;
  ASSERT_TRUE(write_snapshot_file(dir.path(), image).ok());
  // Makes sure the buffer is refilled many times. If it were enlarged, the test would fail here
  // instead of passing without testing the edges.
  ASSERT_GT(std::filesystem::file_size(dir.file("snapshot.json")), 40 * json::kStreamBufferSize);
  auto from_file = read_snapshot_file(dir.path());
  ASSERT_TRUE(from_file.ok()) << from_file.error().message;
  auto from_memory = read_snapshot_bytes(dir.read("snapshot.json"));
  ASSERT_TRUE(from_memory.ok());
  const std::string expected = *image.write_json();
  EXPECT_EQ(*(*from_file)->write_json(), expected);
  EXPECT_EQ(*from_memory->write_json(), expected);
}

}  // namespace
