// The binary form of log entries, the frame seal and the form of a log.
// Reading checks every length and count against the bytes that remain
// before it allocates anything, so a damaged payload can never ask for
// more memory than it occupies.
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>

#include "common/hash.h"
#include "common/utf8.h"
#include "storage/wal/wal_format.h"

namespace quendal {
namespace {

// ---- Writing

class BinaryOut {
 public:
  explicit BinaryOut(std::string& out) : out_(out) {}
  void op(WalOp op) { out_.push_back(static_cast<char>(op)); }
  // Written byte by byte through wal_store_u32, so the host's byte order does not matter: 258
  // (0x0102) goes out as 02 01 00 00.
  void u32(uint32_t v) {
    char b[4];
    wal_store_u32(b, v);
    out_.append(b, 4);
  }
  // The length counts bytes, not characters: "ab" becomes 02 00 00 00 61 62, and an empty text is
  // four zero bytes. Nothing checks the text here, but BinaryIn::text refuses one that is not
  // UTF-8, so the caller must supply valid UTF-8.
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void texts(std::span<const std::string> list) {
    u32(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list) text(s);
  }
  // The bit pattern is copied, not the number converted, so each element reads back exactly,
  // negative zero included: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
  void floats(std::span<const float> data) {
    u32(static_cast<uint32_t>(data.size()));
    for (float f : data) u32(std::bit_cast<uint32_t>(f));
  }
  // Low half first, which makes the two u32 writes one little-endian 8-byte value; -1 gives eight
  // FF bytes. BinaryIn::i64 relies on the same order.
  void i64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    u32(static_cast<uint32_t>(u));
    u32(static_cast<uint32_t>(u >> 32));
  }

 private:
  // The caller's buffer, only ever appended to, so bytes already in it (such as room for a frame
  // header) stay in place. It must outlive this object.
  std::string& out_;
};

// One overload per kind, so std::visit does not compile when a kind has none. The order of the
// fields is not checked by the compiler: it must match the reads in read_fields, because the
// payload carries neither field names nor tags and two swapped texts would decode without an
// error.
struct BinaryEncoder {
  BinaryOut& o;
  void operator()(const WalPut& e) { o.op(WalOp::Put); o.text(e.slug); o.text(e.payload); }
  void operator()(const WalRemove& e) { o.op(WalOp::Remove); o.text(e.slug); }
  void operator()(const WalLink& e) {
    o.op(WalOp::Link); o.text(e.from); o.text(e.to); o.text(e.edge_type);
  }
  void operator()(const WalLinkMeta& e) {
    o.op(WalOp::LinkMeta); o.text(e.from); o.text(e.to); o.text(e.edge_type); o.text(e.meta);
  }
  void operator()(const WalUnlink& e) {
    o.op(WalOp::Unlink); o.text(e.from); o.text(e.to); o.text(e.edge_type);
  }
  void operator()(const WalUnlinkWhere& e) {
    o.op(WalOp::UnlinkWhere); o.text(e.from); o.text(e.to); o.text(e.edge_type); o.text(e.props);
  }
  void operator()(const WalUpdateEdge& e) {
    o.op(WalOp::UpdateEdge); o.text(e.from); o.text(e.to); o.text(e.edge_type);
    o.text(e.props); o.text(e.sets);
  }
  void operator()(const WalCreateTable& e) {
    o.op(WalOp::CreateTable); o.text(e.collection); o.text(e.schema_json);
  }
  void operator()(const WalPutVector& e) {
    o.op(WalOp::PutVector); o.text(e.slug); o.text(e.field); o.floats(e.data);
  }
  void operator()(const WalCreateIndex& e) {
    o.op(WalOp::CreateIndex); o.text(e.collection); o.text(e.method); o.texts(e.fields);
  }
  void operator()(const WalDropTable& e) { o.op(WalOp::DropTable); o.text(e.collection); }
  void operator()(const WalDropIndex& e) {
    o.op(WalOp::DropIndex); o.text(e.collection); o.text(e.method); o.text(e.field);
  }
  void operator()(const WalAlterTable& e) {
    o.op(WalOp::AlterTable); o.text(e.collection); o.text(e.op_json);
  }
  void operator()(const WalUpdate& e) {
    o.op(WalOp::Update); o.text(e.steps_json); o.text(e.updates_json); o.i64(e.now_ms);
  }
  // The group markers have no fields; their payload is the op byte alone.
  void operator()(const WalTxnBegin&) { o.op(WalOp::TxnBegin); }
  void operator()(const WalTxnEnd&) { o.op(WalOp::TxnEnd); }
  void operator()(const WalUnknown&) { o.op(WalOp::Unknown); }
};

// ---- Reading

// A cursor over one payload; every read fails (and the cursor stays
// failed) when the payload ends too early or a text is not UTF-8.
class BinaryIn {
 public:
  // `pos` must not exceed the payload's size, since need() subtracts it. decode_binary passes 1,
  // for the op byte, after ruling out an empty payload.
  explicit BinaryIn(std::string_view payload, size_t pos) : p_(payload), pos_(pos) {}
  bool ok() const { return ok_; }

