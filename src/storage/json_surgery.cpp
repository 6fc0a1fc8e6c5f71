// The member walk and the splices over it. Everything is one forward pass
// over the bytes; every index is checked against the text's length before
// it is read.
#include "storage/json_surgery.h"

#include "common/json_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/json_reader.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// One past the closing quote of the string whose opening quote is at pos.
// Hot path of every member walk: short strings (most names and values) are
// scanned byte by byte, longer ones jump from quote to quote with memchr. A
// quote ends the string unless an odd run of backslashes stands right
// before it (each pair is one escaped backslash, a lone one escapes it).
std::optional<size_t> string_end(std::string_view text, size_t pos) {
  const char* data = text.data();
  const size_t n = text.size();
  size_t i = pos + 1;
  for (size_t stop = std::min(n, i + 32); i < stop; ++i) {
    if (data[i] == '\\') {
      ++i;
    } else if (data[i] == '"') {
      return i + 1;
    }
  }
  while (i < n) {
    const void* hit = std::memchr(data + i, '"', n - i);
    if (hit == nullptr) return std::nullopt;
    size_t quote = static_cast<size_t>(static_cast<const char*>(hit) - data);
    size_t run = 0;
    while (quote - run > pos + 1 && data[quote - run - 1] == '\\') ++run;
    if (run % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return std::nullopt;
}

// Only the opening bracket's own kind is counted; the other kind is
// passed over, and brackets inside strings do not count.
std::optional<size_t> container_end(std::string_view text, size_t pos) {
  const char open = text[pos];
  const char close = open == '[' ? ']' : '}';
  size_t depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::optional<size_t> end = string_end(text, i);
      if (!end) return std::nullopt;
      i = *end - 1;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<size_t> literal_end(std::string_view text, size_t pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return std::nullopt;
  return pos + word.size();
}

// A member name match found by the walk, and where the walk ended.
struct Walk {
  bool complete = false;  // reached the top-level '}'
  size_t close = 0;
};

// Calls on_member(name, value_begin, value_end) for each top-level member
// in order. A member whose value has no defined extent is reported with
// value_end == npos and ends the walk.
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
    std::optional<size_t> name_end = string_end(text, pos);
    if (!name_end) return walk;
    std::string_view name = text.substr(pos + 1, *name_end - pos - 2);
    if (name.find('\\') != std::string_view::npos) {
      // A name written with escapes matches by the text it stands for, as
      // a JSON reader reads it. One that does not decode makes the text no
      // JSON at all, and the walk ends there.
      Result<json::Value> decoded = json::parse(text.substr(pos, *name_end - pos));
      if (!decoded.ok() || !decoded->is_string()) return walk;
      unescaped = std::move(decoded->as_string());
      name = unescaped;
    }
    pos = skip_space(text, *name_end);
    if (pos >= text.size() || text[pos] != ':') return walk;
    pos = skip_space(text, pos + 1);
    std::optional<size_t> value_end =
        pos < text.size() ? json_value_end(text, pos) : std::nullopt;
    if (!value_end) {
      on_member(name, pos, std::string_view::npos);
      return walk;
    }
    on_member(name, pos, *value_end);
    pos = skip_space(text, *value_end);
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
void append_member(std::string& out, std::string_view name, std::string_view value) {
  json::write_string(name, out);
  out += ':';
  out += value;
}

// The value of a member's bytes, as the JSON reader reads them. The
// common simple forms are read directly: the literals, a string of
// printable ASCII without escapes, and a plain integer; everything else
// goes through the reader.
std::optional<json::Value> member_value(std::string_view bytes) {
  if (bytes == "true") return json::Value(true);
  if (bytes == "false") return json::Value(false);
  if (bytes == "null") return json::Value(nullptr);
  if (bytes.size() >= 2 && bytes.front() == '"') {
    std::string_view inner = bytes.substr(1, bytes.size() - 2);
    bool plain = true;
    for (char c : inner) plain &= c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
    if (plain && bytes.back() == '"') return json::Value(std::string(inner));
  } else if (!bytes.empty() && bytes.size() <= 19) {
    // At most 18 digits: fits either integer kind. "-0" and leading zeros
    // are left to the reader.
    bool negative = bytes.front() == '-';
    std::string_view digits = bytes.substr(negative ? 1 : 0);
    // Digits are only accumulated once they are known to be at most 18
    // plain digits, so the sum stays below 10^18 and never overflows.
    bool plain = !digits.empty() && digits.size() <= 18 && (digits.size() == 1 || digits.front() != '0') &&
                 !(negative && digits == "0") &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (plain) {
      long long v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      return json::Value(negative ? -v : v);
    }
  }
  Result<json::Value> parsed = json::parse(bytes, kDocumentMaxDepth);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

std::optional<size_t> json_value_end(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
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
  return std::nullopt;
}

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

void json_splice_known(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                       bool holds_members, std::string& out) {
  constexpr size_t kAbsent = std::string_view::npos;
  size_t extra = 0;
  for (const FieldSplice& s : splices) extra += s.name.size() + s.value.size() + 4;
  out.clear();
  out.reserve(text.size() + extra);
  // Replacements in text order: each round takes the nearest one after
  // the last (there are only a handful, and their extents do not overlap).
  size_t at = 0;
  for (;;) {
    const FieldSplice* next = nullptr;
    for (const FieldSplice& s : splices) {
      if (s.found_begin != kAbsent && s.found_begin >= at &&
          (next == nullptr || s.found_begin < next->found_begin))
        next = &s;
    }
    if (next == nullptr) break;
    out.append(text, at, next->found_begin - at);
    out += next->value;
    at = next->found_end;
  }
  out.append(text, at, close - at);
  bool comma = holds_members;
  for (const FieldSplice& s : splices) {
    if (s.found_begin != kAbsent) continue;
    if (comma) out += ',';
    append_member(out, s.name, s.value);
    comma = true;
  }
  out.append(text, close, std::string_view::npos);
}

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name) {
  MemberLookup m = find_top_level_member(text, name);
  if (m.state != MemberLookup::State::Found) return std::nullopt;
  return text.substr(m.value_begin, m.value_end - m.value_begin);
}

json::Object json_field_span(std::string_view text, std::span<const std::string_view> names) {
  // One walk for all the names; the last match of each wins.
  struct Extent {
    size_t begin = std::string_view::npos;
    size_t end = 0;
  };
  constexpr size_t kInline = 8;
  Extent inline_found[kInline];
  std::vector<Extent> heap_found;
  Extent* found = inline_found;
  if (names.size() > kInline) {
    heap_found.resize(names.size());
    found = heap_found.data();
  }
  Walk walk = walk_members(text, [&](std::string_view member, size_t begin, size_t end) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == member) found[i] = Extent{begin, end};
  });
  json::Object out;
  if (!walk.complete) return out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (found[i].begin == std::string_view::npos) continue;
    std::optional<json::Value> value =
        member_value(text.substr(found[i].begin, found[i].end - found[i].begin));
    if (value) out.insert_or_assign(std::string(names[i]), std::move(*value));
  }
  return out;
}

}  // namespace quendal
