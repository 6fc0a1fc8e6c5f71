// LIKE over the working list: the field values are read as the other field
// filters read them, and each text goes to the matcher. With a trigram
// index on the field, the index's candidates narrow the list first, so
// only candidates' payloads are read.
#include "query/exec/like_filter.h"

#include <cstring>
#include <unordered_set>

#include "query/exec/field_filters.h"
#include "query/exec/step_predicate.h"
#include "storage/json_surgery.h"
#include "text_index/like_match.h"

namespace quendal::query {

namespace {

// Whether a JSON string's bytes between its quotes are its text as they
// stand: no escape and no control byte (which the reader would refuse).
// Eight bytes at a time: a byte below 0x20, or equal to the backslash,
// sets its word's flag (the borrow tricks are exact for "any byte").
bool literal_string_body(std::string_view body) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = body.data();
  size_t left = body.size();
  uint64_t flags = 0;
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t slash = w ^ (kOnes * '\\');
    flags |= ((w - kOnes * 0x20) & ~w & kHigh) | ((slash - kOnes) & ~slash & kHigh);
  }
  for (; left > 0; ++p, --left) flags |= static_cast<unsigned char>(*p) < 0x20 || *p == '\\';
  return flags == 0;
}

// LIKE on a member's raw bytes: a string without escapes is matched in
// place, anything else is parsed as the value filters parse it.
bool like_member_bytes(const LikePattern& like, std::string_view bytes, json::Value& scratch) {
  if (bytes.size() < 2 || bytes.front() != '"') return false;
  std::string_view body = bytes.substr(1, bytes.size() - 2);
  if (bytes.back() == '"' && literal_string_body(body)) return like.matches(body);
  return json_member_value(bytes, scratch) && scratch.is_string() && like.matches(scratch.as_string());
}

}  // namespace

void like_filter_ids(std::vector<uint64_t>& ids, const StoreView& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit) {
  const LikePattern like(pattern, case_insensitive);
  if (is_plain_field_name(field)) {
    // Hot path of an unindexed LIKE scan: the stored bytes are searched
    // without building a value.
    json::Value scratch;
    keep_by_member_bytes(db, ids, field, limit.value_or(UINT64_MAX),
                         [&](std::string_view bytes) { return like_member_bytes(like, bytes, scratch); });
    return;
  }
  keep_by_field_value(db, ids, field, false, limit.value_or(UINT64_MAX), [&](const json::Value* v) {
    return v != nullptr && v->is_string() && like.matches(v->as_string());
  });
}

void filter_by_like(Pipeline& p, const Step::Like& step, size_t pos) {
  std::optional<uint64_t> limit = p.limit_after(pos, true);
  if (std::optional<std::vector<uint64_t>> candidates = like_index_candidates(p.db, step)) {
    if (p.list.empty()) {
      // The first step of its pipeline starts from the candidates.
      if (p.list_set) return;
      p.list = std::move(*candidates);
      std::erase_if(p.list, [&](uint64_t id) { return !node_exists(p.db, id); });
    } else {
      std::unordered_set<uint64_t> admitted(candidates->begin(), candidates->end());
      std::erase_if(p.list, [&](uint64_t id) { return admitted.count(id) == 0; });
    }
  }
  if (p.list.empty()) return;
  like_filter_ids(p.list, p.db, step.field, step.case_insensitive, step.pattern, limit);
}

}  // namespace quendal::query
