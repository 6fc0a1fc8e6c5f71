// The member walk and the splices over it. Everything is one forward pass
// over the bytes; every index is checked against the text's length before
// it is read.
#include "storage/json_surgery.h"

#include "common/json_writer.h"

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/json_reader.h"
#include "common/json_string_run.h"
#include "common/json_writer.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// The bytes of w that equal the byte broadcast in `b`, as the high bit of
// each: exact up to the first match (a borrow can only mark bytes above
// it), which is all the string scan reads.
// Requires: a little-endian machine (the first byte in memory is the low
// byte of the word).
static_assert(std::endian::native == std::endian::little);
inline uint64_t bytes_equal(uint64_t w, uint64_t b) {
  constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t x = w ^ b;
  return (x - kLow) & ~x & kHigh;
}

// The scanners below answer a position, or kNoEnd when the extent is
// undefined. They return a plain size_t rather than an optional: they run
// for every name and value of every member walk, and an optional returned
// through memory stalls each call on a store that cannot be forwarded.
constexpr size_t kNoEnd = std::string_view::npos;

// One past the closing quote of the string whose opening quote is at pos.
// Hot path of every member walk: the bytes are read a word at a time up
// to the next quote or backslash; a backslash escapes the byte after it.
// `escaped` is set when the string holds a backslash.
inline size_t string_end(std::string_view text, size_t pos, bool& escaped) {
  constexpr uint64_t kQuotes = 0x2222222222222222ull, kBackslashes = 0x5c5c5c5c5c5c5c5cull;
  const char* data = text.data();
  const size_t n = text.size();
  size_t i = pos + 1;
  for (;;) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      const uint64_t hits = bytes_equal(w, kQuotes) | bytes_equal(w, kBackslashes);
      if (hits != 0) {
        i += static_cast<size_t>(__builtin_ctzll(hits)) >> 3;
        break;
      }
      i += 8;
    }
    if (i >= n) return kNoEnd;
    if (data[i] == '"') return i + 1;
    if (data[i] == '\\') {
      escaped = true;
      i += 2;
    } else {
      ++i;
    }
  }
}

inline size_t string_end(std::string_view text, size_t pos) {
  bool escaped = false;
  return string_end(text, pos, escaped);
}

// Only the opening bracket's own kind is counted; the other kind is
// passed over, and brackets inside strings do not count.
size_t container_end(std::string_view text, size_t pos) {
  const char open = text[pos];
  const char close = open == '[' ? ']' : '}';
  size_t depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      const size_t end = string_end(text, i);
      if (end == kNoEnd) return kNoEnd;
      i = end - 1;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i + 1;
    }
  }
  return kNoEnd;
}

size_t literal_end(std::string_view text, size_t pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return kNoEnd;
  return pos + word.size();
}

// Where the value at pos ends (json_value_end), inlined into the walks.
inline size_t skip_value(std::string_view text, size_t pos);

// A member name match found by the walk, and where the walk ended.
struct Walk {
  bool complete = false;  // reached the top-level '}'
  size_t close = 0;
};

// Calls on_member(name, value_begin, value_end) for each top-level member
// in order. A member whose value has no defined extent is reported with
// value_end == npos and ends the walk. An on_member that returns a bool
// ends the walk early (incomplete) by returning false.
template <typename F>
Walk walk_members(std::string_view text, F&& on_member) {
  Walk walk;
  std::string unescaped;
  size_t pos = skip_space(text, 0);
  if (pos >= text.size() || text[pos] != '{') return walk;
  ++pos;
  for (;;) {
    pos = skip_space(text, pos);
    if (pos >= text.size()) return walk;
    if (text[pos] == '}') {
      walk.complete = true;
      walk.close = pos;
      return walk;
    }
    if (text[pos] != '"') return walk;
    bool escaped = false;
    const size_t name_end = string_end(text, pos, escaped);
    if (name_end == kNoEnd) return walk;
    std::string_view name = text.substr(pos + 1, name_end - pos - 2);
    if (escaped) {
      // A name written with escapes matches by the text it stands for, as
      // a JSON reader reads it. One that does not decode makes the text no
      // JSON at all, and the walk ends there.
      Result<json::Value> decoded = json::parse(text.substr(pos, name_end - pos));
      if (!decoded.ok() || !decoded->is_string()) return walk;
      unescaped = std::move(decoded->as_string());
      name = unescaped;
    }
    pos = skip_space(text, name_end);
    if (pos >= text.size() || text[pos] != ':') return walk;
    pos = skip_space(text, pos + 1);
    const size_t value_end = skip_value(text, pos);
    if (value_end == kNoEnd) {
      on_member(name, pos, std::string_view::npos);
      return walk;
    }
    if constexpr (std::is_same_v<decltype(on_member(name, pos, value_end)), bool>) {
      if (!on_member(name, pos, value_end)) return walk;
    } else {
      on_member(name, pos, value_end);
    }
    pos = skip_space(text, value_end);
    if (pos >= text.size()) return walk;
    if (text[pos] == ',') {
      ++pos;
    } else if (text[pos] != '}') {
      return walk;
    }
  }
}

