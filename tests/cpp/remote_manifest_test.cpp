// manifest.json: both forms, the plain-integer rules and the texts of the
// refusals; and the store-path rule that turns a prefix and a file name
// into the path of an object.
#include <gtest/gtest.h>

#include "engine/remote/manifest.h"
#include "engine/remote/remote_engine.h"
#include "engine/remote/store_path.h"
#include "test_support.h"

namespace quendal::remote {
namespace {

using test_support::expect_error_text;

// Feeds manifest texts to the parser and checks either the fields and the answers derived from
// them, or the exact refusal. The later tests follow an object's address: parse_s3_url splits off
// bucket and prefix and keeps the prefix as written, object_path joins prefix and file name and
// drops empty segments, and encode_store_path escapes the result. Cleaning up slashes is therefore
// the work of object_path and not of the URL parser.
TEST(Manifest, ObjectFormInAnyOrderWithExtraMembersAndRepeatedNames) {
  // Segments may mix the object and the array form in one list, and unknown members are skipped
  // even when their values are nested. The created_unix value is the largest u64, which a parser
  // going through a double would round.
  Result<Manifest> m = deserialize_manifest(
      R"( {"segments": [{"crc32": 7, "name": "payloads.bin", "size": 100000, "x": [1, {}]},
                        ["gin.bin", 12, 0], {"name": "payloads.bin", "size": 5, "crc32": 4294967295}],
           "created_unix": 18446744073709551615, "other": null, "generation": 3, "version": 1} )");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->generation, 3u);
  EXPECT_EQ(m->created_unix, UINT64_MAX);
  // Repeated names are not merged: both payloads.bin entries stay in the list, in the order of the
  // text.
  ASSERT_EQ(m->segments.size(), 3u);
  EXPECT_EQ(m->segments[1].name, "gin.bin");
  EXPECT_EQ(m->segments[2].crc32, 4294967295u);
  // The first payloads.bin decides; gin.bin of 12 bytes is an empty file.
  EXPECT_EQ(payload_object_size(*m), 100000u);
  EXPECT_FALSE(manifest_lists_gin(*m));
  EXPECT_FALSE(manifest_lists_search(*m));
}

TEST(Manifest, ArrayFormWithoutSegments) {
  // Values go by position: version, generation, segments, created_unix.
  Result<Manifest> m = deserialize_manifest("[1, 2, [], 3]");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->generation, 2u);
  EXPECT_EQ(m->created_unix, 3u);
  EXPECT_TRUE(m->segments.empty());
  // A manifest that lists no payloads.bin gives size 0 rather than an error.
  EXPECT_EQ(payload_object_size(*m), 0u);
}

struct RefusedManifest {
  const char* text;
  const char* error;  // without the position
};

class ManifestRefusal : public testing::TestWithParam<RefusedManifest> {};

TEST_P(ManifestRefusal, NamesTheProblem) {
  Result<Manifest> m = deserialize_manifest(GetParam().text);
  ASSERT_FALSE(m.ok()) << GetParam().text;
  expect_error_text(m.error().message, GetParam().error);
}

