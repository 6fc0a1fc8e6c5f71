// Decoding binary payload records and the field-table file (see
// payload_record.h).
#include "storage/payload_record.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/hash.h"
#include "common/utf8.h"
#include "storage/checkpoint_files.h"

namespace quendal {
namespace {

// Decodes tagged binary values into JSON values, and reads and writes the table that maps field
// numbers to member names. A record is a kind byte, a four-byte CRC and one value; the checks on
// the first two run before the value is touched. Decoding and skipping share a cursor, `at`, which
// moves forward over the bytes and is tested against the end before each access, so a truncated
// input gives an empty result. Objects store field numbers instead of names, so a record can be
// decoded only with a table that holds its numbers.
uint32_t load_u32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

std::optional<json::Value> decode_at(std::string_view bytes, size_t& at, const FieldTable& table, int depth);

std::optional<json::Value> decode_array(std::string_view bytes, size_t& at, const FieldTable& table, int depth) {
  std::optional<uint64_t> n = read_leb128_u64(bytes, at);
  // An element takes at least its tag byte, so a count above the bytes left cannot be met.
  // Refusing it here avoids starting on a hopeless list.
  if (!n || *n > bytes.size() - at) return std::nullopt;
  json::Array items;
  for (uint64_t i = 0; i < *n; ++i) {
    std::optional<json::Value> item = decode_at(bytes, at, table, depth + 1);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return json::Value(std::move(items));
}

std::optional<json::Value> decode_object(std::string_view bytes, size_t& at, const FieldTable& table, int depth) {
  std::optional<uint64_t> n = read_leb128_u64(bytes, at);
  if (!n || *n > bytes.size() - at) return std::nullopt;
  json::Object members;
  for (uint64_t i = 0; i < *n; ++i) {
    std::optional<uint64_t> field = read_leb128_u64(bytes, at);
    // The number indexes table.names directly, so one past the table's end fails the whole object.
    if (!field || *field >= table.names.size()) return std::nullopt;
    std::optional<json::Value> value = decode_at(bytes, at, table, depth + 1);
    if (!value) return std::nullopt;
    members.insert_or_assign(table.names[*field], std::move(*value));
  }
  return json::Value(std::move(members));
}

std::optional<json::Value> decode_at(std::string_view bytes, size_t& at, const FieldTable& table, int depth) {
  // The depth limit bounds the recursion through arrays and objects, so nested input cannot
  // exhaust the stack. The outermost value has depth 1.
  if (at >= bytes.size() || depth > kMaxRecordDepth) return std::nullopt;
  std::optional<RecordTag> tag = record_tag(static_cast<uint8_t>(bytes[at++]));
  if (!tag) return std::nullopt;
  switch (*tag) {
    case RecordTag::Null: return json::Value(nullptr);
    case RecordTag::False: return json::Value(false);
    case RecordTag::True: return json::Value(true);
    case RecordTag::SignedInt: {
      std::optional<uint64_t> u = read_leb128_u64(bytes, at);
      if (!u) return std::nullopt;
      // Undoes the zigzag form, where the lowest bit carries the sign: 0, 1, 2, 3 become 0, -1, 1,
      // -2. For 3, the shift gives 1 and the mask is all ones, so the XOR yields -2.
      const int64_t v = static_cast<int64_t>((*u >> 1) ^ (0 - (*u & 1)));
      return json::Value(static_cast<long long>(v));
    }
    case RecordTag::Double: {
      if (bytes.size() - at < 8) return std::nullopt;
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
      at += 8;
      const double d = std::bit_cast<double>(bits);
      // JSON has no form for infinities or NaN, so such bits count as a failed decode.
      if (!std::isfinite(d)) return std::nullopt;
      return json::Value(d);
    }
    case RecordTag::UnsignedInt: {
      std::optional<uint64_t> u = read_leb128_u64(bytes, at);
      if (!u) return std::nullopt;
      return json::Value(static_cast<unsigned long long>(*u));
    }
    case RecordTag::Text: {
      std::optional<uint64_t> n = read_leb128_u64(bytes, at);
      if (!n || *n > bytes.size() - at) return std::nullopt;
      std::string_view text = bytes.substr(at, *n);
      if (!valid_utf8(text)) return std::nullopt;
      at += *n;
      return json::Value(text);
    }
    case RecordTag::Array: return decode_array(bytes, at, table, depth);
    case RecordTag::Object: return decode_object(bytes, at, table, depth);
  }
  return std::nullopt;
}

// Moves the cursor past one value by the same layout decode_at follows, without building anything.
// Success means only that the tags, lengths and depth fit: text is not checked as UTF-8, nor
// doubles for being finite. A change to a tag's layout must be made in both functions.
bool skip_at(std::string_view bytes, size_t& at, int depth) {
  if (at >= bytes.size() || depth > kMaxRecordDepth) return false;
  std::optional<RecordTag> tag = record_tag(static_cast<uint8_t>(bytes[at++]));
  if (!tag) return false;
  switch (*tag) {
    case RecordTag::Null:
    case RecordTag::False:
    case RecordTag::True: return true;
    case RecordTag::SignedInt:
    case RecordTag::UnsignedInt: return read_leb128_u64(bytes, at).has_value();
    case RecordTag::Double:
      if (bytes.size() - at < 8) return false;
      at += 8;
      return true;
    case RecordTag::Text: {
      std::optional<uint64_t> n = read_leb128_u64(bytes, at);
      if (!n || *n > bytes.size() - at) return false;
      at += *n;
      return true;
    }
    case RecordTag::Array: {
      std::optional<uint64_t> n = read_leb128_u64(bytes, at);
      if (!n || *n > bytes.size() - at) return false;
      for (uint64_t i = 0; i < *n; ++i)
        if (!skip_at(bytes, at, depth + 1)) return false;
      return true;
    }
    case RecordTag::Object: {
      std::optional<uint64_t> n = read_leb128_u64(bytes, at);
      if (!n || *n > bytes.size() - at) return false;
      // The field number comes before its value, and the left-to-right order of || consumes them
      // in that order.
      for (uint64_t i = 0; i < *n; ++i)
        if (!read_leb128_u64(bytes, at) || !skip_at(bytes, at, depth + 1)) return false;
      return true;
    }
  }
  return false;
}

// Steps 1 and 2 of a record's decoding: kind and CRC.
bool record_checks(std::string_view record) {
  // The size test comes first because the CRC occupies bytes 1 to 4; a record of exactly 5 bytes
  // passes it with an empty body.
  if (record.size() < 5 || record[0] != 2) return false;
  return crc32(record.substr(5)) == load_u32(record, 1);
}

}  // namespace

// Each byte gives seven bits, lowest group first, and its high bit says that another byte follows.
// The bytes 0xAC 0x02 give 44 + (2 << 7) = 300. The cursor ends just past the last byte read, also
// on failure.
std::optional<uint64_t> read_leb128_u64(std::string_view bytes, size_t& at) {
  uint64_t value = 0;
  for (int k = 0; k < 10; ++k) {
    if (at >= bytes.size()) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(bytes[at++]);
    // Nine bytes have filled bits 0 to 62, so the tenth supplies only bit 63 and may not announce
    // an eleventh.
    if (k == 9) {
      if (b & 0x80) return std::nullopt;
      return value | (uint64_t{b & 1u} << 63);
    }
    value |= uint64_t{b & 0x7Fu} << (7 * k);
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

// The inverse of read_leb128_u64: 300 is written as 0xAC 0x02, and 0 still takes one byte.
void write_leb128_u64(uint64_t value, std::string& out) {
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::optional<json::Value> decode_value(std::string_view bytes, size_t& at, const FieldTable& table) {
  return decode_at(bytes, at, table, 1);
}

bool skip_value(std::string_view bytes, size_t& at) { return skip_at(bytes, at, 1); }

std::optional<json::Value> decode_payload_record(std::string_view record, const FieldTable& table) {
  if (!record_checks(record)) return std::nullopt;
  size_t at = 5;
  return decode_value(record, at, table);
}

std::optional<json::Value> read_payload_field(std::string_view record, std::string_view name,
                                              const FieldTable& table) {
  // The name is turned into its number once, so members are compared as integers. A name the table
  // lacks ends the call before any CRC is computed.
  auto wanted = table.numbers.find(std::string(name));
  if (wanted == table.numbers.end() || !record_checks(record)) return std::nullopt;
  size_t at = 5;
  if (at >= record.size() || record[at] != 8) return std::nullopt;
  ++at;
  std::optional<uint64_t> n = read_leb128_u64(record, at);
  if (!n) return std::nullopt;
  // The count needs no bound of its own here: when it exceeds the members present, a read at the
  // end of the record fails and ends the loop.
  for (uint64_t i = 0; i < *n; ++i) {
    std::optional<uint64_t> field = read_leb128_u64(record, at);
    if (!field) return std::nullopt;
    // Depth 2 matches what decode_object passes for members of an outermost object, so the depth
    // limit falls at the same place on both paths.
    if (*field == wanted->second) return decode_at(record, at, table, 2);
    if (!skip_at(record, at, 2)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<FieldTable> read_string_table(std::string_view bytes) {
  // The header is four magic bytes, a version byte and the CRC in bytes 5 to 8, with the body from
  // byte 9. The size test must stay first, as the later tests read those bytes.
  if (bytes.size() < 9 || std::memcmp(bytes.data(), kFieldTableMagic, 4) != 0 ||
      static_cast<uint8_t>(bytes[4]) != kFieldTableVersion || crc32(bytes.substr(9)) != load_u32(bytes, 5))
    return std::nullopt;
  size_t at = 9;
  std::optional<uint64_t> n = read_leb128_u64(bytes, at);
  if (!n || *n > bytes.size() - at) return std::nullopt;
  FieldTable table;
  for (uint64_t i = 0; i < *n; ++i) {
    std::optional<uint64_t> m = read_leb128_u64(bytes, at);
    if (!m || *m > bytes.size() - at) return std::nullopt;
    std::string_view name = bytes.substr(at, *m);
    if (!valid_utf8(name)) return std::nullopt;
    at += *m;
    // The size before the append is the index the name is about to get, so the first name becomes
    // number 0.
    table.numbers[std::string(name)] = static_cast<uint32_t>(table.names.size());
    table.names.emplace_back(name);
  }
  return table;
}

// Separates a table of a newer version, which is an error, from a damaged one, which is an empty
// optional. The version is judged before the CRC, so a newer file is refused as such whatever its
// remaining bytes hold.
Result<std::optional<FieldTable>> read_field_table_copy(std::string_view bytes) {
  if (bytes.size() >= 5 && std::memcmp(bytes.data(), kFieldTableMagic, 4) == 0 &&
      static_cast<uint8_t>(bytes[4]) > kFieldTableVersion)
    return make_error(
        version_refusal("field table", "field_table.bin", static_cast<uint8_t>(bytes[4]), kFieldTableVersion));
  return read_string_table(bytes);
}

// Names are written in index order without their numbers, since the reader derives each number
// from the position. Reordering table.names would therefore change what stored records mean.
std::string encode_field_table(const FieldTable& table) {
  std::string body;
  write_leb128_u64(table.names.size(), body);
  for (const std::string& name : table.names) {
    write_leb128_u64(name.size(), body);
    body.append(name);
  }
  std::string out(kFieldTableMagic, 4);
  out.push_back(static_cast<char>(kFieldTableVersion));
  const uint32_t crc = crc32(body);
  // Lowest byte first, as load_u32 expects: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

}  // namespace quendal