// The comma rule for a member added before the '}' at close: the object
// holds something when a byte before it is neither white space nor '{'.
bool holds_anything(std::string_view text, size_t close) {
  for (size_t i = 0; i < close; ++i)
    if (!is_space(text[i]) && text[i] != '{') return true;
  return false;
}

// The name is written with JSON escapes: a quote or a backslash in it can
// neither break the text nor spell a second member.
// The common simple forms of a member's bytes, read directly: the
// literals, a string of printable ASCII without escapes, and a plain
// integer. False when the bytes are of another form.
bool simple_member_value(std::string_view bytes, json::Value& out) {
  if (bytes == "true") return out = json::Value(true), true;
  if (bytes == "false") return out = json::Value(false), true;
  if (bytes == "null") return out = json::Value(nullptr), true;
  if (bytes.size() >= 2 && bytes.front() == '"') {
    std::string_view inner = bytes.substr(1, bytes.size() - 2);
    bool plain = true;
    for (char c : inner) plain &= c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
    if (!plain || bytes.back() != '"') return false;
    if (out.is_string()) out.as_string().assign(inner);
    else out = json::Value(std::string(inner));
    return true;
  }
  if (bytes.empty() || bytes.size() > 19) return false;
  // At most 18 digits: fits either integer kind. "-0" and leading zeros
  // are left to the reader.
  bool negative = bytes.front() == '-';
  std::string_view digits = bytes.substr(negative ? 1 : 0);
  // Digits are only accumulated once they are known to be at most 18
  // plain digits, so the sum stays below 10^18 and never overflows.
  bool plain = !digits.empty() && digits.size() <= 18 && (digits.size() == 1 || digits.front() != '0') &&
               !(negative && digits == "0") &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return false;
  long long v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  out = json::Value(negative ? -v : v);
  return true;
}

}  // namespace

std::optional<size_t> json_value_end(std::string_view text, size_t pos) {
  const size_t end = skip_value(text, pos);
  return end == kNoEnd ? std::nullopt : std::optional<size_t>(end);
}

namespace {

size_t skip_value(std::string_view text, size_t pos) {
  if (pos >= text.size()) return kNoEnd;
  char c = text[pos];
  if (c == '"') return string_end(text, pos);
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t i = pos;
    while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
           !is_space(text[i]))
      ++i;
    return i;
  }
  if (c == '[' || c == '{') return container_end(text, pos);
  if (c == 't') return literal_end(text, pos, "true");
  if (c == 'f') return literal_end(text, pos, "false");
  if (c == 'n') return literal_end(text, pos, "null");
  return kNoEnd;
}

}  // namespace

MemberLookup find_top_level_member(std::string_view text, std::string_view name) {
  MemberLookup out;
  bool matched = false;
  bool undefined = false;
  Walk walk = walk_members(text, [&](std::string_view member, size_t begin, size_t end) {
    if (member != name) return;
    matched = true;
    undefined = end == std::string_view::npos;
    out.value_begin = begin;
    out.value_end = end;
  });
  if (!walk.complete || undefined) {
    out.state = MemberLookup::State::Undefined;
    return out;
  }
  out.close = walk.close;
  out.state = matched ? MemberLookup::State::Found : MemberLookup::State::NotFound;
  return out;
}

