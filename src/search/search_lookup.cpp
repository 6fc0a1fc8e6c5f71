// Lookups decode only the postings of the keys they match; the fuzzy
// expansion lets the automaton stream prune every branch it cannot accept.
#include "search/search_lookup.h"

#include "common/utf8.h"
#include "search/levenshtein.h"
#include "search/term_map.h"
#include "common/tokenizer.h"

namespace quendal {
namespace {

// Each check subtracts from the blob size instead of adding to the offset, so a huge offset cannot
// wrap past it; testing for 4 bytes first keeps that subtraction from underflowing.
std::optional<OrdinalSet> postings_at(std::string_view blob, uint64_t offset) {
  if (blob.size() < 4 || offset > blob.size() - 4) return std::nullopt;
  uint32_t length = 0;
  // The length is little-endian, so the loop starts at the top byte: bytes 05 01 00 00 give 0x105,
  // that is 261.
  for (int k = 3; k >= 0; --k) length = length << 8 | static_cast<uint8_t>(blob[offset + k]);
  if (length > blob.size() - 4 - offset) return std::nullopt;
  return OrdinalSet::decode(blob.substr(offset + 4, length));
}

struct Matched {
  std::vector<std::pair<std::string, uint64_t>> keys;
};

// Returning true keeps the stream going. Keys are only gathered here with their offsets; the
// postings are decoded after the walk, once its end state is known.
bool collect_key(void* ctx, std::string_view key, uint64_t value) {
  static_cast<Matched*>(ctx)->keys.emplace_back(std::string(key), value);
  return true;
}

struct PrefixScan {
  std::string_view prefix;
  Matched matched;
};

// The stream gives keys in ascending order starting at the prefix, so the first key without the
// prefix ends the matching run, and returning false stops the walk there.
bool collect_prefixed(void* ctx, std::string_view key, uint64_t value) {
  auto* scan = static_cast<PrefixScan*>(ctx);
  if (key.size() < scan->prefix.size() || key.substr(0, scan->prefix.size()) != scan->prefix)
    return false;
  scan->matched.keys.emplace_back(std::string(key), value);
  return true;
}

}  // namespace

// A map that does not open, an absent key and an unreadable postings entry all give nullopt, so
// callers cannot tell them apart.
std::optional<OrdinalSet> lookup_key_postings(const TermPostingsMap& map, std::string_view key) {
  auto reader = term_map::Reader::open(map.map);
  if (!reader) return std::nullopt;
  auto offset = reader->get(key);
  if (!offset) return std::nullopt;
  return postings_at(map.postings, *offset);
}

std::optional<OrdinalSet> lookup_term_postings(const SearchIndex& index, std::string_view term) {
  return lookup_key_postings(index.terms, term);
}

FuzzyExpansion expand_fuzzy_terms(const SearchIndex& index, std::string_view term,
                                  uint32_t distance) {
  auto exact = [&] {
    FuzzyExpansion out;
    if (auto hit = lookup_term_postings(index, term)) {
      out.ordinals = std::move(*hit);
      out.terms.emplace_back(term);
    }
    return out;
  };
  if (distance == 0) return exact();
  auto reader = term_map::Reader::open(index.terms.map);
  if (!reader) return {};
  LevenshteinAutomaton automaton(term, distance);
  if (automaton.too_large()) return exact();
  Matched matched;
  // A damaged walk drops even the keys gathered before the damage was met, so a partial expansion
  // is never returned.
  switch (reader->search(automaton, collect_key, &matched)) {
    case term_map::StreamEnd::kDone:
    case term_map::StreamEnd::kStopped:
      break;
    case term_map::StreamEnd::kDamaged:
      return {};
  }
  FuzzyExpansion out;
  for (auto& [key, offset] : matched.keys) {
    if (auto hit = postings_at(index.terms.postings, offset)) out.ordinals.unite(*hit);
    // A key that is not valid UTF-8 still adds its records above but is left out of the listed
    // terms. The move empties the key, so it has to be its last use.
    if (valid_utf8(key)) out.terms.push_back(std::move(key));
  }
  return out;
}

std::vector<PrefixEntry> stream_prefix_postings(const TermPostingsMap& map,
                                                std::string_view prefix) {
  auto reader = term_map::Reader::open(map.map);
  if (!reader) return {};
  std::string bound(prefix);
  PrefixScan scan{prefix, {}};
  // The visitor's stop is the usual way for this scan to end, so only damage discards what was
  // gathered.
  if (reader->range(&bound, collect_prefixed, &scan) == term_map::StreamEnd::kDamaged) return {};
  std::vector<PrefixEntry> out;
  for (auto& [key, offset] : scan.matched.keys)
    if (auto hit = postings_at(map.postings, offset)) out.emplace_back(std::move(key), std::move(*hit));
  return out;
}

// The index is held by reference and must outlive this object, while the terms are owned.
RecordBuckets::RecordBuckets(const SearchIndex& index, std::vector<std::string> terms,
                             uint32_t ordinal)
    : index_(index), terms_(std::move(terms)), ordinal_(ordinal) {}

// Resumes where the previous call left off: it drains the fetched entries of the current term,
// skips those without the record, then fetches the next term. A term without keys just loops on.
// Different terms can yield the same bucket, and the order restarts with each term.
std::optional<uint16_t> RecordBuckets::term_positions_next() {
  while (true) {
    while (entry_ < entries_.size()) {
      const PrefixEntry& e = entries_[entry_++];
      if (!e.second.contains(ordinal_)) continue;
      const std::string& key = e.first;
      if (key.size() < 2) return uint16_t{0};
      // The key ends with the bucket's high and low bytes, so a key ending in 01 2C gives 300.
      return static_cast<uint16_t>(static_cast<uint8_t>(key[key.size() - 2]) << 8 |
                                   static_cast<uint8_t>(key.back()));
    }
    if (term_ >= terms_.size()) return std::nullopt;
    entries_ = stream_prefix_postings(index_.term_positions,
                                      search_key_term_prefix(terms_[term_++]));
    entry_ = 0;
  }
}

// Bytes count here, not characters: "café" has 4 characters but 5 bytes in UTF-8, so it is allowed
// 1 typo.
uint32_t default_typo_distance(std::string_view term) {
  if (term.size() < 5) return 0;
  return term.size() <= 8 ? 1 : 2;
}

std::vector<uint64_t> search_candidates(const SearchIndex& index, std::string_view query,
                                        std::optional<uint32_t> typo) {
  std::vector<std::string> terms = tokenize_search_text(query);
  if (terms.empty()) return {};
  // Unset until the first term has hits, since intersecting with an initially empty set would
  // leave nothing.
  std::optional<OrdinalSet> all;
  for (const std::string& term : terms) {
    OrdinalSet hits;
    auto exact = lookup_term_postings(index, term);
    if (exact && !exact->empty()) {
      hits = std::move(*exact);
    } else {
      // Reached only when no record holds the term exactly. An explicit typo of 0 repeats the
      // exact lookup and so ends with no hits.
      hits = expand_fuzzy_terms(index, term, typo ? *typo : default_typo_distance(term)).ordinals;
    }
    // Every term must match, so one term without hits settles the answer.
    if (hits.empty()) return {};
    if (all) {
      all->intersect(hits);
    } else {
      all = std::move(hits);
    }
  }
  std::vector<uint64_t> ids;
  // Postings from a loaded file may name ordinals beyond the id list; those are dropped instead of
  // read out of bounds.
  for (uint32_t ordinal : all->values())
    if (ordinal < index.ids.size()) ids.push_back(index.ids[ordinal]);
  return ids;
}

}  // namespace quendal
