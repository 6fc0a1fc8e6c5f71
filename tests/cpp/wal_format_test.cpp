// The log's entry codecs in both forms: the worked frames byte for byte,
// the reading edge cases as tables, every kind round-tripping, and the
// bounds that keep a damaged payload from allocating what it announces.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "storage/wal/wal_format.h"
#include "hex_text.h"

using namespace quendal;

namespace {

using test_support::hex;

// Reads two hex digits at every third position, so the bytes must be parted by exactly one
// character and need none at the end. "0B 00 00" is eight characters, read at 0, 3 and 6, which
// gives three bytes; empty text gives an empty string.
std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string frame_of(const WalEntry& entry, bool binary) {
  // The encoder appends to what it is given, so room for the header has to be there before the
  // payload is written. Sealing comes last, because the checksum and length it fills in depend on
  // the finished payload.
  std::string frame(kWalFrameHeaderSize, '\0');
  encode_wal_entry(entry, binary, frame);
  seal_wal_frame(frame, 0);
  return frame;
}

// The bare JSON payload, without the frame header that frame_of puts in front.
std::string json_of(const WalEntry& entry) {
  std::string out;
  encode_wal_entry(entry, false, out);
  return out;
}

// A kind's name and fields, for comparing entries.
std::string describe(const OwnedWalEntry& e) {
  // The variant index tells the kinds apart, and the hex of the binary form compares floats by
  // their bits. Comparing them with == would take -0.0 for 0.0 and find a NaN unequal to itself.
  std::string out = std::to_string(e.index()) + "|";
  std::string json;
  encode_wal_entry(view_of(e), true, json);  // the binary form is exact
  return out + hex(json);
}

TEST(WalFrames, WorkedExamplesByteForByte) {
  // After the four checksum bytes comes the payload length, low byte first: 08 00 00 00. The eight
  // bytes are the op 01, the slug length 03 00 00 00 and the three characters of "a/b".
  EXPECT_EQ(hex(frame_of(WalRemove{"a/b"}, true)),
            "9C 33 2E 78 08 00 00 00 01 03 00 00 00 61 2F 62");
  // An entry without fields is its op byte alone, so the length is 1.
  EXPECT_EQ(hex(frame_of(WalTxnBegin{}, true)), "25 07 90 6C 01 00 00 00 0B");
  std::string update;
  encode_wal_entry(WalUpdate{"[]", "[]", -1}, true, update);
  // now_ms is the last field, eight bytes in two's complement, so -1 ends the payload with eight
  // FF bytes.
  EXPECT_EQ(hex(update.substr(update.size() - 8)), "FF FF FF FF FF FF FF FF");
  EXPECT_EQ(hex(wal_header(true)), "51 44 57 42 01 00 00 00");
  // The explicit length 8 is needed because the text holds zero bytes; built from the bare
  // literal, the string would stop at the first of them.
  EXPECT_EQ(wal_header(false), std::string("QDWJ\x01\x00\x00\x00", 8));
  // The standard check value of CRC-32 over these nine digits, which pins the polynomial, the bit
  // order and the final inversion at once.
  EXPECT_EQ(wal_frame_checksum("123456789"), 0xCBF43926u);
}

TEST(WalFrames, JsonFormWrittenExactly) {
  // The payload is carried as a JSON string and not as a nested object, so its own quotes come out
  // escaped. The op is written first and the fields follow in a fixed order, without white space.
  EXPECT_EQ(json_of(WalPut{"p/1", R"({"n":1})"}), R"({"op":"put","slug":"p/1","payload":"{\"n\":1}"})");
  EXPECT_EQ(json_of(WalTxnBegin{}), R"({"op":"txn_begin"})");
  const float data[] = {1.0f, 0.5f};
  // Whole floats keep a fraction digit: 1.0f is written as 1.0, not 1.
  EXPECT_EQ(json_of(WalPutVector{"p/1", "emb", data}),
            R"({"op":"put_vector","slug":"p/1","field":"emb","data":[1.0,0.5]})");
  EXPECT_EQ(json_of(WalUpdate{"[]", "[[\"a\",1]]", -5}),
            R"({"op":"update","steps_json":"[]","updates_json":"[[\"a\",1]]","now_ms":-5})");
  EXPECT_EQ(json_of(WalRemove{"a\n\"b"}), R"({"op":"remove","slug":"a\n\"b"})");
}

struct FormCase {
  std::string bytes;
  bool binary;
  // Offset of the first frame: 8 behind a file header, 0 when the log starts directly with a
  // frame.
  size_t first_frame;
};

TEST(WalFrames, FormFromTheFirstFourBytes) {
  // The choice rests on the four letters alone, and their case matters. The bytes behind them, 07
  // or 00 here, do not change the form. A bare "QDWB" still answers 8, which lies past the end of
  // its four bytes, so a caller has to compare first_frame with the size before reading there.
  // Fewer than four bytes count as headerless JSON.
  const FormCase cases[] = {
      {"", false, 0},
      {"QDW", false, 0},
      {std::string("QDWJ\x07\x00\x00\x00", 8), false, 8},
      {std::string("QDWB\x00\x00\x00\x00", 8), true, 8},
      {"QDWB", true, 8},
      {"\x9c\x33\x2e\x78\x08", false, 0},  // a frame's checksum: headerless JSON
      {"qdwb", false, 0},
  };
  for (const FormCase& c : cases) {
    WalForm form = wal_form_of(c.bytes);
    EXPECT_EQ(form.binary, c.binary) << hex(c.bytes);
    EXPECT_EQ(form.first_frame, c.first_frame) << hex(c.bytes);
  }
}

// ---- Binary reading

struct BinaryCase {
  const char* name;
  std::string payload;
  // The index of the alternative in OwnedWalEntry, which is not the op byte in the payload.
  int kind;  // -1: refused with "bad binary WAL frame"
};

class WalBinaryRead : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(WalBinaryRead, ReadsOrRefuses) {
  const BinaryCase& c = GetParam();
  Result<OwnedWalEntry> e = decode_wal_frame(c.payload, true);
  if (c.kind < 0) {
    // The ASSERT forms leave the test at once, so the error is read only from a failed result and
    // the entry only from a good one.
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "bad binary WAL frame");
  } else {
    ASSERT_TRUE(e.ok()) << e.error().message;
    EXPECT_EQ(static_cast<int>(e->index()), c.kind);
  }
}