// Supplies two of the required fields, so that a row using it is wrong only in what it tests.
// Adjacent string literals join, and the braces are left to the row.
#define SEGS R"("segments": [], "created_unix": 0)"
// 4294967296 is one more than the largest u32, and 1.0 is refused although its value is whole: the
// spelling of the number counts. With several fields absent the first in order is named, so a lone
// created_unix reports `version`. An array that is too short reports the number of elements it
// had, while one that is too long fails as trailing characters, since reading stops after the
// fourth element.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefusal,
    testing::Values(
        RefusedManifest{R"({"version": 4294967296, "generation": 0, )" SEGS "}",
                        "invalid value: integer `4294967296`, expected u32"},
        RefusedManifest{R"({"version": -1, "generation": 0, )" SEGS "}",
                        "invalid value: integer `-1`, expected u32"},
        RefusedManifest{R"({"version": 1.0, "generation": 0, )" SEGS "}",
                        "invalid type: floating point `1.0`, expected u32"},
        RefusedManifest{R"({"version": 1, "generation": 0, "segments": [["a", 1, 4294967296]],
                            "created_unix": 0})",
                        "invalid value: integer `4294967296`, expected u32"},
        RefusedManifest{R"({"version": 1, "generation": 0, "segments": [["a", "1", 0]],
                            "created_unix": 0})",
                        "invalid type: string \"1\", expected u64"},
        RefusedManifest{R"({"version": 1, )" SEGS "}", "missing field `generation`"},
        RefusedManifest{R"({"created_unix": 0})", "missing field `version`"},
        RefusedManifest{R"({"version": 1, "version": 1, "generation": 0, )" SEGS "}",
                        "duplicate field `version`"},
        RefusedManifest{R"({"version": 1, "generation": 0, "segments": null, "created_unix": 0})",
                        "invalid type: null, expected a sequence"},
        RefusedManifest{R"({"version": 1, "generation": 0, )" SEGS "} x", "trailing characters"},
        RefusedManifest{"[1, 2, []]", "invalid length 3, expected struct Manifest with 4 elements"},
        RefusedManifest{"[1, 2, [], 3, 4]", "trailing characters"},
        RefusedManifest{"[1, 2, [[\"a\", 1]], 3]",
                        "invalid length 2, expected struct Segment with 3 elements"},
        RefusedManifest{"[1, 2, [{\"name\": \"a\", \"size\": 1}], 3]", "missing field `crc32`"},
        RefusedManifest{"\"manifest\"", "invalid type: string \"manifest\", expected struct Manifest"},
        RefusedManifest{"", "EOF while parsing a value"}));
#undef SEGS

struct PathCase {
  const char* prefix;
  const char* name;
  const char* path;
};

class StorePath : public testing::TestWithParam<PathCase> {};

// The expected path is relative: it has no leading slash even when the prefix starts with one.
TEST_P(StorePath, DropsEmptySegments) {
  EXPECT_EQ(object_path(GetParam().prefix, GetParam().name), GetParam().path);
}

// For "/a//b/" and "manifest.json" the non-empty parts are a, b and manifest.json, joined by
// single slashes. An empty prefix leaves the bare file name.
INSTANTIATE_TEST_SUITE_P(Cases, StorePath,
                         testing::Values(PathCase{"", "nodes.bin", "nodes.bin"},
                                         PathCase{"data", "nodes.bin", "data/nodes.bin"},
                                         PathCase{"data/", "nodes.bin", "data/nodes.bin"},
                                         PathCase{"data//", "nodes.bin", "data/nodes.bin"},
                                         PathCase{"/a//b/", "manifest.json", "a/b/manifest.json"}));

// Slashes between segments stay, as do the characters ~ - _ and the dot. Other bytes are escaped
// one by one in uppercase hex, so the two-byte UTF-8 letter becomes %C3%A9. A percent sign becomes
// %25, so encoding a path twice would change it; the input must be unescaped.
TEST(StorePath, EncodesEachSegmentBySigningRules) {
  EXPECT_EQ(encode_store_path("a b/c+d/~x-y_z.0"), "a%20b/c%2Bd/~x-y_z.0");
  EXPECT_EQ(encode_store_path("\xC3\xA9/%"), "%C3%A9/%25");
}

TEST(S3Url, SplitsBucketAndPrefixOrRefuses) {
  Result<S3Address> a = parse_s3_url("s3://bkt/a//b/");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->bucket, "bkt");
  // The doubled and the trailing slash survive here.
  EXPECT_EQ(a->prefix, "a//b/");
  // An empty bucket is accepted at this stage, so a caller that needs one has to check for it.
  Result<S3Address> bare = parse_s3_url("s3://");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->bucket, "");
  // The scheme is matched with its case and both slashes; the refusal repeats the URL unchanged.
  for (const char* url : {"S3://b/p", "s3:/b", "https://b/p", "s3:"}) {
    Result<S3Address> r = parse_s3_url(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message, std::string("expected s3:// URL, got: ") + url);
  }
}

}  // namespace
}  // namespace quendal::remote
