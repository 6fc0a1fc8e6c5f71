// The score follows the matching rules of the SEARCH condition per term:
// exact first, then one typo for terms of 5 bytes or more, two for 9 or
// more; the parts are summed in a fixed order so that equal inputs give
// bit-equal scores.
#include "search/search_score.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "search/search_lookup.h"
#include "common/tokenizer.h"

namespace quendal {
namespace {

// The lowest field holding `term` for the record, lowering `best`.
void lower_best_field(const SearchIndex& index, std::string_view term, uint32_t ordinal,
                      size_t& best) {
  // Fields at or after `best` cannot improve it, so the scan stops there, and the first field
  // found is the lowest.
  for (size_t f = 0; f < index.fields.size() && f < best; ++f) {
    auto hit = lookup_key_postings(index.term_fields,
                                   search_key_term_field(term, static_cast<uint8_t>(f)));
    if (hit && hit->contains(ordinal)) {
      best = f;
      return;
    }
  }
}

// The list joins the buckets of all variants, so it may hold repeats and is not sorted overall.
std::vector<uint16_t> buckets_of(const SearchIndex& index, const std::vector<std::string>& terms,
                                 uint32_t ordinal) {
  std::vector<uint16_t> out;
  RecordBuckets buckets(index, terms, ordinal);
  while (auto b = buckets.term_positions_next()) out.push_back(*b);
  return out;
}

// Averages over neighbouring query terms that both have buckets in this record. A single-term
// query gets the full 1000000, and one without a comparable pair gets half.
double proximity_part(const SearchIndex& index,
                      const std::vector<std::vector<std::string>>& variants, uint32_t ordinal) {
  if (variants.size() < 2) return 1000000.0;
  double sum = 0;
  uint32_t pairs = 0;
  for (size_t i = 0; i + 1 < variants.size(); ++i) {
    if (variants[i].empty() || variants[i + 1].empty()) continue;
    std::vector<uint16_t> p = buckets_of(index, variants[i], ordinal);
    if (p.empty()) continue;
    std::vector<uint16_t> q = buckets_of(index, variants[i + 1], ordinal);
    if (q.empty()) continue;
    // One more than the largest possible bucket difference, so the first comparison always
    // replaces it.
    int dmin = 65536;
    for (uint16_t a : p)
      for (uint16_t b : q) dmin = std::min(dmin, std::abs(int{a} - int{b}));
    // A shared bucket adds 1 and a distance of 3 adds 0.25; those two pairs average 0.625, giving
    // 625000.
    sum += 1.0 / (dmin + 1);
    ++pairs;
  }
  return pairs == 0 ? 500000.0 : sum / pairs * 1000000.0;
}

double exactness_part(const SearchIndex& index, size_t n, uint32_t ordinal) {
  size_t f = index.fields.size();
  // The 64-bit arithmetic keeps the largest ordinal from wrapping, and a row not wholly inside the
  // table scores 0.
  if (f == 0 || (uint64_t{ordinal} + 1) * f > index.token_counts.size()) return 0;
  const uint16_t* row = index.token_counts.data() + size_t{ordinal} * f;
  uint32_t smallest = 0;
  for (size_t i = 0; i < f; ++i) {
    if (row[i] == static_cast<uint16_t>(n)) return 1;
    if (row[i] != 0 && (smallest == 0 || row[i] < smallest)) smallest = row[i];
  }
  // Without an equal count, the smallest non-empty field decides: 2 query terms against counts 0,
  // 5 and 8 give 2 / 5 = 0.4, while counts 1 and 5 give 0.
  if (smallest == 0 || smallest <= n) return 0;
  return static_cast<double>(n) / smallest;
}

}  // namespace

double search_score_record(const SearchIndex& index, std::string_view query, uint32_t ordinal) {
  std::vector<std::string> terms = tokenize_search_text(query);
  size_t n = terms.size();
  if (n == 0) return 0;
  size_t field_count = index.fields.size();
  uint32_t matched = 0, typos = 0;
  size_t best = field_count;
  std::vector<std::vector<std::string>> variants(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& t = terms[i];
    auto exact = lookup_term_postings(index, t);
    if (exact && exact->contains(ordinal)) {
      variants[i] = {t};
      lower_best_field(index, t, ordinal, best);
      ++matched;
      continue;
    }
    for (uint32_t d = 1; d <= 2; ++d) {
      // Terms under 5 bytes get no typo, and those of 5 to 8 bytes stop after distance 1.
      if (t.size() < (d == 1 ? 5u : 9u)) break;
      FuzzyExpansion fuzzy = expand_fuzzy_terms(index, t, d);
      if (!fuzzy.ordinals.contains(ordinal)) continue;
      typos += d;
      // The expansion lists terms from the whole index, not just this record; the helper tests the
      // record, so foreign variants leave `best` alone.
      for (const std::string& v : fuzzy.terms) {
        if (best == 0) break;
        lower_best_field(index, v, ordinal, best);
      }
      variants[i] = std::move(fuzzy.terms);
      ++matched;
      break;
    }
  }
  // Also keeps the typo part below from dividing by zero.
  if (matched == 0) return 0;
  double proximity = proximity_part(index, variants, ordinal);
  // With 5 fields, a best match in field 1 gives (1 - 1/4) * 1000 = 750, and one in the last field
  // gives 0.
  double attribute = (field_count <= 1 || best == field_count)
                         ? 1000.0
                         : (1.0 - static_cast<double>(best) / static_cast<double>(field_count - 1)) * 1000.0;
  double exactness = exactness_part(index, n, ordinal);
  // Each matched term costs at most 2 typos, so the fraction stays within 0 and 1: 3 matched terms
  // with 1 typo give 1 - 1/6.
  double typo_part = (1.0 - static_cast<double>(typos) / (2.0 * matched)) * 1000000000.0;
  double word_part = (static_cast<double>(matched) / static_cast<double>(n)) * 1000000000000.0;
  // Floating-point addition is not associative, so regrouping these sums could change the last
  // bits.
  return (((typo_part + word_part) + proximity) + attribute) + exactness;
}

}  // namespace quendal
