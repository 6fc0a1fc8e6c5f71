// The frame gin.bin and search.bin share (magic, section count, section
// names): each file's refusals of a damaged frame and of names that do not
// fit, in its own words.
#include <gtest/gtest.h>

#include <string>

#include "search/search_file.h"
#include "search/search_index.h"
#include "text_index/gin_file.h"
#include "text_index/gin_index.h"

using namespace quendal;

namespace {

// bytes is a std::string because frames contain zero bytes; name becomes the test's name, so it
// must be unique and alphanumeric.
struct FrameCase {
  const char* name;
  bool gin;  // else search.bin
  std::string bytes;
  const char* message;
};

// One section whose name is `name`, cut right after it.
std::string one_section(const char* magic, std::string name) {
  std::string out(magic);
  // A count of 1 in four little-endian bytes, with the length given so the zeros survive.
  out += std::string("\x01\0\0\0", 4);
  // Fills just the low byte of the two-byte length, so names here must stay under 256 bytes.
  out += static_cast<char>(name.size());
  out += '\0';
  return out + name;
}

class SectionFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SectionFrame, RefusesInTheFilesOwnWords) {
  const FrameCase& c = GetParam();
  const std::string message = c.gin ? gin_file::decode(c.bytes).error().message
                                    : search_file::decode(c.bytes).error().message;
  EXPECT_EQ(message, c.message);
}

// A magic cut short is reported as a bad magic, not as missing data. "QDSRCH01\x01\x00" ends at
// its zero when converted from a C string, leaving one of four count bytes. The cut name loses the
// last of 16 bytes. 0xff never occurs in UTF-8, and 0xc3 lacks its second byte.
INSTANTIATE_TEST_SUITE_P(
    Table, SectionFrame,
    ::testing::Values(
        FrameCase{"GinMagic", true, std::string("QDGIN002\0\0\0\0", 12), "gin.bin: bad magic"},
        FrameCase{"GinShortMagic", true, "QDGIN", "gin.bin: bad magic"},
        FrameCase{"GinNoCount", true, "QDGIN001\x01", "failed to fill whole buffer"},
        FrameCase{"GinNameCut", true, one_section("QDGIN001", "ab").substr(0, 15), "failed to fill whole buffer"},
        FrameCase{"GinNameNotUtf8", true, one_section("QDGIN001", "a\xff"), "gin.bin: field name is not UTF-8"},
        FrameCase{"SearchMagic", false, std::string("QDSRCH02\0\0\0\0", 12), "search.bin: bad magic"},
        FrameCase{"SearchNoCount", false, "QDSRCH01\x01\x00", "failed to fill whole buffer"},
        FrameCase{"SearchNameNotUtf8", false, one_section("QDSRCH01", "\xc3"), "search.bin: name is not UTF-8"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(SectionFrame, NamesLongerThanTheirLengthFieldAreRefused) {
  // 65,535 is the most a two-byte length can hold; one more would wrap to 0.
  const std::string longest(0xFFFF, 'n'), too_long(0x10000, 'n');
  GinIndex gin = GinIndex::build({}, longest);
  EXPECT_TRUE(gin_file::encode({&gin}).ok());
  // Set directly on the built index, so encode itself has to check the length.
  gin.field_name = too_long;
  EXPECT_EQ(gin_file::encode({&gin}).error().message, "gin.bin: field name too long");

  SearchIndex search = build_search_index({longest}, {});
  EXPECT_TRUE(search_file::encode({{longest, &search}}).ok());
  EXPECT_EQ(search_file::encode({{too_long, &search}}).error().message, "search.bin: collection name too long");
  // The collection name is short now, which leaves the field name as the one to refuse.
  search.fields = {too_long};
  EXPECT_EQ(search_file::encode({{"c", &search}}).error().message, "search.bin: field name too long");
}

}  // namespace
