// LIKE over the working list: the field values are read as the other field
// filters read them, and each text goes to the matcher. With a trigram
// index on the field, the index's candidates narrow the list first, so
// only candidates' payloads are read.
#include "query/like_filter.h"

#include <algorithm>
#include <unordered_set>

#include "lib/database.h"
#include "query/field_filters.h"
#include "query/step_predicate.h"
#include "text_index/gin_index.h"
#include "text_index/gist_index.h"
#include "text_index/like_match.h"

namespace quendal::query {
namespace {

// The signature path considers at most this many candidates; with more,
// the step scans instead.
constexpr size_t kMaxSignatureCandidates = 10000;

// The nodes whose signature holds every bit of the pattern's, ascending.
std::optional<std::vector<uint64_t>> signature_candidates(const GistIndex& gist,
                                                          std::string_view pattern) {
  TrigramSignature want = pattern_signature(pattern);
  if (want[0] == 0 && want[1] == 0) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& [id, sig] : gist.signatures) {
    if (!signature_covers(sig, want)) continue;
    if (out.size() == kMaxSignatureCandidates) return std::nullopt;
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint64_t>> like_index_candidates(const Database& db, const Step::Like& step) {
  if (!is_plain_field_name(step.field)) return std::nullopt;
  if (const GinIndex* gin = db.gin_index(step.field)) return gin->like_candidates(step.pattern);
  if (const GistIndex* gist = db.gist_index(step.field)) return signature_candidates(*gist, step.pattern);
  return std::nullopt;
}

void like_filter_ids(std::vector<uint64_t>& ids, const Database& db, std::string_view field,
                     bool case_insensitive, std::string_view pattern, std::optional<uint64_t> limit) {
  keep_by_field_value(db, ids, field, false, limit.value_or(UINT64_MAX), [&](const json::Value* v) {
    if (v == nullptr || !v->is_string()) return false;
    return case_insensitive ? like_match_ci(v->as_string(), pattern) : like_match(v->as_string(), pattern);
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
