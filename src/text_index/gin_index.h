// The trigram (GIN) index of one field name, which narrows LIKE and ILIKE
// filters to candidate nodes. A value's trigrams are the windows of three
// characters over the lower-cased text padded with one space on each side;
// each trigram is keyed by its 32-bit FNV-1a hash, and a key's posting set
// holds the ordinals of the nodes whose value produced it (a hash collision
// only adds candidates). Ordinals index `ids`, dense and in the order nodes
// were first indexed; a value of fewer than three characters gets none.
// The candidates are a superset of the matching nodes the index covers:
// every caller confirms each candidate with the matcher on its current
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ordinal_set.h"

namespace quendal {

std::vector<std::string> trigrams(std::string_view text);
uint32_t trigram_key(std::string_view trigram);
// The keys of `trigrams(text)`, in order, without building the texts: the
// path of every build and every put.
std::vector<uint32_t> trigram_keys(std::string_view text);

// The trigrams every text a LIKE or ILIKE pattern accepts contains once
// lower-cased: windows over each lower-cased piece between "%" signs, no
// padding, after trimming white space and outer "%" and "_". Trigrams with
// a Greek sigma are left out, since a piece's last capital sigma
// lower-cases to the final form while the same letters inside a longer
// text take the medial one.
std::vector<std::string> like_pattern_trigrams(std::string_view pattern);
std::vector<std::string> dedupe_strings(std::vector<std::string> list);

struct GinIndex {
  std::vector<uint64_t> ids;
  std::string field_name;
  std::unordered_map<uint32_t, OrdinalSet> postings;

  static GinIndex build(const std::vector<std::pair<uint64_t, std::string_view>>& items,
                        std::string field_name);
  // Requires: `node` is not in the index yet.
  void add(uint64_t node, std::string_view text);

  // nullopt when the pattern has no trigram (the index cannot narrow it);
  // otherwise the candidate nodes by ascending ordinal, at most `cap`.
  std::optional<std::vector<uint64_t>> like_candidates(std::string_view pattern,
                                                       std::optional<size_t> cap = {}) const;
  size_t memory_bytes() const;
};

}  // namespace quendal
