// Binary payload records and the field table: the value encoding, the
// whole-record and single-member readers, the field-table file, and the
// payload store reading a record through its table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "common/hash.h"
#include "common/json_writer.h"
#include "storage/payload_record.h"
#include "storage/payload_store.h"

using namespace quendal;

namespace {

// A name given twice keeps its last index in numbers, while names holds both entries: {"x", "s",
// "y", "x"} gives numbers["x"] = 3, yet index 0 still names x.
FieldTable table_of(std::vector<std::string> names) {
  FieldTable t;
  for (size_t i = 0; i < names.size(); ++i) t.numbers[names[i]] = static_cast<uint32_t>(i);
  t.names = std::move(names);
  return t;
}

// Frames an encoded value as a record: byte 0 is 2, bytes 1 to 4 hold the value's CRC-32 with the
// low byte first, and the value starts at byte 5.
std::string record(std::string_view value) {
  std::string out(1, '\2');
  const uint32_t crc = crc32(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  out.append(value);
  return out;
}

// A decoded text would print with quotes, so a bare none can only mean that nothing was decoded.
std::string text_of(const std::optional<json::Value>& v) { return v ? json::to_string(*v) : "none"; }

TEST(PayloadRecord, DecodesEveryTagAsSpecified) {
  const FieldTable t = table_of({"a", "b", "x", "y", "x"});
  std::string inf(1, '\4');
  const uint64_t inf_bits = std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity());
  for (int i = 0; i < 8; ++i) inf.push_back(static_cast<char>((inf_bits >> (8 * i)) & 0xFF));
  struct Case {
    std::string value;
    std::string text;
  };
  // Values with a zero byte are built with an explicit length, since a plain literal would end
  // there. Tag 3 alternates signs (1 is -1, 2 is 1, 3 is -2). Under tag 5, 80 01 is 0 + (1 << 7) =
  // 128. An object lists index and value pairs: indexes 2 and 4 are both x, so the later true
  // wins, and index 5 is beyond the five names.
  for (const Case& c : std::vector<Case>{
           {std::string("\0", 1), "null"},
           {"\1", "false"},
           {"\2", "true"},
           {std::string("\3\0", 2), "0"},
           {"\3\1", "-1"},
           {"\3\2", "1"},
           {"\3\3", "-2"},
           {"\5\x80\x01", "128"},
           {"\6\2hi", "\"hi\""},
           {"\6\2h\xff", "none"},
           {"\6\5hi", "none"},
           {inf, "none"},
           {"\7\2\1\2", "[false,true]"},
           {"\7\x7f\1", "none"},
           {std::string("\x08\2\1\2\0\1", 6), "{\"a\":false,\"b\":true}"},
           {"\x08\1\5\1", "none"},
           {"\x08\2\2\1\4\2", "{\"x\":true}"},
           {"\x09", "none"},
           {"\x0a", "none"},
           {"\x0b", "none"},
       })
    EXPECT_EQ(text_of(decode_payload_record(record(c.value), t)), c.text) << c.text;
  EXPECT_EQ(text_of(decode_payload_record(std::string("\2\0\0\0\0", 5), t)), "none");
  std::string bad_crc = record("\1");
  // Byte 0 is the marker, so this flips a bit of the stored CRC and leaves the value intact.
  bad_crc[1] ^= 1;
  EXPECT_EQ(text_of(decode_payload_record(bad_crc, t)), "none");
  // The CRC covers the trailing bytes too, so it matches; decoding stops after the first complete
  // value.
  EXPECT_EQ(text_of(decode_payload_record(record("\1trailing"), t)), "false");
}

TEST(PayloadRecord, NestingStopsAt512Levels) {
  const FieldTable t;
  // The innermost null counts as a level: 512 levels are 511 one-element arrays around it.
  auto nested = [](int levels) {
    std::string v;
    for (int i = 0; i < levels - 1; ++i) v.append("\7\1");
    v.push_back('\0');
    return v;
  };
  EXPECT_NE(text_of(decode_payload_record(record(nested(512)), t)), "none");
  EXPECT_EQ(text_of(decode_payload_record(record(nested(513)), t)), "none");
  size_t at = 0;
  EXPECT_FALSE(skip_value(nested(513), at));
  at = 0;
  EXPECT_TRUE(skip_value(nested(512), at));
}

TEST(PayloadRecord, ReadsOneMemberPastInvalidOnes) {
  const FieldTable t = table_of({"x", "s", "y", "x"});
  // s holds a text that is not UTF-8, x (index 3) is good, y holds tag 9.
  const std::string r = record(std::string("\x08\3\1\6\1\xff\3\5\7\2\x09", 11));
  // One bad member fails the whole decode, while the single-member reader steps over s by its
  // length to reach x.
  EXPECT_EQ(text_of(decode_payload_record(r, t)), "none");
  EXPECT_EQ(text_of(read_payload_field(r, "x", t)), "7");
  EXPECT_EQ(text_of(read_payload_field(r, "y", t)), "none");
  EXPECT_EQ(text_of(read_payload_field(r, "zz", t)), "none");
  // x stands at 0 and 3: a member with index 0 is named x, but the member
  // reader looks for index 3 only.
  const std::string first = record(std::string("\x08\1\0\3\2", 5));
  EXPECT_EQ(text_of(decode_payload_record(first, t)), "{\"x\":1}");
  EXPECT_EQ(text_of(read_payload_field(first, "x", t)), "none");
  EXPECT_EQ(text_of(read_payload_field(std::string("\2\0\0\0\0", 5), "x", t)), "none");
}

TEST(PayloadRecord, Leb128TenthByte) {
  size_t at = 0;
  // Nine bytes supply 7 bits each, filling bits 0 to 62, so the tenth byte has room for bit 63
  // alone.
  EXPECT_EQ(read_leb128_u64(std::string(9, '\x80') + "\x01", at), uint64_t{1} << 63);
  at = 0;
  // 0x81 also sets the continuation bit, which would call for an eleventh byte.
  EXPECT_EQ(read_leb128_u64(std::string(9, '\x80') + "\x81", at), std::nullopt);
  at = 0;
  EXPECT_EQ(read_leb128_u64("\x80", at), std::nullopt);
}

TEST(FieldTableFile, RoundTripsAndRefusesWhatIsNotOne) {
  const FieldTable t = table_of({"a", "\xc3\xa9", ""});
  const std::string bytes = encode_field_table(t);
  std::optional<FieldTable> back = read_string_table(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->names, t.names);
  // Extra bytes covered by the CRC are accepted.
  std::string extra = bytes + "zz";
  // The CRC sits in bytes 5 to 8 and covers everything from byte 9, so it must be recomputed after
  // appending.
  const uint32_t crc = crc32(std::string_view(extra).substr(9));
  for (int i = 0; i < 4; ++i) extra[5 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_TRUE(read_string_table(extra));
  std::string newer = bytes;
  // Byte 4 is the format version and lies outside the CRC, so the refusal comes from the version,
  // not a checksum mismatch.
  newer[4] = 2;
  EXPECT_FALSE(read_string_table(newer));
  Result<std::optional<FieldTable>> refused = read_field_table_copy(newer);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with(
      "this database was written by a newer quendal (field table format v2; this build supports up to v1)."));
  std::string damaged = bytes;
  damaged.back() ^= 1;
  // Damage yields success without a table, unlike a newer version, which is an error.
  Result<std::optional<FieldTable>> skipped = read_field_table_copy(damaged);
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_FALSE(read_string_table(bytes.substr(0, 8)));
}

TEST(PayloadRecord, TheStoreReadsRecordsThroughItsTable) {
  PayloadStore store;
  store.field_table = table_of({"b", "a"});
  // b is stored first, but the expected text lists a first: members come out ordered by name, not
  // by position.
  const std::string r = record(std::string("\x08\2\0\3\2\1\6\1z", 9));
  PayloadLocation at = store.append(r);
  EXPECT_EQ(text_of(store.read_value(at.offset, at.length)), "{\"a\":\"z\",\"b\":1}");
  EXPECT_EQ(store.read_json_text(at.offset, at.length), "{\"a\":\"z\",\"b\":1}");
  PayloadLocation opaque = store.append("\1{}");
  EXPECT_FALSE(store.read_json_text(opaque.offset, opaque.length));
}

}  // namespace