std::optional<std::string> json_splice_field(std::string_view text, std::string_view name,
                                             std::string_view value) {
  FieldSplice one{name, value};
  return json_splice_fields(text, std::span<const FieldSplice>(&one, 1));
}

std::optional<std::string> json_splice_fields(std::string_view text,
                                              std::span<const FieldSplice> splices) {
  std::vector<FieldSplice> located(splices.begin(), splices.end());
  bool undefined = false;
  Walk walk = walk_members(text, [&](std::string_view member, size_t begin, size_t end) {
    for (FieldSplice& s : located) {
      if (s.name != member) continue;
      if (end == std::string_view::npos) undefined = true;
      s.found_begin = begin;
      s.found_end = end;
    }
  });
  if (!walk.complete || undefined) return std::nullopt;
  std::string out;
  json_splice_known(text, located, walk.close, holds_anything(text, walk.close), out);
  return out;
}

namespace {

// The pieces of a splice's result, in order, handed to a sink: raw bytes
// (`bytes`), member names (`name`) and quoted values (`quoted`). Values
// are replaced in text order: each round takes the nearest one after the
// last (there are only a handful, and their extents do not overlap).
template <typename Sink>
void splice_pieces(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                   bool holds_members, Sink& sink) {
  constexpr size_t kAbsent = std::string_view::npos;
  auto value = [&](const FieldSplice& s) {
    if (s.quote) sink.quoted(s.value);
    else sink.bytes(s.value);
  };
  size_t at = 0;
  for (;;) {
    const FieldSplice* next = nullptr;
    for (const FieldSplice& s : splices) {
      if (s.found_begin != kAbsent && s.found_begin >= at &&
          (next == nullptr || s.found_begin < next->found_begin))
        next = &s;
    }
    if (next == nullptr) break;
    sink.bytes(text.substr(at, next->found_begin - at));
    value(*next);
    at = next->found_end;
  }
  sink.bytes(text.substr(at, close - at));
  bool comma = holds_members;
  for (const FieldSplice& s : splices) {
    if (s.found_begin != kAbsent) continue;
    if (comma) sink.bytes(",");
    sink.name(s.name);
    value(s);
    comma = true;
  }
  sink.bytes(text.substr(close));
}

// Appends to a string, escaping names as JSON requires.
struct StringSink {
  std::string& out;
  void bytes(std::string_view b) { out += b; }
  void quoted(std::string_view v) {
    out += '"';
    out += v;
    out += '"';
  }
  void name(std::string_view n) {
    json::write_string(n, out);
    out += ':';
  }
};

// Counts the bytes a RawSink would write.
struct SizeSink {
  size_t size = 0;
  void bytes(std::string_view b) { size += b.size(); }
  void quoted(std::string_view v) { size += v.size() + 2; }
  void name(std::string_view n) { size += n.size() + 3; }
};

// Writes into raw memory; names are written as they are.
struct RawSink {
  char* out;
  void bytes(std::string_view b) {
    std::memcpy(out, b.data(), b.size());
    out += b.size();
  }
  void quoted(std::string_view v) {
    *out++ = '"';
    bytes(v);
    *out++ = '"';
  }
  void name(std::string_view n) {
    assert(json::is_plain_string(n));  // Requires: names need no escape.
    *out++ = '"';
    bytes(n);
    *out++ = '"';
    *out++ = ':';
  }
};

}  // namespace

void json_splice_known(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                       bool holds_members, std::string& out) {
  size_t extra = 0;
  for (const FieldSplice& s : splices) extra += s.name.size() + s.value.size() + 6;
  out.clear();
  out.reserve(text.size() + extra);
  StringSink sink{out};
  splice_pieces(text, splices, close, holds_members, sink);
}

size_t json_splice_known_size(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                              bool holds_members) {
  SizeSink sink;
  splice_pieces(text, splices, close, holds_members, sink);
  return sink.size;
}

void json_splice_known_into(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                            bool holds_members, char* out) {
  RawSink sink{out};
  splice_pieces(text, splices, close, holds_members, sink);
}

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name) {
  MemberLookup m = find_top_level_member(text, name);
  if (m.state != MemberLookup::State::Found) return std::nullopt;
  return text.substr(m.value_begin, m.value_end - m.value_begin);
}