// Variant indexes: the op byte 0B of a txn_begin reads as alternative 14, and op bytes from 10 hex
// upwards in the table read as alternative 16.
constexpr int kTxnBegin = 14, kUnknown = 16;

// The counts of FF FF FF FF must be held against the bytes that remain before anything is
// reserved: put_vector_huge_count has four bytes left, one float, where the count would ask for
// about 16 GiB. update_now_ms_short has two empty texts, eight zero bytes in all, and then three
// of the eight bytes of now_ms. Surplus bytes behind complete fields are accepted, and an unknown
// op is an entry of its own kind, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalBinaryRead,
    ::testing::Values(
        BinaryCase{"txn_begin_with_bytes_after", unhex("0B 00 00"), kTxnBegin},
        BinaryCase{"op_16", unhex("10"), kUnknown},
        BinaryCase{"op_255", unhex("FF"), kUnknown},
        BinaryCase{"op_16_with_bytes", unhex("10 01 02 03"), kUnknown},
        BinaryCase{"op_200", unhex("C8"), kUnknown},
        BinaryCase{"empty", "", -1},
        // Put: slug "a", then a payload announcing 10 bytes where 9 remain.
        BinaryCase{"put_text_past_the_end",
                   unhex("00 01 00 00 00 61 0A 00 00 00") + "123456789", -1},
        BinaryCase{"remove_slug_not_utf8", unhex("01 02 00 00 00 FF FE"), -1},
        BinaryCase{"remove_without_length", unhex("01 02 00"), -1},
        BinaryCase{"put_vector_huge_count",
                   unhex("06 01 00 00 00 61 01 00 00 00 66 FF FF FF FF 00 00 80 3F"), -1},
        BinaryCase{"create_index_huge_count",
                   unhex("07 01 00 00 00 61 01 00 00 00 62 FF FF FF FF"), -1},
        BinaryCase{"update_now_ms_short", unhex("0D 00 00 00 00 00 00 00 00 01 02 03"), -1},
        BinaryCase{"bytes_after_the_fields_ignored", unhex("01 01 00 00 00 61 99 99"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Round trips

std::vector<OwnedWalEntry> one_of_each_kind() {
  // A newline, a quote, a backslash, a control character and a two-byte UTF-8 letter: the first
  // four need escaping in JSON, and the last must pass through unharmed.
  const std::string odd = "s\n\"\\\x01\xc3\xa9";
  return {
      BasicWalPut<WalOwned>{"p/1", R"({"n":1,"t":"x\ny"})"},
      BasicWalRemove<WalOwned>{odd},
      BasicWalLink<WalOwned>{"a", "b", "t"},
      BasicWalLinkMeta<WalOwned>{"a", "b", "t", R"({"w":1.5})"},
      BasicWalUnlink<WalOwned>{"a", odd, "t"},
      BasicWalUnlinkWhere<WalOwned>{"a", "b", "t", R"({"w":1})"},
      BasicWalUpdateEdge<WalOwned>{"a", "b", "t", "{}", R"({"w":2})"},
      BasicWalCreateTable<WalOwned>{"users", R"({"collection":"users","fields":[],"indexes":{}})"},
      BasicWalPutVector<WalOwned>{"p/1", "emb", {1.0f, -0.0f, 1e-40f, 3.4e38f, 0.1f}},
      BasicWalCreateIndex<WalOwned>{"users", "btree", {"a", "b"}},
      BasicWalDropTable<WalOwned>{"users"},
      BasicWalDropIndex<WalOwned>{"users", "gin", "a"},
      BasicWalAlterTable<WalOwned>{"users", R"({"op":"drop_column","name":"a","if_exists":false})"},
      BasicWalUpdate<WalOwned>{"[]", R"([["a",1]])", INT64_MIN},
      BasicWalTxnBegin<WalOwned>{},
      BasicWalTxnEnd<WalOwned>{},
      BasicWalUnknown<WalOwned>{},
  };
}

TEST(WalRoundTrip, EveryKindInBothForms) {
  std::vector<OwnedWalEntry> entries = one_of_each_kind();
  // Ties the list to the variant: a new alternative fails here until an entry for it is added
  // above. Only the count is compared, so a kind listed twice could hide a missing one.
  ASSERT_EQ(entries.size(), std::variant_size_v<OwnedWalEntry>);
  for (bool binary : {true, false}) {
    for (const OwnedWalEntry& e : entries) {
      std::string payload;
      encode_wal_entry(view_of(e), binary, payload);
      Result<OwnedWalEntry> back = decode_wal_frame(payload, binary);
      ASSERT_TRUE(back.ok()) << payload << ": " << back.error().message;
      // Both forms are compared through the binary encoding, so the JSON text must carry enough
      // digits to bring back 0.1f, the subnormal 1e-40f and the sign of -0.0f bit for bit.
      EXPECT_EQ(describe(*back), describe(e)) << (binary ? "binary " : "json ") << payload;
    }
  }
}

TEST(WalRoundTrip, BinaryKeepsEveryFloatPattern) {
  // A quiet NaN with extra bits set in its fraction. Only the binary form is tried, as JSON has no
  // number for NaN or infinity.
  const uint32_t nan_bits = 0x7FC01234;
  const float data[] = {std::bit_cast<float>(nan_bits), INFINITY, -INFINITY};
  std::string payload;
  encode_wal_entry(WalPutVector{"k", "f", data}, true, payload);
  Result<OwnedWalEntry> back = decode_wal_frame(payload, true);
  ASSERT_TRUE(back.ok());
  const auto& v = std::get<BasicWalPutVector<WalOwned>>(*back).data;
  ASSERT_EQ(v.size(), 3u);
  // Compared as bits, because a NaN is unequal even to itself and a lost fraction would otherwise
  // go unseen.
  EXPECT_EQ(std::bit_cast<uint32_t>(v[0]), nan_bits);
  EXPECT_EQ(v[1], INFINITY);
  EXPECT_EQ(v[2], -INFINITY);
}

// ---- JSON reading

struct JsonCase {
  const char* name;
  std::string payload;
  // Empty can stand for refusal because no entry encodes to nothing: the binary reader refuses a
  // payload of zero bytes.
  std::string expected;  // the binary form of the entry read, as hex; "" = refused
};

// Lets the JSON table state its results as entries. WalRemove{"a"} becomes "01 01 00 00 00 61":
// op, length, letter.
std::string as_binary(const WalEntry& e) {
  std::string out;
  encode_wal_entry(e, true, out);
  return hex(out);
}

class WalJsonRead : public ::testing::TestWithParam<JsonCase> {};

TEST_P(WalJsonRead, ReadsOrRefuses) {
  const JsonCase& c = GetParam();
  Result<OwnedWalEntry> e = decode_wal_frame(c.payload, false);
  if (c.expected.empty()) {
    // The message is built only when the check fails, that is when an entry was read after all, so
    // *e is not touched on a refused result.
    EXPECT_FALSE(e.ok()) << describe(*e);
  } else {
    ASSERT_TRUE(e.ok()) << e.error().message;
    std::string got;
    encode_wal_entry(view_of(*e), true, got);
    EXPECT_EQ(hex(got), c.expected);
  }
}

// Arrays inside one another with nothing in the innermost. The object around them counts as a
// level too: nested(126) makes 127 levels and is read, nested(127) makes 128 and is refused, even
// in a member that is otherwise ignored.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::string kRemoveA = as_binary(WalRemove{"a"});
// What data_numbers must give. 16777217 is 2^24 + 1, which a float cannot hold; it lies halfway
// between two floats and rounds to the even one, 16777216.
const float kVec[] = {1.0f, 2.5f, 16777216.0f};

// Members may come in any order, even before the op that gives them meaning, yet a repeat is
// refused on either side of it. now_ms must be written as a plain integer: 1.0 and 1e3 are refused
// though their values are whole, and 9223372036854775808 is one past INT64_MAX. The array form
// goes by position, the op and then exactly its fields; an unknown op is accepted there only
// without values, since their number cannot be checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalJsonRead,
    ::testing::Values(
        JsonCase{"op_last", R"({"slug":"a","op":"remove"})", kRemoveA},
        JsonCase{"extra_member_ignored", R"({"op":"remove","slug":"a","x":[1,{"y":null}]})", kRemoveA},
        JsonCase{"extra_member_before_op", R"({"x":[1,{"y":null}],"slug":"a","op":"remove"})", kRemoveA},
        JsonCase{"txn_end_ignores_members", R"({"op":"txn_end","slug":"a"})", as_binary(WalTxnEnd{})},
        JsonCase{"op_case_matters", R"({"op":"Remove","slug":"a"})", as_binary(WalUnknown{})},
        JsonCase{"unknown_op", R"({"op":"compact"})", as_binary(WalUnknown{})},
        JsonCase{"escaped_op", R"({"op":"re\u006dove","slug":"a"})", kRemoveA},
        JsonCase{"missing_member", R"({"op":"remove"})", ""},
        JsonCase{"repeated_member", R"({"op":"remove","slug":"a","slug":"b"})", ""},
        JsonCase{"repeated_member_around_op", R"({"slug":"a","op":"remove","slug":"b"})", ""},
        JsonCase{"second_op", R"({"op":"remove","op":"remove","slug":"a"})", ""},
        JsonCase{"no_op", R"({"slug":"a"})", ""},
        JsonCase{"op_not_a_string", R"({"op":3,"slug":"a"})", ""},
        JsonCase{"payload_as_object", R"({"op":"put","slug":"a","payload":{"n":1}})", ""},
        JsonCase{"slug_null", R"({"op":"remove","slug":null})", ""},
        JsonCase{"now_ms_minus_one", R"({"op":"update","steps_json":"","updates_json":"","now_ms":-1})",
                 as_binary(WalUpdate{"", "", -1})},
        JsonCase{"now_ms_max",
                 R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775807})",
                 as_binary(WalUpdate{"", "", INT64_MAX})},
        JsonCase{"now_ms_too_large",
                 R"({"op":"update","steps_json":"","updates_json":"","now_ms":9223372036854775808})", ""},
        JsonCase{"now_ms_fraction", R"({"op":"update","steps_json":"","updates_json":"","now_ms":1.0})", ""},
        JsonCase{"now_ms_exponent", R"({"op":"update","steps_json":"","updates_json":"","now_ms":1e3})", ""},
        JsonCase{"now_ms_string", R"({"op":"update","steps_json":"","updates_json":"","now_ms":"1"})", ""},
        JsonCase{"data_numbers", R"({"op":"put_vector","slug":"k","field":"f","data":[1,2.5,16777217]})",
                 as_binary(WalPutVector{"k", "f", kVec})},
        JsonCase{"data_empty", R"({"op":"put_vector","slug":"k","field":"f","data":[]})",
                 as_binary(WalPutVector{"k", "f", {}})},
        JsonCase{"data_null", R"({"op":"put_vector","slug":"k","field":"f","data":[1,null]})", ""},
        JsonCase{"array_form", R"(["remove","a"])", kRemoveA},
        JsonCase{"array_form_no_members", R"(["txn_begin"])", as_binary(WalTxnBegin{})},
        JsonCase{"array_form_unknown", R"(["nope"])", as_binary(WalUnknown{})},
        JsonCase{"array_form_unknown_with_values", R"(["nope",1])", ""},
        JsonCase{"array_form_too_short", R"(["remove"])", ""},
        JsonCase{"array_form_too_long", R"(["remove","a","b"])", ""},
        JsonCase{"array_form_empty", "[]", ""},
        JsonCase{"white_space_after", "{\"op\":\"remove\",\"slug\":\"a\"} \n\r\t", kRemoveA},
        JsonCase{"trailing_character", R"({"op":"remove","slug":"a"}x)", ""},
        JsonCase{"empty_payload", "", ""},
        JsonCase{"a_string", R"("remove")", ""},
        JsonCase{"null", "null", ""},
        JsonCase{"raw_control_in_string", "{\"op\":\"remove\",\"slug\":\"a\x01\"}", ""},
        JsonCase{"lone_surrogate", R"({"op":"remove","slug":"\ud800"})", ""},
        JsonCase{"nesting_127_in_ignored_member",
                 R"({"op":"remove","slug":"a","x":)" + nested(126) + "}", kRemoveA},
        JsonCase{"nesting_128_in_ignored_member",
                 R"({"op":"remove","slug":"a","x":)" + nested(127) + "}", ""},
        JsonCase{"nesting_128_before_op",
                 R"({"x":)" + nested(127) + R"(,"op":"remove","slug":"a"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
