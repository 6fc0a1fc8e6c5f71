// The layout of wal.log, in one place: its header, its frames and the two
// forms of an entry (binary and JSON), with the encoder and decoder of each.
// The file-level reader and writer (wal_reader.h, wal_writer.h) sit beside
// this header and use nothing else to know the format.
//
// File: an optional 8-byte header (magic "QDWB" or "QDWJ", then a u32
// that older builds write as 1 and that now holds the log's checkpoint mark,
// wal_mark.h; replay never reads it), then frames back to back to the end
// of the file. A file that does not begin with a magic is a JSON log whose
// frames start at offset 0. All integers are little-endian.
//
// Frame: u32 checksum, u32 payload length n, n payload bytes. The checksum
// is the CRC-32 of zlib over the length field as stored followed by the
// payload. A payload longer than kWalFrameMax is damage to a reader, so no
// writer may produce one.
//
// Binary entry: an op byte, then the kind's fields in order: a text is a
// u32 byte length and the UTF-8 bytes; a list of texts a u32 count and the
// texts; a list of floats a u32 count and the 4-byte bit patterns; now_ms
// 8 bytes of two's complement. Op bytes 16 and above read as Unknown.
//
// JSON entry: one compact object whose first member "op" names the kind in
// snake case, followed by the kind's members in declaration order; the
// reader takes members in any order, ignores unknown ones and also accepts
// an array of the op text and the member values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/wal/wal_entry.h"

namespace quendal {

inline constexpr std::string_view kWalMagicBinary = "QDWB";
inline constexpr std::string_view kWalMagicJson = "QDWJ";
inline constexpr uint32_t kWalVersion = 1;
inline constexpr size_t kWalHeaderSize = 8;
inline constexpr size_t kWalFrameHeaderSize = 8;
// The largest payload length a reader accepts.
inline constexpr uint32_t kWalFrameMax = 67108864;

// Op bytes of the binary form; their numbering is not the kind order.
enum class WalOp : uint8_t {
  Put = 0,
  Remove = 1,
  Link = 2,
  LinkMeta = 3,
  Unlink = 4,
  CreateTable = 5,
  PutVector = 6,
  CreateIndex = 7,
  DropTable = 8,
  DropIndex = 9,
  AlterTable = 10,
  TxnBegin = 11,
  TxnEnd = 12,
  Update = 13,
  UnlinkWhere = 14,
  UpdateEdge = 15,
  Unknown = 255,  // as written; every byte from 16 reads as Unknown
};

// The form of a log, decided by its first four bytes: "QDWB" is binary with
// frames from offset 8, "QDWJ" JSON from offset 8, anything else (or fewer
// than four bytes) JSON from offset 0.
struct WalForm {
  bool binary = false;
  size_t first_frame = 0;
};
WalForm wal_form_of(std::string_view first_bytes);

// The 8-byte header of a new log of the given form, with `mark_field` (the
// encoded checkpoint mark, wal_mark.h) after the magic.
std::string wal_header(bool binary, uint32_t mark_field = kWalVersion);

// Appends the payload bytes of `entry` in the requested form to `out`.
// Encoding cannot fail. In the JSON form a non-finite vector element is
// written as null, which the reader refuses: callers keep such vectors out.
void encode_wal_entry(const WalEntry& entry, bool binary, std::string& out);

// The entry one frame's payload holds; an error when it does not decode
// ("bad binary WAL frame" in the binary form, the JSON reader's text in the
// JSON form). Only white space may follow a JSON entry.
Result<OwnedWalEntry> decode_wal_frame(std::string_view payload, bool binary);

// The JSON branches of the two calls above.
void encode_json_entry(const WalEntry& entry, std::string& out);
Result<OwnedWalEntry> decode_json_entry(std::string_view payload);

// Frames the payload that `frame` holds from offset 8 on: fills the length
// field and the checksum in its first 8 bytes.
// Requires: frame.size() >= 8 and the payload no longer than kWalFrameMax.
void seal_wal_frame(std::string& frame, size_t frame_start);

// The checksum of a frame: CRC-32 over the length field and the payload.
uint32_t wal_frame_checksum(std::string_view length_and_payload);

// Little-endian helpers of the frame fields.
inline uint32_t wal_load_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline void wal_store_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace quendal