bool json_member_value(std::string_view bytes, json::Value& out) {
  if (simple_member_value(bytes, out)) return true;
  Result<json::Value> parsed = json::parse(bytes, kDocumentMaxDepth);
  if (!parsed.ok()) return false;
  out = std::move(parsed).value();
  return true;
}

bool json_member_extents(std::string_view text, std::span<const std::string_view> names,
                         std::span<std::string_view> out, bool distinct_names) {
  // Requires: one slot per name.
  assert(out.size() == names.size());
  // One walk for all the names; the last match of each wins. A found
  // extent is never empty, so empty marks a missing member. With distinct
  // names the first match is the only one, and the walk ends once every
  // name has been found.
  for (std::string_view& o : out) o = {};
  size_t missing = names.size();
  bool all_found = false;
  Walk walk = walk_members(text, [&](std::string_view member, size_t begin, size_t end) {
    if (end == std::string_view::npos) return true;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != member) continue;
      if (out[i].empty()) --missing;
      out[i] = text.substr(begin, end - begin);
    }
    all_found = distinct_names && missing == 0;
    return !all_found;
  });
  if (walk.complete || all_found) return true;
  for (std::string_view& o : out) o = {};
  return false;
}

json::Object json_field_span(std::string_view text, std::span<const std::string_view> names,
                             bool distinct_names) {
  constexpr size_t kInline = 8;
  std::string_view inline_found[kInline];
  std::vector<std::string_view> heap_found;
  std::span<std::string_view> found(inline_found, std::min(kInline, names.size()));
  if (names.size() > kInline) {
    heap_found.resize(names.size());
    found = heap_found;
  }
  json::Object out;
  if (!json_member_extents(text, names, found, distinct_names)) return out;
  out.reserve(names.size());
  json::Value value;
  for (size_t i = 0; i < names.size(); ++i) {
    if (found[i].empty() || !json_member_value(found[i], value)) continue;
    out.insert_or_assign(std::string(names[i]), std::move(value));
  }
  return out;
}

