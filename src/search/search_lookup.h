// The read side of a search index: exact postings of a key, fuzzy expansion
// of a term to every indexed term within an edit distance, prefix streams
// over a term map, the position buckets of one record, and the candidate
// records of a SEARCH condition. Nothing is cached between calls and
// nothing fails: a damaged map or unreadable postings read as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/search_index.h"
#include "common/ordinal_set.h"

namespace quendal {

std::optional<OrdinalSet> lookup_key_postings(const TermPostingsMap& map, std::string_view key);
std::optional<OrdinalSet> lookup_term_postings(const SearchIndex& index, std::string_view term);

struct FuzzyExpansion {
  OrdinalSet ordinals;             // union of the matched keys' postings
  std::vector<std::string> terms;  // the matched terms, ascending
};

// Every term of `terms` within `distance` edits (over characters) of
// `term`; the exact lookup when distance is 0 or when the automaton would
// exceed its state bound.
FuzzyExpansion expand_fuzzy_terms(const SearchIndex& index, std::string_view term,
                                  uint32_t distance);

using PrefixEntry = std::pair<std::string, OrdinalSet>;
std::vector<PrefixEntry> stream_prefix_postings(const TermPostingsMap& map,
                                                std::string_view prefix);

// The position buckets of one record for a list of terms, term after term,
// each term's `term_positions` keys fetched when the sequence reaches it.
class RecordBuckets {
 public:
  RecordBuckets(const SearchIndex& index, std::vector<std::string> terms, uint32_t ordinal);
  std::optional<uint16_t> term_positions_next();

 private:
  const SearchIndex& index_;
  std::vector<std::string> terms_;
  uint32_t ordinal_;
  size_t term_ = 0;
  std::vector<PrefixEntry> entries_;
  size_t entry_ = 0;
};

// The typo allowance of a query term when the query names none: by its
// length in bytes, 0 below 5, 1 up to 8, 2 from 9.
uint32_t default_typo_distance(std::string_view term);

// The NodeIds of the records matching every term of the query: a term some
// record holds exactly matches exactly, any other within its typo distance.
// Ascending by ordinal; empty for a query without terms.
std::vector<uint64_t> search_candidates(const SearchIndex& index, std::string_view query,
                                        std::optional<uint32_t> typo);

}  // namespace quendal
