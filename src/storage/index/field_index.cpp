// Field indexes: the accessors readers go through, one arm per form of the
// index, and the key a build files a member of a payload under. The build
// and the upkeep that put and remove run are the Database's
// (lib/field_index_upkeep.cpp); the answer of a pipeline's Where step from
// an index is the query layer's (query/exec/field_value_map.h).
#include "storage/index/field_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/hash.h"
#include "common/json_reader.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"
#include "storage/json_surgery.h"
#include "storage/payload_store.h"

namespace quendal {

// ---- Accessors: one arm per form of the index.

size_t FieldIndexRef::id_count() const {
  switch (form()) {
    case Form::None: return 0;
    case Form::InMemory: return in_memory_->id_count();
    case Form::File: return static_cast<size_t>(file_->id_total);
  }
  return 0;
}

std::optional<IndexKey> FieldIndexRef::lowest_key_above_null() const {
  switch (form()) {
    case Form::None: return std::nullopt;
    case Form::InMemory: return in_memory_->lowest_key_above_null();
    case Form::File:
      for (uint64_t i = 0; i < file_->count; ++i) {
        IndexKey key = file_->key_at(i);
        if (!std::holds_alternative<IndexKey::Null>(key.kind) && file_->id_count_at(i) != 0) return key;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<IndexKey> FieldIndexRef::highest_key() const {
  switch (form()) {
    case Form::None: return std::nullopt;
    case Form::InMemory: return in_memory_->highest_key();
    case Form::File:
      for (uint64_t i = file_->count; i-- > 0;)
        if (file_->id_count_at(i) != 0) return file_->key_at(i);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<NodeId>> field_index_lookup(FieldIndexRef index, const IndexKey& key) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return std::nullopt;
    case FieldIndexRef::Form::InMemory: return index.in_memory()->lookup(key);
    case FieldIndexRef::Form::File: return index.file()->lookup(key);
  }
  return std::nullopt;
}

std::vector<NodeId> field_index_range(FieldIndexRef index, const IndexBound& lower,
                                      const IndexBound& upper) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return {};
    case FieldIndexRef::Form::InMemory: return index.in_memory()->range(lower, upper);
    case FieldIndexRef::Form::File: return index.file()->range(lower, upper);
  }
  return {};
}

void field_index_key_counts(FieldIndexRef index, const IndexBound& lower, const IndexBound& upper,
                            const KeyCountVisit& visit) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return;
    case FieldIndexRef::Form::InMemory: return index.in_memory()->visit_key_counts(lower, upper, visit);
    case FieldIndexRef::Form::File: return index.file()->visit_key_counts(lower, upper, visit);
  }
}

std::vector<IndexEntry> field_index_scan(FieldIndexRef index, bool descending) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return {};
    case FieldIndexRef::Form::InMemory: return index.in_memory()->scan(descending);
    case FieldIndexRef::Form::File: return index.file()->scan_ordered(descending);
  }
  return {};
}

void field_index_visit_keys(FieldIndexRef index, bool descending, const KeyVisit& visit) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return;
    case FieldIndexRef::Form::InMemory: return index.in_memory()->visit_keys(descending, visit);
    case FieldIndexRef::Form::File: return index.file()->visit_keys(descending, visit);
  }
}

void field_index_visit(FieldIndexRef index, bool descending, const std::function<bool(NodeId)>& visit) {
  field_index_visit_keys(index, descending, [&](std::span<const NodeId> ids, bool) {
    for (NodeId id : ids)
      if (!visit(id)) return false;
    return true;
  });
}

// ---- The key of a member

std::optional<IndexKey> member_key(const json::Value& payload, std::string_view field) {
  const json::Value* member = payload.find(field);
  if (!member) return IndexKey{IndexKey::Null{}};
  return index_key_of(*member);
}

namespace {

// The double the JSON reader gives for `text` when the whole text is a
// number it reads without a special case (an integer within 64 bits, or a
// float from_chars reads); none otherwise, and the caller parses. Index
// builds meet mostly numbers, and this spares each a parsed value.
std::optional<double> plain_number(std::string_view text) {
  const size_t start = text.starts_with('-') ? 1 : 0;
  size_t i = start;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  size_t whole = digits();
  // No digits, or a leading zero, which the reader refuses.
  if (whole == 0 || (whole > 1 && text[start] == '0')) return std::nullopt;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
    integral = false;
  }
  if (i != text.size()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integral) {
    if (text[0] == '-') {
      int64_t v;
      auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last ? std::optional<double>(static_cast<double>(v)) : std::nullopt;
    }
    uint64_t v;
    auto r = std::from_chars(first, last, v);
    return r.ec == std::errc() && r.ptr == last ? std::optional<double>(static_cast<double>(v)) : std::nullopt;
  }
  double d;
  auto r = std::from_chars(first, last, d);
  return r.ec == std::errc() && r.ptr == last ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

std::optional<IndexKey> key_in_text(std::string_view text, std::string_view field, bool& known) {
  known = false;
  MemberLookup member = find_top_level_member(text, field);
  switch (member.state) {
    case MemberLookup::State::NotFound:
      known = true;
      return IndexKey{IndexKey::Null{}};
    case MemberLookup::State::Found: {
      std::string_view raw = text.substr(member.value_begin, member.value_end - member.value_begin);
      if (std::optional<double> number = plain_number(raw)) {
        known = true;
        return IndexKey::number(*number);
      }
      Result<json::Value> value = json::parse(
          text.substr(member.value_begin, member.value_end - member.value_begin), kDocumentMaxDepth);
      if (!value.ok()) return std::nullopt;
      known = true;
      return index_key_of(*value);
    }
    case MemberLookup::State::Undefined:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quendal
