// Reading snapshot.json: every case is read twice, streamed from a file
// through the directory open's reader and from the same bytes in memory,
// and both must give the same records (compared by their encoding) or the
// same error text with its position.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/json_reader.h"
#include "persist/snapshot.h"
#include "temp_dir.h"

using namespace quendal;

namespace {

using TempDir = test_support::CreatedTempDir;

// The outcome of one read, in a form both sources can be compared by: the
// record's encoding, or the error text.
std::string outcome(const Result<Snapshot>& s) {
  // An error is kept as its bare message. A failed read therefore differs from a good one by
  // lacking the "= " in front, which the expected texts in the tables rely on.
  if (!s.ok()) return s.error().message;
  auto json = s->write_json();
  // A record that was read but can't be encoded gets its own mark instead of ending the test.
  // write_json refuses non-finite numbers, so a vector component such as 1e39, which is read as an
  // infinity, would end up here and match no expected text in the tables.
  return json.ok() ? "= " + *json : "unencodable: " + json.error().message;
}

// Reads `file_bytes` as snapshot.json of a directory and from memory;
// expects the two outcomes to agree and returns the one from the file.
Result<Snapshot> read_both(std::string_view file_bytes) {
  TempDir dir;
  // The bytes go to disk as they are, with no binary header put in front. The columns in the error
  // texts therefore count from the first byte of the case's document, for both sources.
  dir.write("snapshot.json", file_bytes);
  // The Result carries a failed open or parse, while the optional inside it is empty when the
  // directory holds no snapshot.json. The file was written just above, so a successful read is
  // expected to hold a record.
  Result<std::optional<Snapshot>> from_file = read_snapshot_file(dir.path());
  Result<Snapshot> from_memory = read_snapshot_bytes(file_bytes);
  // The directory read has one layer more than the memory read, so it is brought to the same type
  // before the two are compared. The first star opens the Result and the second the optional. The
  // record is moved out, so from_file must not be used for its value after this.
  Result<Snapshot> file_result = from_file.ok() ? Result<Snapshot>(std::move(**from_file))
                                                : Result<Snapshot>(from_file.error());
  // EXPECT rather than ASSERT lets the function go on and return a result even when the sources
  // disagree, so the caller still checks the file's outcome against the table. The comparison sees
  // just what the encoding shows: a skipped member leaves no trace in it.
  EXPECT_EQ(outcome(file_result), outcome(from_memory)) << file_bytes;
  return file_result;
}

// One row of the tables below. The expected text covers both kinds of outcome, so a row needs no
// separate flag to say whether the read should succeed.
struct ReadCase {
  // Becomes part of the test's name through case_name, so it has to be unique within its table and
  // made of letters, digits and underscores, as gtest requires.
  const char* name;
  std::string document;
  // "= " and the encoding of the record read, or the error text after
  // "parsing snapshot: ".
  std::string expected;
};

// The fixture holds no state. Each table below is instantiated on it under a prefix of its own,
// and a new case needs just a new row.
class SnapshotReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SnapshotReading, FileAndMemoryGiveTheExpectedOutcome) {
  const ReadCase& c = GetParam();
  auto read = read_both(c.document);
  std::string got = outcome(read);
  std::string expected = c.expected.starts_with("= ") ? c.expected : "parsing snapshot: " + c.expected;
  EXPECT_EQ(got, expected) << c.document;
}

// gtest would otherwise number the cases, and a failure would name an index instead of the row.
std::string case_name(const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

// The canonical start of a root with nothing in it, as written.
const std::string kEmpty =
    R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],"edges":[])";
// A root to put one list member into.
std::string root_with(std::string_view member) {
  // The fixed part before the member is 35 characters long, so the member starts at column 36. The
  // columns in the tables rest on this: in "vectors":{} the brace is the eleventh character of the
  // member and is reported at column 46. Changing the fixed part shifts the column of each error
  // row built with this helper.
  return R"({"version":3,"nodes":[],"edges":[],)" + std::string(member) + "}";
}
// The expected outcome for a root with one more member after the edges. kEmpty stops before the
// closing brace so that a member can follow it; rows that expect no further member add the brace
// themselves.
std::string empty_with(std::string_view member) { return "= " + kEmpty + "," + std::string(member) + "}"; }

