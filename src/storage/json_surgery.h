// Editing and reading single members of a JSON object text without parsing
// the whole document. Put splices its system members into the caller's text
// this way, so the stored payload keeps the caller's layout and member
// order; sort and filter paths pull one member out of many payloads.
//
// Only the members of the top-level object are seen. The walk steps over
// each member's value by measuring its extent with a small scanner, never by
// parsing it, so nested objects, arrays and strings that happen to contain
// the same name are passed over. The scanner never reads past the end of the
// text: a cut-off string, container or literal stops the walk, and the member
// then counts as undefined. Nothing here validates the document.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"

namespace quendal {

// Where one JSON value that starts at `pos` ends (one past its last byte),
// or none when its extent is undefined: an unterminated string or
// container, a literal cut short, or a byte that starts no value.
std::optional<size_t> json_value_end(std::string_view text, size_t pos);

// The outcome of looking for one top-level member by name.
struct MemberLookup {
  enum class State {
    NotFound,   // the walk reached the closing brace without a match
    Found,      // the last matching member, with its value's extent
    Undefined,  // the text could not be walked far enough to tell
  };
  State state = State::Undefined;
  size_t value_begin = 0;  // Found: the value's extent [value_begin, value_end)
  size_t value_end = 0;
  size_t close = 0;  // Found and NotFound: position of the top-level '}'
};

// Walks the top-level object of `text` for the member named `name` (its
// name as a JSON reader decodes it, escapes included, equal to `name`).
// White space may stand between a name and its colon. A later member of the same name wins over an earlier
// one, as a JSON reader keeps the last of duplicate names.
MemberLookup find_top_level_member(std::string_view text, std::string_view name);

// The text with member `name` set to `value` (already written as JSON): the
// old value is replaced in place, keeping the white space around it, or the
// member is added just before the top-level closing brace, preceded by a
// comma when the object holds anything. None when the text cannot be walked
// or its member's value has no defined extent; callers keep the old text.
std::optional<std::string> json_splice_field(std::string_view text, std::string_view name,
                                             std::string_view value);

struct FieldSplice {
  std::string_view name;
  std::string_view value;
  // Set when `value` is the bytes of a string that needs no escape, to be
  // written between double quotes (so a caller need not build the quoted
  // text).
  bool quote = false;
  // Where the member's current value lies, when the member is present:
  // [found_begin, found_end). npos: the member is absent.
  size_t found_begin = std::string_view::npos;
  size_t found_end = 0;
};

// Several splices at once, with the same result as applying
// json_splice_field for each item in order (the text is kept where that
// gives none), but with one walk and one copy. The names must be distinct.
std::optional<std::string> json_splice_fields(std::string_view text,
                                              std::span<const FieldSplice> splices);

// The splice itself, for a caller that already knows where everything is
// (a reader that has just validated the text): each splice's found extent,
// the position of the top-level '}', and whether the object holds any
// member. Values are replaced in place and absent members are added before
// the '}' in splice order. The result replaces the contents of `out`.
void json_splice_known(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                       bool holds_members, std::string& out);
// The same splice written into raw memory, for a caller that places the
// result straight where it is stored: its length first, then the bytes.
// Requires: every splice's name needs no escape.
size_t json_splice_known_size(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                              bool holds_members);
void json_splice_known_into(std::string_view text, std::span<const FieldSplice> splices, size_t close,
                            bool holds_members, char* out);

// The raw bytes of a top-level member's value, or none when the member is
// missing or its extent is undefined.
std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name);

// The raw bytes of the named top-level members' values, the last of each
// name: out[i] for names[i], empty when the member is missing. False when
// the text cannot be walked to its closing brace, and then every out[i]
// is empty. `distinct_names` says the text's top-level names are known to
// be all different (NodeData::distinct_names), so the walk may stop once
// each name is found; the text must then be valid JSON, as a stored
// payload is. Requires: out.size() == names.size().
bool json_member_extents(std::string_view text, std::span<const std::string_view> names,
                         std::span<std::string_view> out, bool distinct_names);

// The value of a member's raw bytes, as the JSON reader reads them, into
// `out`; false (out unspecified) when they do not parse.
bool json_member_value(std::string_view bytes, json::Value& out);

// The parsed values of the named top-level members. A member that is
// missing, whose extent is undefined, or whose bytes do not parse is left
// out; a name given twice appears once.
// `distinct_names` as for json_member_extents.
json::Object json_field_span(std::string_view text, std::span<const std::string_view> names,
                             bool distinct_names = false);

// Appends the text the JSON writer gives for the value whose bytes are
// `bytes` (one value, as a member walk finds it): the bytes themselves
// when they are already in that form, otherwise the value parsed and
// written. False (out unchanged) when they do not parse.
bool json_append_compact(std::string_view bytes, std::string& out);

// Whether the bytes of one value are exactly what the JSON writer writes
// for it, each number an integer of at most 18 digits (the test
// json_append_compact copies by). Such bytes are also the value's key
// text (common/json_key.h).
bool json_in_written_form(std::string_view bytes);

// Writes an object text the way the JSON writer writes its parsed value
// (members sorted by name, the last of a repeated name kept, no white
// space, each value in its written form) straight from the member bytes:
// only values whose bytes differ from their written form are parsed. The
// member list is kept between calls, so a row maker reuses it.
//
// The rows of a scan are mostly texts of one shape: written without white
// space, every value already in its written form, and the same names in
// the same order as the text before. Such a text is walked once, and the
// member order found for the first text of its shape is reused.
class CompactObjectWriter {
 public:
  // Appends the written form of `text` to out. False (out unchanged) when
  // the text is no object that can be walked, or names a member with
  // escapes; the caller then parses the text.
  bool append(std::string_view text, std::string& out);

 private:
  struct Member {
    std::string_view name;
    std::string_view value;
    // The name's first 8 bytes as a big-endian number, zero-padded: a
    // difference here orders two names without comparing their bytes.
    uint64_t prefix;
  };
  // The one-walk form of append for a text of written values only; false
  // (out unchanged) for any other text.
  bool append_written_values(std::string_view text, std::string& out);
  // Whether members_ have the names, in order, that order_ was made for.
  bool same_shape() const;
  // Makes order_ for members_: the positions of the kept members (the last
  // of each name) in name order.
  void make_order();
  // Orders members_ by name, members of one name in text order.
  void sort_members();
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
  // The names order_ was made for, one after another, and where each ends.
  std::string shape_names_;
  std::vector<uint32_t> shape_ends_;
};

}  // namespace quendal