namespace {

// Where the value at pos ends when its bytes are exactly what the JSON
// writer writes for it, else npos: a literal, an integer of at most 18
// digits without a leading zero (not -0), a string without escapes or
// control bytes, and arrays and objects of such values without white
// space whose names are plain strings in strictly ascending order.
// Numbers with a fraction or an exponent are never taken as written.
size_t compact_end(std::string_view t, size_t pos, int depth) {
  constexpr size_t kNo = std::string_view::npos;
  if (pos >= t.size() || depth > kDocumentMaxDepth) return kNo;
  const char c = t[pos];
  if (c == '"') {
    // Plain bytes a word at a time; a byte past 0x7f stands as it is.
    for (size_t i = json::plain_run_end(t.data(), pos + 1, t.size()); i < t.size();
         i = json::plain_run_end(t.data(), i + 1, t.size())) {
      const unsigned char b = static_cast<unsigned char>(t[i]);
      if (b == '"') return i + 1;
      if (b == '\\' || b < 0x20) return kNo;
    }
    return kNo;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const size_t first = c == '-' ? pos + 1 : pos;
    size_t i = first;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    const size_t digits = i - first;
    if (digits == 0 || digits > 18 || (digits > 1 && t[first] == '0')) return kNo;
    if (c == '-' && digits == 1 && t[first] == '0') return kNo;
    if (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return kNo;
    return i;
  }
  if (c == 't') return t.substr(pos, 4) == "true" ? pos + 4 : kNo;
  if (c == 'f') return t.substr(pos, 5) == "false" ? pos + 5 : kNo;
  if (c == 'n') return t.substr(pos, 4) == "null" ? pos + 4 : kNo;
  if (c == '[') {
    size_t i = pos + 1;
    if (i < t.size() && t[i] == ']') return i + 1;
    for (;;) {
      i = compact_end(t, i, depth + 1);
      if (i >= t.size()) return kNo;
      if (t[i] == ']') return i + 1;
      if (t[i] != ',') return kNo;
      ++i;
    }
  }
  if (c == '{') {
    size_t i = pos + 1;
    if (i < t.size() && t[i] == '}') return i + 1;
    std::string_view last;
    for (bool first = true;; first = false) {
      const size_t name_end = compact_end(t, i, depth + 1);
      if (name_end >= t.size() || t[i] != '"' || t[name_end] != ':') return kNo;
      std::string_view name = t.substr(i + 1, name_end - i - 2);
      if (!first && !(last < name)) return kNo;
      last = name;
      i = compact_end(t, name_end + 1, depth + 1);
      if (i >= t.size()) return kNo;
      if (t[i] == '}') return i + 1;
      if (t[i] != ',') return kNo;
      ++i;
    }
  }
  return kNo;
}

}  // namespace

bool json_in_written_form(std::string_view bytes) { return compact_end(bytes, 0, 0) == bytes.size(); }

bool json_append_compact(std::string_view bytes, std::string& out) {
  if (json_in_written_form(bytes)) {
    out += bytes;
    return true;
  }
  Result<json::Value> parsed = json::parse(bytes, kDocumentMaxDepth);
  if (!parsed.ok()) return false;
  json::write(*parsed, out);
  return true;
}

namespace {

// Bytes compare unsigned, as the names' own order does; a name shorter
// than 8 bytes is padded with zeros, which sort first, so a name that is
// a prefix of another still comes first (names with a zero byte of their
// own tie here and are compared in full).
uint64_t name_prefix(std::string_view name) {
  uint64_t v = 0;
  std::memcpy(&v, name.data(), std::min<size_t>(name.size(), 8));
  static_assert(std::endian::native == std::endian::little);
  return __builtin_bswap64(v);
}

bool has_control_byte(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

}  // namespace

bool CompactObjectWriter::append_written_values(std::string_view text, std::string& out) {
  // Hot loop of whole-payload rows: one walk that finds each member and
  // checks that its value is in written form. Anything else (white space,
  // an escaped name, a value to rewrite) goes to the general way.
  members_.clear();
  const size_t n = text.size();
  if (n < 2 || text[0] != '{') return false;
  size_t pos = 1;
  if (text[pos] != '}') {
    for (;;) {
      if (pos >= n || text[pos] != '"') return false;
      bool escaped = false;
      const size_t name_end = string_end(text, pos, escaped);
      if (name_end == kNoEnd || escaped || name_end >= n || text[name_end] != ':') return false;
      std::string_view name = text.substr(pos + 1, name_end - pos - 2);
      if (has_control_byte(name)) return false;
      const size_t value_end = compact_end(text, name_end + 1, 0);
      if (value_end >= n) return false;
      members_.push_back(Member{name, text.substr(name_end + 1, value_end - name_end - 1), 0});
      pos = value_end;
      if (text[pos] == '}') break;
      if (text[pos] != ',') return false;
      ++pos;
    }
  }
  if (pos + 1 != n) return false;
  if (!same_shape()) make_order();
  size_t size = 2 + (order_.empty() ? 0 : order_.size() - 1);
  for (uint32_t k : order_) size += members_[k].name.size() + members_[k].value.size() + 3;
  const size_t mark = out.size();
  out.resize(mark + size);
  char* w = out.data() + mark;
  *w++ = '{';
  for (size_t i = 0; i < order_.size(); ++i) {
    const Member& m = members_[order_[i]];
    if (i > 0) *w++ = ',';
    *w++ = '"';
    std::memcpy(w, m.name.data(), m.name.size());
    w += m.name.size();
    *w++ = '"';
    *w++ = ':';
    std::memcpy(w, m.value.data(), m.value.size());
    w += m.value.size();
  }
  *w++ = '}';
  // Requires: the size counted is the size written.
  assert(w == out.data() + out.size());
  return true;
}

bool CompactObjectWriter::same_shape() const {
  if (members_.size() != shape_ends_.size()) return false;
  size_t begin = 0;
  for (size_t k = 0; k < members_.size(); ++k) {
    const std::string_view shaped(shape_names_.data() + begin, shape_ends_[k] - begin);
    if (members_[k].name != shaped) return false;
    begin = shape_ends_[k];
  }
  return true;
}

void CompactObjectWriter::make_order() {
  shape_names_.clear();
  shape_ends_.clear();
  for (const Member& m : members_) {
    shape_names_ += m.name;
    shape_ends_.push_back(static_cast<uint32_t>(shape_names_.size()));
  }
  std::vector<Member> in_text_order = members_;
  for (Member& m : members_) m.prefix = name_prefix(m.name);
  sort_members();
  order_.clear();
  for (size_t i = 0; i < members_.size(); ++i) {
    // Of a run of one name, the last is the one kept.
    if (i + 1 < members_.size() && members_[i + 1].name == members_[i].name) continue;
    // A member's place in the text, found by its value, as values lie in
    // text order.
    auto at = std::lower_bound(in_text_order.begin(), in_text_order.end(), members_[i].value.data(),
                               [](const Member& m, const char* v) { return m.value.data() < v; });
    order_.push_back(static_cast<uint32_t>(at - in_text_order.begin()));
  }
  members_ = std::move(in_text_order);
}

bool CompactObjectWriter::append(std::string_view text, std::string& out) {
  if (append_written_values(text, out)) return true;
  members_.clear();
  bool escaped_name = false;
  bool undefined = false;
  bool ascending = true;  // names strictly ascending in text order
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  Walk walk = walk_members(text, [&](std::string_view name, size_t value_begin, size_t value_end) {
    // A name decoded from escapes lies outside the text.
    escaped_name |= name.data() < begin || name.data() > end;
    undefined |= value_end == std::string_view::npos;
    if (undefined) return;
    ascending = ascending && (members_.empty() || members_.back().name < name);
    members_.push_back(Member{name, text.substr(value_begin, value_end - value_begin), name_prefix(name)});
  });
  if (!walk.complete || undefined || escaped_name) return false;
  // Anything but white space after the object makes the text no JSON.
  if (skip_space(text, walk.close + 1) != text.size()) return false;
  // A text already in written form (names ascending, no white space, every
  // value as written) is its own row.
  if (ascending && compact_end(text, 0, 0) == text.size()) {
    out += text;
    return true;
  }
  sort_members();
  const size_t mark = out.size();
  // The written form is seldom longer than the text: one allocation.
  out.reserve(mark + text.size() + 2);
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members_.size(); ++i) {
    // Of a run of one name, the last is the one kept.
    if (i + 1 < members_.size() && members_[i + 1].name == members_[i].name) continue;
    if (!first) out += ',';
    first = false;
    const Member& m = members_[i];
    // The walk found the name unescaped, so it holds no quote or backslash.
    if (!has_control_byte(m.name) && compact_end(m.value, 0, 0) == m.value.size()) {
      // Name and value as they stand: one copy.
      const size_t at = out.size();
      out.resize(at + m.name.size() + m.value.size() + 3);
      char* w = out.data() + at;
      *w++ = '"';
      std::memcpy(w, m.name.data(), m.name.size());
      w += m.name.size();
      *w++ = '"';
      *w++ = ':';
      std::memcpy(w, m.value.data(), m.value.size());
      continue;
    }
    json::write_string(m.name, out);
    out += ':';
    if (!json_append_compact(m.value, out)) {
      out.resize(mark);
      return false;
    }
  }
  out += '}';
  return true;
}

void CompactObjectWriter::sort_members() {
  // Sorted by name, members of one name in text order. Rows are mostly a
  // dozen members: an insertion sort, which is stable and allocates
  // nothing; past that, the text position breaks ties.
  constexpr size_t kInsertionMax = 24;
  auto before = [](const Member& a, const Member& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.name < b.name;
  };
  if (members_.size() <= kInsertionMax) {
    for (size_t i = 1; i < members_.size(); ++i) {
      Member m = members_[i];
      size_t j = i;
      for (; j > 0 && before(m, members_[j - 1]); --j) members_[j] = members_[j - 1];
      members_[j] = m;
    }
    return;
  }
  std::sort(members_.begin(), members_.end(), [&](const Member& a, const Member& b) {
    return before(a, b) || (a.name == b.name && a.value.data() < b.value.data());
  });
}

}  // namespace quendal