// Absent flags read as false, but a null flag is an error. A null list equals an absent one, while
// [] is kept and written back. Unknown members are skipped yet must still be well formed. A
// repeated member is refused at the closing quote of its second name, before its value: column 64
// for gin_indexes. Of several missing members the first in record order is named, so {"nodes":[]}
// reports version and not edges. A root given as an array may leave out its eleventh element: ten
// are read, nine are refused by length, and a twelfth counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Root, SnapshotReading,
    ::testing::Values(
        ReadCase{"MinimalRoot", R"({"version":3,"nodes":[],"edges":[]})", "= " + kEmpty + "}"},
        ReadCase{"NullListIsNone", root_with(R"("schemas":null)"), "= " + kEmpty + "}"},
        ReadCase{"EmptyListIsEmpty", root_with(R"("schemas":[])"), empty_with(R"("schemas":[])")},
        ReadCase{"NullFlag", R"({"version":3,"is_disk_backed":null,"nodes":[],"edges":[]})", R"(invalid type: null, expected a boolean at line 1 column 34)"},
        ReadCase{"FloatVersion", R"({"version":3.0,"nodes":[],"edges":[]})", R"(invalid type: floating point `3.0`, expected u32 at line 1 column 14)"},
        ReadCase{"TextVersion", R"({"version":"3","nodes":[],"edges":[]})", R"(invalid type: string "3", expected u32 at line 1 column 14)"},
        ReadCase{"NegativeZeroVersion", R"({"version":-0,"nodes":[],"edges":[]})", R"(invalid type: floating point `-0.0`, expected u32 at line 1 column 13)"},
        ReadCase{"VersionZero", R"({"version":0,"nodes":[],"edges":[]})", R"(= {"version":0,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],"edges":[]})"},
        ReadCase{"UnknownMember", R"({"x":{"a":[1,{"b":null}]},"version":3,"nodes":[],"edges":[]})", "= " + kEmpty + "}"},
        ReadCase{"MalformedUnknownMember", R"({"x":[1,],"version":3,"nodes":[],"edges":[]})", R"(trailing comma at line 1 column 9)"},
        ReadCase{"GinIndexesAnyValue", root_with(R"("gin_indexes":{"f":[1,2]})"), "= " + kEmpty + "}"},
        ReadCase{"GinIndexesTwice", root_with(R"("gin_indexes":1,"gin_indexes":null)"), R"(duplicate field `gin_indexes` at line 1 column 64)"},
        ReadCase{"NodesTwice", R"({"version":3,"nodes":[],"nodes":[],"edges":[]})", R"(duplicate field `nodes` at line 1 column 31)"},
        ReadCase{"FirstMissingInOrder", R"({"nodes":[]})", R"(missing field `version` at line 1 column 12)"},
        ReadCase{"EmptyObject", "{}", R"(missing field `version` at line 1 column 2)"},
        ReadCase{"NotARecord", "5", R"(invalid type: integer `5`, expected struct Snapshot at line 1 column 1)"},
        ReadCase{"Empty", "", R"(EOF while parsing a value at line 1 column 0)"},
        ReadCase{"Cut", R"({"version":3,"nodes":[{"slug":"a","payl)", R"(EOF while parsing a string at line 1 column 39)"},
        ReadCase{"WhiteSpaceAround", " \n {\"version\" : 3 ,\r\n\"nodes\":[ ],\t\"edges\":[]} \n\n ", "= " + kEmpty + "}"},
        ReadCase{"SecondValue", R"({"version":3,"nodes":[],"edges":[]} {})", R"(trailing characters at line 1 column 37)"},
        ReadCase{"ArrayRoot", R"([3,true,false,true,[],[],null,[],null,null])",
                 R"(= {"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,"nodes":[],"edges":[],"vectors":[]})"},
        ReadCase{"ArrayRootTooShort", R"([3,false,false,false,[],[],null,null,null])", R"(invalid length 9, expected struct Snapshot with 11 elements at line 1 column 42)"},
        ReadCase{"ArrayRootTooLong", R"([3,false,false,false,[],[],null,null,null,null,[],1])", R"(trailing characters at line 1 column 51)"}),
    case_name);

