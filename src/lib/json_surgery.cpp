// The member walk and the splices over it. Everything is one forward pass
// over the bytes; every index is checked against the text's length before
// it is read.
#include "lib/json_surgery.h"

#include <vector>

#include "common/json_reader.h"
#include "lib/payload_store.h"

namespace quendal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// One past the closing quote of the string whose opening quote is at pos.
std::optional<size_t> string_end(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped byte, whatever it is
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Only the opening bracket's own kind is counted; the other kind is
// passed over, and brackets inside strings do not count.
std::optional<size_t> container_end(std::string_view text, size_t pos) {
  const char open = text[pos];
  const char close = open == '[' ? ']' : '}';
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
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

void append_member(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  out += value;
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
  json::Object out;
  for (std::string_view name : names) {
    std::optional<std::string_view> bytes = json_member_text(text, name);
    if (!bytes) continue;
    std::optional<json::Value> value;
    if (*bytes == "true") value = json::Value(true);
    else if (*bytes == "false") value = json::Value(false);
    else if (*bytes == "null") value = json::Value(nullptr);
    else if (Result<json::Value> parsed = json::parse(*bytes, kDocumentMaxDepth); parsed.ok())
      value = std::move(parsed).value();
    if (value) out.insert_or_assign(std::string(name), std::move(*value));
  }
  return out;
}

}  // namespace quendal
