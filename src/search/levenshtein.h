// The Levenshtein automaton over UTF-8 bytes: accepts exactly the keys
// whose characters are within edit distance d of a term (insertions,
// deletions and substitutions of one Unicode scalar value, each cost 1;
// the whole key, not a prefix). A character state is a row of the edit
// table capped at d + 1, kept banded: after j characters only the entries
// i in [j - d, j + d] can stay at or below d, so a step costs O(d) whatever
// the term's length. The whole automaton is built up front over the term's
// distinct characters plus one symbol for every other character; it is
// refused (`too_large`) when it would need more than 10,000 states, and its
// caller then falls back to the exact lookup.
//
// A byte state packs the row state with the UTF-8 character being read:
// bits 0-20 the code point so far, bits 21-23 the bytes still expected,
// bits 24-63 the row state. A key byte that does not continue valid UTF-8
// leads to the dead state.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/term_map.h"

namespace quendal {

class LevenshteinAutomaton : public term_map::ByteAutomaton {
 public:
  static constexpr size_t kMaxStates = 10000;

  LevenshteinAutomaton(std::string_view term, uint32_t distance);

  bool too_large() const { return too_large_; }
  size_t state_count() const { return rows_.size(); }

  uint64_t start() override;
  uint64_t step(uint64_t state, uint8_t byte) override;
  bool is_match(uint64_t state) override;
  bool can_match(uint64_t state) override;

 private:
  struct Row {
    uint32_t consumed;          // characters read (j)
    std::vector<uint8_t> band;  // entries i = j - d .. j + d, capped at d + 1
  };
  void build();
  uint32_t intern(Row row);
  Row next_row(const Row& row, uint32_t symbol) const;
  uint8_t entry(const Row& row, int64_t i) const;
  uint32_t symbol_of(char32_t c) const;

  std::vector<char32_t> term_;
  std::vector<char32_t> alphabet_;  // distinct characters of the term
  std::unordered_map<char32_t, uint32_t> symbols_;
  uint32_t d_;
  uint8_t cap_;
  bool too_large_ = false;
  std::vector<Row> rows_;  // row 0 is the dead row
  std::vector<uint8_t> accepts_;
  std::vector<uint32_t> next_;  // rows_.size() x (alphabet_.size() + 1)
  std::unordered_map<std::string, uint32_t> ids_;
};

}  // namespace quendal