// Puts one node into an otherwise empty root. The text before it is 22 characters long, so the
// node starts at column 23 and a null in its place is reported at its last letter, column 26.
std::string nodes_with(std::string_view node) {
  return R"({"version":3,"nodes":[)" + std::string(node) + R"(],"edges":[]})";
}
// The same for one edge, which starts at column 34 because the empty nodes list comes before it.
// In EdgeWithoutTo the edge has 28 characters, so the missing member is reported at its closing
// brace, column 61.
std::string edges_with(std::string_view edge) {
  return R"({"version":3,"nodes":[],"edges":[)" + std::string(edge) + "]}";
}
// Carries the "= " of a successful read and stops inside the open nodes list. kEmpty can't serve
// here, since its nodes list is already closed.
const std::string kNodesPrefix =
    R"(= {"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[)";
// Closes the list that kNodesPrefix leaves open. The node has to be given in the encoder's form,
// with members in record order and absent ones left out, and not in the form the case's document
// uses.
std::string nodes_read(std::string_view node) { return kNodesPrefix + std::string(node) + R"(],"edges":[]})"; }

// A payload nested `depth` levels deep.
std::string nested_payload(int depth) {
  // The string constructor with a count repeats the bracket, so a depth of 3 gives [[[]]]. The
  // node around it adds one more level, and the nodes list and the root add two.
  return R"({"slug":"a","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Members may come in any order but are written in record order, with payload keys sorted. A -0
// inside the payload is written as 0, while a centroid keeps its sign as -0.0. Root, nodes list
// and node use three levels of depth, so a payload of 124 reaches 127 and is read, and 125 is
// refused at its last opening bracket, column 169. The payload_len row is one above the largest
// u32, which EveryMember accepts. The edge rows cut the final [] off kEmpty to put a filled list
// in its place.
INSTANTIATE_TEST_SUITE_P(
    NodesAndEdges, SnapshotReading,
    ::testing::Values(
        ReadCase{"SlugOnly", nodes_with(R"({"slug":"a"})"), nodes_read(R"({"slug":"a"})")},
        ReadCase{"NoSlug", nodes_with(R"({"payload":{}})"), R"(missing field `slug` at line 1 column 36)"},
        ReadCase{"NullSlug", nodes_with(R"({"slug":null})"), R"(invalid type: null, expected a string at line 1 column 34)"},
        ReadCase{"LengthTooLarge", nodes_with(R"({"slug":"a","payload_len":4294967296})"), R"(invalid value: integer `4294967296`, expected u32 at line 1 column 58)"},
        ReadCase{"NegativeOffset", nodes_with(R"({"slug":"a","payload_offset":-1})"), R"(invalid value: integer `-1`, expected u64 at line 1 column 53)"},
        ReadCase{"FractionalOffset", nodes_with(R"({"slug":"a","payload_offset":1.5})"), R"(invalid type: floating point `1.5`, expected u64 at line 1 column 54)"},
        ReadCase{"EveryMember",
                 nodes_with(R"({"spatial_meta":[1,2,3,4,5,6],"collection":"c","payload_len":4294967295,)"
                            R"("payload_offset":18446744073709551615,"payload":{"z":-0,"a":[1.5,-2,"\u00e9"]},"slug":"a"})"),
                 nodes_read(R"({"slug":"a","payload":{"a":[1.5,-2,"é"],"z":0},"payload_offset":18446744073709551615,)"
                            R"("payload_len":4294967295,"collection":"c","spatial_meta":{"centroid_lat":1.0,"centroid_lon":2.0,)"
                            R"("bbox_min_lat":3.0,"bbox_min_lon":4.0,"bbox_max_lat":5.0,"bbox_max_lon":6.0}})")},
        ReadCase{"NullMembersAreNone",
                 nodes_with(R"({"slug":"a","payload":null,"payload_offset":null,"payload_len":null,"collection":null,"spatial_meta":null})"),
                 nodes_read(R"({"slug":"a"})")},
        ReadCase{"EmptySpatialMeta", nodes_with(R"({"slug":"a","spatial_meta":{}})"), R"(missing field `centroid_lat` at line 1 column 51)"},
        ReadCase{"NullCentroid",
                 nodes_with(R"({"slug":"a","spatial_meta":{"centroid_lat":null,"centroid_lon":0,"bbox_min_lat":0,"bbox_min_lon":0,"bbox_max_lat":0,"bbox_max_lon":0}})"),
                 R"(invalid type: null, expected f64 at line 1 column 69)"},
        ReadCase{"SpatialMetaExtraMember",
                 nodes_with(R"({"slug":"a","spatial_meta":{"centroid_lat":5,"centroid_lon":-0,"bbox_min_lat":0.5,"bbox_min_lon":0,"bbox_max_lat":0,"bbox_max_lon":0,"x":[]}})"),
                 nodes_read(R"({"slug":"a","spatial_meta":{"centroid_lat":5.0,"centroid_lon":-0.0,"bbox_min_lat":0.5,"bbox_min_lon":0.0,"bbox_max_lat":0.0,"bbox_max_lon":0.0}})")},
        ReadCase{"NodeArray", nodes_with(R"(["a",null,null,null,null,null])"), nodes_read(R"({"slug":"a"})")},
        ReadCase{"NodeArrayTooShort", nodes_with(R"(["a"])"), R"(invalid length 1, expected struct SnapNode with 6 elements at line 1 column 27)"},
        ReadCase{"NodeNull", nodes_with("null"), R"(invalid type: null, expected struct SnapNode at line 1 column 26)"},
        ReadCase{"NodesNull", R"({"version":3,"nodes":null,"edges":[]})", R"(invalid type: null, expected a sequence at line 1 column 25)"},
        ReadCase{"PayloadDepth124", nodes_with(nested_payload(124)), nodes_read(R"({"slug":"a","payload":)" + std::string(124, '[') + std::string(124, ']') + "}")},
        ReadCase{"PayloadDepth125", nodes_with(nested_payload(125)), R"(recursion limit exceeded at line 1 column 169)"},
        ReadCase{"EdgeNullMeta", edges_with(R"({"from":"a","to":"b","edge_type":"t","meta":null})"),
                 "= " + kEmpty.substr(0, kEmpty.size() - 2) + R"([{"from":"a","to":"b","edge_type":"t"}]})"},
        ReadCase{"EdgeMeta", edges_with(R"(["a","b","t",{"w":1}])"),
                 "= " + kEmpty.substr(0, kEmpty.size() - 2) + R"([{"from":"a","to":"b","edge_type":"t","meta":{"w":1}}]})"},
        ReadCase{"EdgeWithoutTo", edges_with(R"({"from":"a","edge_type":"t"})"), R"(missing field `to` at line 1 column 61)"}),
    case_name);

// Components are rounded to 32 bits: 16777217 lies between two floats and becomes 16777216, and
// -1e-50 shrinks to -0.0. 1e999 is beyond even a double and is refused. In an index object
// version, m, ef_construction and metric have defaults (0, 16, 200, Cosine), but field and graph
// are required. A metric is either its exact name or an object with that name as its one member
// and null as the value. Graph nodes are keyed by a quoted u64 and keep their given order, so
// 18446744073709551615 stays ahead of 5. An entry point needs two numbers.
INSTANTIATE_TEST_SUITE_P(
    VectorsAndHnsw, SnapshotReading,
    ::testing::Values(
        ReadCase{"VectorsNull", root_with(R"("vectors":null)"), "= " + kEmpty + "}"},
        ReadCase{"VectorsEmpty", root_with(R"("vectors":[])"), empty_with(R"("vectors":[])")},
        ReadCase{"VectorAnyOrder", root_with(R"("vectors":[{"data":[1,-2,0.5],"field":"v","slug":"a"}])"),
                 empty_with(R"("vectors":[{"slug":"a","field":"v","data":[1.0,-2.0,0.5]}])")},
        ReadCase{"ComponentRounding", root_with(R"("vectors":[["a","v",[16777217,-1e-50,-0,0.1,1e-46,3.4028235e38]]])"),
                 empty_with(R"("vectors":[{"slug":"a","field":"v","data":[16777216.0,-0.0,-0.0,0.1,0.0,3.4028235e+38]}])")},
        ReadCase{"EmptyData", root_with(R"("vectors":[["a","v",[]]])"), empty_with(R"("vectors":[{"slug":"a","field":"v","data":[]}])")},
        ReadCase{"NullComponent", root_with(R"("vectors":[{"slug":"a","field":"v","data":[1,null]}])"), R"(invalid type: null, expected f32 at line 1 column 84)"},
        ReadCase{"TextComponent", root_with(R"("vectors":[{"slug":"a","field":"v","data":["1"]}])"), R"(invalid type: string "1", expected f32 at line 1 column 81)"},
        ReadCase{"NullData", root_with(R"("vectors":[{"slug":"a","field":"v","data":null}])"), R"(invalid type: null, expected a sequence at line 1 column 81)"},
        ReadCase{"HugeComponent", root_with(R"("vectors":[["a","v",[1e999]]])"), R"(number out of range at line 1 column 61)"},
        ReadCase{"VectorArrayTooShort", root_with(R"("vectors":[["a","v"]])"), R"(invalid length 2, expected struct SnapVector with 3 elements at line 1 column 55)"},
        ReadCase{"VectorArrayTooLong", root_with(R"("vectors":[["a","v",[1],2]])"), R"(trailing characters at line 1 column 60)"},
        ReadCase{"VectorWithoutMembers", root_with(R"("vectors":[{}])"), R"(missing field `slug` at line 1 column 48)"},
        ReadCase{"VectorSlugTwice", root_with(R"("vectors":[{"slug":"a","slug":"a","field":"v","data":[]}])"), R"(duplicate field `slug` at line 1 column 64)"},
        ReadCase{"VectorExtraMember", root_with(R"("vectors":[{"note":{"x":null},"slug":"a","field":"v","data":[]}])"),
                 empty_with(R"("vectors":[{"slug":"a","field":"v","data":[]}])")},
        ReadCase{"VectorNull", root_with(R"("vectors":[null])"), R"(invalid type: null, expected struct SnapVector at line 1 column 50)"},
        ReadCase{"VectorsNotAList", root_with(R"("vectors":{})"), R"(invalid type: map, expected a sequence at line 1 column 46)"},
        ReadCase{"HnswDefaults", root_with(R"("hnsw_indexes":[{"graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{}},"field":"v"}])"),
                 empty_with(R"("hnsw_indexes":[{"field":"v","version":0,"m":16,"ef_construction":200,"metric":"Cosine","graph":{"m":4,"m_max0":8,"level_mult":0.5,"nodes":{},"entry_point":null}}])")},
        ReadCase{"HnswGraphRoundTrip",
                 root_with(R"("hnsw_indexes":[["v",1,2,3,{"Dot":null},[1,2,1e-300,{"18446744073709551615":[[1,2],[3]],"5":[]},[18446744073709551615,1]]]])"),
                 empty_with(R"("hnsw_indexes":[{"field":"v","version":1,"m":2,"ef_construction":3,"metric":"Dot","graph":{"m":1,"m_max0":2,"level_mult":1e-300,"nodes":{"18446744073709551615":[[1,2],[3]],"5":[]},"entry_point":[18446744073709551615,1]}}])")},
        ReadCase{"HnswWithoutGraph", root_with(R"("hnsw_indexes":[{"field":"v"}])"), R"(missing field `graph` at line 1 column 64)"},
        ReadCase{"HnswWithoutFieldAndGraph", root_with(R"("hnsw_indexes":[{"m":3}])"), R"(missing field `field` at line 1 column 58)"},
        ReadCase{"HnswArrayOfFive", root_with(R"("hnsw_indexes":[["v",1,2,3,"L2"]])"), R"(invalid length 5, expected struct SnapHnsw with 6 elements at line 1 column 67)"},
        ReadCase{"HnswArrayEmpty", root_with(R"("hnsw_indexes":[[]])"), R"(invalid length 0, expected struct SnapHnsw with 6 elements at line 1 column 53)"},
        ReadCase{"MetricWrongCase", root_with(R"("hnsw_indexes":[{"field":"v","metric":"cosine"}])"), R"(unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 81)"},
        ReadCase{"MetricObject", root_with(R"("hnsw_indexes":[{"field":"v","metric":{"L1":null},"graph":[1,2,0,{},null]}])"),
                 empty_with(R"("hnsw_indexes":[{"field":"v","version":0,"m":16,"ef_construction":200,"metric":"L1","graph":{"m":1,"m_max0":2,"level_mult":0.0,"nodes":{},"entry_point":null}}])")},
        ReadCase{"MetricNull", root_with(R"("hnsw_indexes":[{"field":"v","metric":null}])"), R"(expected value at line 1 column 74)"},
        ReadCase{"MetricNumber", root_with(R"("hnsw_indexes":[{"field":"v","metric":0}])"), R"(expected value at line 1 column 74)"},
        ReadCase{"MetricEmptyObject", root_with(R"("hnsw_indexes":[{"field":"v","metric":{}}])"), R"(expected value at line 1 column 75)"},
        ReadCase{"MetricObjectValue", root_with(R"("hnsw_indexes":[{"field":"v","metric":{"L1":1}}])"), R"(invalid type: integer `1`, expected unit at line 1 column 80)"},
        ReadCase{"MetricTwoMembers", root_with(R"("hnsw_indexes":[{"field":"v","metric":{"L1":null,"L2":null}}])"), R"(expected value at line 1 column 83)"},
        ReadCase{"MetricKeyNotText", root_with(R"("hnsw_indexes":[{"field":"v","metric":{1:null}}])"), R"(key must be a string at line 1 column 75)"},
        ReadCase{"NegativeM", root_with(R"("hnsw_indexes":[{"field":"v","m":-1}])"), R"(invalid value: integer `-1`, expected usize at line 1 column 70)"},
        ReadCase{"VersionTooLarge", root_with(R"("hnsw_indexes":[{"field":"v","version":4294967296}])"), R"(invalid value: integer `4294967296`, expected u32 at line 1 column 84)"},
        ReadCase{"FloatM", root_with(R"("hnsw_indexes":[{"field":"v","m":16.0}])"), R"(invalid type: floating point `16.0`, expected usize at line 1 column 72)"},
        ReadCase{"NullM", root_with(R"("hnsw_indexes":[{"field":"v","m":null}])"), R"(invalid type: null, expected usize at line 1 column 72)"},
        ReadCase{"GraphNull", root_with(R"("hnsw_indexes":[{"field":"v","graph":null}])"), R"(invalid type: null, expected struct HnswGraph at line 1 column 76)"},
        ReadCase{"GraphArrayOfFour", root_with(R"("hnsw_indexes":[{"field":"v","graph":[1,2,0,{}]}])"), R"(invalid length 4, expected struct HnswGraph with 5 elements at line 1 column 82)"},
        ReadCase{"GraphWithoutMMax0", root_with(R"("hnsw_indexes":[{"field":"v","graph":{"m":1,"nodes":{}}}])"), R"(missing field `m_max0` at line 1 column 90)"},
        ReadCase{"GraphNodeKeyNotANumber", root_with(R"("hnsw_indexes":[{"field":"v","graph":{"m":1,"m_max0":1,"level_mult":1,"nodes":{"x1":[]}}}])"), R"(invalid value: expected key to be a number in quotes at line 1 column 118)"},
        ReadCase{"GraphEntryPointShort", root_with(R"("hnsw_indexes":[{"field":"v","graph":{"m":1,"m_max0":1,"level_mult":1,"nodes":{},"entry_point":[1]}}])"), R"(invalid length 1, expected a tuple of size 2 at line 1 column 133)"}),
    case_name);

