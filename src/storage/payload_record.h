// Binary payload records and the field table. A payload of payloads.bin
// whose first byte is 2 is a binary record: one value in a tagged
// encoding whose object members are named by their position in the field
// table (field_table.bin and its two copies). The write paths store JSON
// text only; binary records are read, and the table is read at open and
// written back by compaction.
//
// Record, integers little-endian:
//   offset 0  u8   kind, 2
//   offset 1  u32  CRC-32 (zlib) of every byte from offset 5 to the end
//   offset 5       one encoded value; later bytes are covered by the CRC
//                  and otherwise ignored
// Value: a tag byte, then 0 null, 1 false, 2 true, 3 zigzag LEB128 signed
// integer, 4 8-byte finite double, 5 LEB128 unsigned integer, 6 LEB128
// length and UTF-8 bytes, 7 LEB128 count and that many values, 8 LEB128
// count and that many (LEB128 field index, value) members. Other tags are
// invalid. Values nest at most kMaxRecordDepth levels.
//
// Field-table file:
//   offset 0  4 bytes  magic "QDFT"
//   offset 4  u8       version, 1
//   offset 5  u32      CRC-32 of every byte from offset 9 to the end
//   offset 9           LEB128 name count, then each name as an LEB128
//                      byte length and its UTF-8 bytes; later bytes are
//                      covered by the CRC and otherwise ignored
//
// LEB128: seven bits per byte, lowest group first, at most ten bytes, of
// the tenth only the lowest bit. Every count is compared with the bytes
// left before anything is reserved for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.h"
#include "common/result.h"
#include "storage/payload_store.h"

namespace quendal {

inline constexpr char kFieldTableMagic[4] = {'Q', 'D', 'F', 'T'};
inline constexpr uint8_t kFieldTableVersion = 1;
inline constexpr int kMaxRecordDepth = 512;

// The tag byte of a value; a byte above `Object` is invalid.
enum class RecordTag : uint8_t {
  Null = 0,
  False = 1,
  True = 2,
  SignedInt = 3,    // zigzag LEB128
  Double = 4,       // 8 bytes, finite
  UnsignedInt = 5,  // LEB128
  Text = 6,         // LEB128 length, UTF-8 bytes
  Array = 7,        // LEB128 count, values
  Object = 8,       // LEB128 count, (LEB128 field index, value) members
};

// The tag of a byte, or none for a byte that names no tag.
inline std::optional<RecordTag> record_tag(uint8_t byte) {
  if (byte > static_cast<uint8_t>(RecordTag::Object)) return std::nullopt;
  return static_cast<RecordTag>(byte);
}

// Advances `at` past the number; none when the bytes end first or a tenth
// byte has its high bit set.
std::optional<uint64_t> read_leb128_u64(std::string_view bytes, size_t& at);
void write_leb128_u64(uint64_t value, std::string& out);

// One value at `at`; none when the encoding is invalid.
std::optional<json::Value> decode_value(std::string_view bytes, size_t& at, const FieldTable& table);
bool skip_value(std::string_view bytes, size_t& at);

// The value of a whole record; none when it is invalid.
std::optional<json::Value> decode_payload_record(std::string_view record, const FieldTable& table);
// One top-level member of a record's object, decoding only that member.
std::optional<json::Value> read_payload_field(std::string_view record, std::string_view name,
                                              const FieldTable& table);

// The table of a field-table file; none when the file is not a valid one.
std::optional<FieldTable> read_string_table(std::string_view bytes);
// A copy's bytes: the magic "QDFT" with a version above 1 is refused with
// the newer-format text for "field table"; any other fault is none.
Result<std::optional<FieldTable>> read_field_table_copy(std::string_view bytes);
std::string encode_field_table(const FieldTable& table);

}  // namespace quendal