  // A failed read gives 0, so a length or count taken from it is 0 too and the callers carry on
  // harmlessly until someone asks ok().
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = wal_load_u32(p_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::string text() {
    uint32_t n = u32();
    if (!need(n)) return {};
    std::string_view s = p_.substr(pos_, n);
    pos_ += n;
    if (!valid_utf8(s)) ok_ = false;
    return ok_ ? std::string(s) : std::string();
  }
  std::vector<std::string> texts() {
    uint32_t count = u32();
    // Each text takes at least its 4-byte length.
    if (!need(uint64_t{count} * 4)) return {};
    std::vector<std::string> out;
    out.reserve(count);
    // Stops at the first bad text. The empty string pushed for it never gets out, because
    // decode_binary drops the entry once the cursor has failed.
    for (uint32_t i = 0; i < count && ok_; ++i) out.push_back(text());
    return out;
  }
  std::vector<float> floats() {
    uint32_t count = u32();
    // Widened before multiplying: a count of 1073741824 times 4 is 4294967296, which would wrap to
    // 0 in 32 bits and pass the check.
    if (!need(uint64_t{count} * 4)) return {};
    std::vector<float> out(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(u32());
    return out;
  }
  // The halves are read in separate statements to fix their order, low first; `hi` is already 64
  // bits wide, so the shift by 32 is defined.
  int64_t i64() {
    uint64_t lo = u32();
    uint64_t hi = u32();
    return static_cast<int64_t>(lo | hi << 32);
  }

 private:
  // Compares with what is left instead of adding to pos_, so a huge n cannot overflow. With 10
  // bytes and pos_ 7, n = 3 passes and n = 4 fails. pos_ moves only after a successful check,
  // which keeps it within the payload and the subtraction from wrapping.
  bool need(uint64_t n) {
    if (ok_ && n > p_.size() - pos_) ok_ = false;
    return ok_;
  }

  std::string_view p_;
  size_t pos_;
  bool ok_ = true;
};

// Reads the fields in the order BinaryEncoder writes them. The last read may sit inside the braces
// because a braced list is evaluated left to right; with parentheses the order would not be
// guaranteed. A failed read leaves empty or zero members and is not reported here: the caller must
// check in.ok().
OwnedWalEntry read_fields(WalOp op, BinaryIn& in) {
  switch (op) {
    case WalOp::Put: {
      std::string slug = in.text();
      return BasicWalPut<WalOwned>{std::move(slug), in.text()};
    }
    case WalOp::Remove: return BasicWalRemove<WalOwned>{in.text()};
    case WalOp::Link: {
      std::string from = in.text(), to = in.text();
      return BasicWalLink<WalOwned>{std::move(from), std::move(to), in.text()};
    }
    case WalOp::LinkMeta: {
      std::string from = in.text(), to = in.text(), type = in.text();
      return BasicWalLinkMeta<WalOwned>{std::move(from), std::move(to), std::move(type), in.text()};
    }
    case WalOp::Unlink: {
      std::string from = in.text(), to = in.text();
      return BasicWalUnlink<WalOwned>{std::move(from), std::move(to), in.text()};
    }
    case WalOp::CreateTable: {
      std::string collection = in.text();
      return BasicWalCreateTable<WalOwned>{std::move(collection), in.text()};
    }
    case WalOp::PutVector: {
      std::string slug = in.text(), field = in.text();
      return BasicWalPutVector<WalOwned>{std::move(slug), std::move(field), in.floats()};
    }
    case WalOp::CreateIndex: {
      std::string collection = in.text(), method = in.text();
      return BasicWalCreateIndex<WalOwned>{std::move(collection), std::move(method), in.texts()};
    }
    case WalOp::DropTable: return BasicWalDropTable<WalOwned>{in.text()};
    case WalOp::DropIndex: {
      std::string collection = in.text(), method = in.text();
      return BasicWalDropIndex<WalOwned>{std::move(collection), std::move(method), in.text()};
    }
    case WalOp::AlterTable: {
      std::string collection = in.text();
      return BasicWalAlterTable<WalOwned>{std::move(collection), in.text()};
    }
    case WalOp::TxnBegin: return BasicWalTxnBegin<WalOwned>{};
    case WalOp::TxnEnd: return BasicWalTxnEnd<WalOwned>{};
    case WalOp::Update: {
      std::string steps = in.text(), updates = in.text();
      int64_t now = in.i64();
      return BasicWalUpdate<WalOwned>{std::move(steps), std::move(updates), now};
    }
    case WalOp::UnlinkWhere: {
      std::string from = in.text(), to = in.text(), type = in.text();
      return BasicWalUnlinkWhere<WalOwned>{std::move(from), std::move(to), std::move(type), in.text()};
    }
    case WalOp::UpdateEdge: {
      std::string from = in.text(), to = in.text(), type = in.text(), props = in.text();
      return BasicWalUpdateEdge<WalOwned>{std::move(from), std::move(to), std::move(type),
                                          std::move(props), in.text()};
    }
    case WalOp::Unknown: return BasicWalUnknown<WalOwned>{};
  }
  // Reached only for a value without an enumerator; decode_binary passes 0 to 15, and each of
  // these has a case above.
  return BasicWalUnknown<WalOwned>{};
}

Result<OwnedWalEntry> decode_binary(std::string_view payload) {
  if (payload.empty()) return make_error("bad binary WAL frame");
  // char may be signed: without the cast, byte 255 could become -1 and slip under the bound below.
  const uint8_t byte = static_cast<uint8_t>(payload[0]);
  // A kind not known here is a successful result, not an error, and its fields are left unread
  // because their layout is unknown. A new op numbered 16 or more needs this bound raised along
  // with its case in read_fields.
  if (byte >= 16) return OwnedWalEntry(BasicWalUnknown<WalOwned>{});
  BinaryIn in(payload, 1);
  OwnedWalEntry entry = read_fields(static_cast<WalOp>(byte), in);
  // One check covers all the reads, since a failure sticks to the cursor; the partly filled entry
  // is dropped.
  if (!in.ok()) return make_error("bad binary WAL frame");
  return entry;
}

}  // namespace

WalForm wal_form_of(std::string_view first_bytes) {
  if (first_bytes.size() >= 4) {
    std::string_view magic = first_bytes.substr(0, 4);
    if (magic == kWalMagicBinary) return {true, kWalHeaderSize};
    if (magic == kWalMagicJson) return {false, kWalHeaderSize};
  }
  return {false, 0};
}

std::string wal_header(bool binary, uint32_t mark_field) {
  std::string out(binary ? kWalMagicBinary : kWalMagicJson);
  char v[4];
  wal_store_u32(v, mark_field);
  out.append(v, 4);
  return out;
}

void encode_wal_entry(const WalEntry& entry, bool binary, std::string& out) {
  if (!binary) return encode_json_entry(entry, out);
  BinaryOut o(out);
  // The visitor holds a reference to `o`, so a temporary encoder still writes through to `out`.
  std::visit(BinaryEncoder{o}, entry);
}

// The payload does not say which form it has; `binary` must be the form of the log it came from,
// as wal_form_of tells it.
Result<OwnedWalEntry> decode_wal_frame(std::string_view payload, bool binary) {
  return binary ? decode_binary(payload) : decode_json_entry(payload);
}

uint32_t wal_frame_checksum(std::string_view length_and_payload) {
  return crc32_update(0, length_and_payload);
}

// The payload is taken to run to the end of `frame`, so with several frames in one string each
// must be sealed before the next is appended. The length goes in before the checksum, which covers
// it. For frame_start 0 and a 3-byte payload the size is 11, n is 3, and the checksum at bytes 0
// to 3 covers the 7 bytes 4 to 10.
void seal_wal_frame(std::string& frame, size_t frame_start) {
  const size_t n = frame.size() - frame_start - kWalFrameHeaderSize;
  wal_store_u32(frame.data() + frame_start + 4, static_cast<uint32_t>(n));
  std::string_view covered(frame.data() + frame_start + 4, n + 4);
  wal_store_u32(frame.data() + frame_start, wal_frame_checksum(covered));
}

WalEntry view_of(const OwnedWalEntry& owned) {
  return std::visit(
      [](const auto& k) -> WalEntry {
        using K = std::decay_t<decltype(k)>;
        // The branches must be `if constexpr`: each names members that other kinds lack, and only
        // the matching one is instantiated. `k` is taken by reference so that the views point into
        // `owned`; a copy would leave them dangling on return.
        if constexpr (std::is_same_v<K, BasicWalPut<WalOwned>>) return WalPut{k.slug, k.payload};
        else if constexpr (std::is_same_v<K, BasicWalRemove<WalOwned>>) return WalRemove{k.slug};
        else if constexpr (std::is_same_v<K, BasicWalLink<WalOwned>>)
          return WalLink{k.from, k.to, k.edge_type};
        else if constexpr (std::is_same_v<K, BasicWalLinkMeta<WalOwned>>)
          return WalLinkMeta{k.from, k.to, k.edge_type, k.meta};
        else if constexpr (std::is_same_v<K, BasicWalUnlink<WalOwned>>)
          return WalUnlink{k.from, k.to, k.edge_type};
        else if constexpr (std::is_same_v<K, BasicWalUnlinkWhere<WalOwned>>)
          return WalUnlinkWhere{k.from, k.to, k.edge_type, k.props};
        else if constexpr (std::is_same_v<K, BasicWalUpdateEdge<WalOwned>>)
          return WalUpdateEdge{k.from, k.to, k.edge_type, k.props, k.sets};
        else if constexpr (std::is_same_v<K, BasicWalCreateTable<WalOwned>>)
          return WalCreateTable{k.collection, k.schema_json};
        else if constexpr (std::is_same_v<K, BasicWalPutVector<WalOwned>>)
          return WalPutVector{k.slug, k.field, k.data};
        else if constexpr (std::is_same_v<K, BasicWalCreateIndex<WalOwned>>)
          return WalCreateIndex{k.collection, k.method, k.fields};
        else if constexpr (std::is_same_v<K, BasicWalDropTable<WalOwned>>)
          return WalDropTable{k.collection};
        else if constexpr (std::is_same_v<K, BasicWalDropIndex<WalOwned>>)
          return WalDropIndex{k.collection, k.method, k.field};
        else if constexpr (std::is_same_v<K, BasicWalAlterTable<WalOwned>>)
          return WalAlterTable{k.collection, k.op_json};
        else if constexpr (std::is_same_v<K, BasicWalUpdate<WalOwned>>)
          return WalUpdate{k.steps_json, k.updates_json, k.now_ms};
        else if constexpr (std::is_same_v<K, BasicWalTxnBegin<WalOwned>>) return WalTxnBegin{};
        else if constexpr (std::is_same_v<K, BasicWalTxnEnd<WalOwned>>) return WalTxnEnd{};
        else {
          // Makes a kind added to the variant without a branch above a compile error instead of a
          // silent WalUnknown.
          static_assert(std::is_same_v<K, BasicWalUnknown<WalOwned>>);
          return WalUnknown{};
        }
      },
      owned);
}

}  // namespace quendal