// 18446744073709551616 is one more than a u64 holds, so it is read as a floating point number and
// refused by type; -1 is still an integer and is refused by value. Entries keep their order,
// repeated keys and repeated ids such as [3,1,3]. A number key of -0 becomes 0.0, unlike a
// centroid. A bare name is enough for Null, but Bool needs the object form with a value. Schema
// fields are written with their defaults spelled out, even null ones, while build_versions is left
// out when there are none.
INSTANTIATE_TEST_SUITE_P(
    BtreesAndSchemas, SnapshotReading,
    ::testing::Values(
        ReadCase{"BtreesNull", root_with(R"("btree_indexes":null)"), "= " + kEmpty + "}"},
        ReadCase{"BtreesEmpty", root_with(R"("btree_indexes":[])"), empty_with(R"("btree_indexes":[])")},
        ReadCase{"BtreeArray", root_with(R"("btree_indexes":[[7,"price",[]]])"),
                 empty_with(R"("btree_indexes":[{"collection_hash":7,"field":"price","entries":[]}])")},
        ReadCase{"BtreeArrayTooShort", root_with(R"("btree_indexes":[[7,"price"]])"), R"(invalid length 2, expected struct SnapBtree with 3 elements at line 1 column 63)"},
        ReadCase{"BtreeArrayTooLong", root_with(R"("btree_indexes":[[7,"price",[],1]])"), R"(trailing characters at line 1 column 67)"},
        ReadCase{"BtreeExtraMember", root_with(R"("btree_indexes":[{"note":{"a":[1,2]},"entries":[],"field":"f","collection_hash":18446744073709551615}])"),
                 empty_with(R"("btree_indexes":[{"collection_hash":18446744073709551615,"field":"f","entries":[]}])")},
        ReadCase{"BtreeFieldTwice", root_with(R"("btree_indexes":[{"field":"f","field":"f"}])"), R"(duplicate field `field` at line 1 column 72)"},
        ReadCase{"BtreeWithoutEntries", root_with(R"("btree_indexes":[{"collection_hash":1,"field":"f"}])"), R"(missing field `entries` at line 1 column 85)"},
        ReadCase{"BtreeWithoutHashAndField", root_with(R"("btree_indexes":[{"entries":[]}])"), R"(missing field `collection_hash` at line 1 column 66)"},
        ReadCase{"HashAsFloat", root_with(R"("btree_indexes":[[1.0,"f",[]]])"), R"(invalid type: floating point `1.0`, expected u64 at line 1 column 56)"},
        ReadCase{"HashNegative", root_with(R"("btree_indexes":[[-1,"f",[]]])"), R"(invalid value: integer `-1`, expected u64 at line 1 column 55)"},
        ReadCase{"HashTooLarge", root_with(R"("btree_indexes":[[18446744073709551616,"f",[]]])"), R"(invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 73)"},
        ReadCase{"EveryKeyForm",
                 root_with(R"("btree_indexes":[[1,"f",[["Null",[3,1,3]],[{"Null":null},[]],[{"Bool":false},[2]],[{"Number":2},[]],[{"Number":-0},[]],[{"Number":2.5},[]],[{"Str":"x"},[]],["Null",[]]]]])"),
                 empty_with(R"("btree_indexes":[{"collection_hash":1,"field":"f","entries":[["Null",[3,1,3]],["Null",[]],[{"Bool":false},[2]],[{"Number":2.0},[]],[{"Number":0.0},[]],[{"Number":2.5},[]],[{"Str":"x"},[]],["Null",[]]]}])")},
        ReadCase{"EntryTooShort", root_with(R"("btree_indexes":[[1,"f",[["Null"]]]])"), R"(invalid length 1, expected a tuple of size 2 at line 1 column 68)"},
        ReadCase{"EntryAsObject", root_with(R"("btree_indexes":[[1,"f",[{"Null":[1]}]]])"), R"(invalid type: map, expected a tuple of size 2 at line 1 column 61)"},
        ReadCase{"NumberKeyNull", root_with(R"("btree_indexes":[[1,"f",[[{"Number":null},[]]]]])"), R"(invalid type: null, expected f64 at line 1 column 75)"},
        ReadCase{"KeyTwoMembers", root_with(R"("btree_indexes":[[1,"f",[[{"Bool":true,"Str":"x"},[]]]]])"), R"(expected value at line 1 column 73)"},
        ReadCase{"KeyUnknownVariant", root_with(R"("btree_indexes":[[1,"f",[[{"Text":"x"},[]]]]])"), R"(unknown variant `Text`, expected one of `Null`, `Bool`, `Number`, `Str` at line 1 column 68)"},
        ReadCase{"KeyBareBool", root_with(R"("btree_indexes":[[1,"f",[["Bool",[]]]]])"), R"(invalid type: unit variant, expected newtype variant at line 1 column 67)"},
        ReadCase{"KeyNullWithValue", root_with(R"("btree_indexes":[[1,"f",[[{"Null":0},[]]]]])"), R"(invalid type: integer `0`, expected unit at line 1 column 70)"},
        ReadCase{"KeyNumber", root_with(R"("btree_indexes":[[1,"f",[[5,[]]]]])"), R"(expected value at line 1 column 62)"},
        ReadCase{"IdsNotAList", root_with(R"("btree_indexes":[[1,"f",[["Null",7]]]])"), R"(invalid type: integer `7`, expected a sequence at line 1 column 69)"},
        ReadCase{"SchemaRecords",
                 root_with(R"("schemas":[{"x":[[]],"indexes":{"range":["p"],"hash":[],"fulltext":[],"bm25":[],"spatial":[],)"
                           R"("build_versions":{"btree:p":1}},"collection":"t","fields":[{"name":"p","ty":"Real",)"
                           R"("is_primary_key":false,"is_timestamptz":false,"default_now":false}]},)"
                           R"(["u",[],[[],[],[],[],[]]]])"),
                 empty_with(R"("schemas":[{"collection":"t","fields":[{"name":"p","ty":"Real","is_primary_key":false,)"
                            R"("is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}],)"
                            R"("indexes":{"hash":[],"range":["p"],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"btree:p":1}}},)"
                            R"({"collection":"u","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]}}])")},
        ReadCase{"SchemaMissingMember", root_with(R"("schemas":[{"collection":"t","fields":[]}])"),
                 R"(missing field `indexes` at line 1 column 76)"},
        ReadCase{"SchemaBadType", root_with(R"("schemas":[["t",[["p","Float",false,false,false]],[[],[],[],[],[]]]])"),
                 R"(unknown variant `Float`, expected one of `Text`, `Integer`, `Real`, `Bool`, `Timestamptz`, `Geo`, `Vector`, `Json` at line 1 column 64)"},
        ReadCase{"SchemaNotARecord", root_with(R"("schemas":[5])"), R"(invalid type: integer `5`, expected struct TableSchema at line 1 column 47)"}),
    case_name);

}  // namespace
