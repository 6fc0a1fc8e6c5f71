// Rows are interned by their consumed count and band; every row whose
// entries all exceed d is the one dead row, which ends the construction's
// walk, so a finite term always gives a finite automaton.
#include "search/levenshtein.h"

#include <algorithm>
#include <string>

#include "common/utf8.h"

namespace quendal {
namespace {

// Builds a transition table of edit-distance rows in the constructor, then walks it one byte at a
// time. From the start row, build expands each discovered row by every symbol through next_row and
// intern, which also records whether a row accepts. Afterwards step gathers a character's bytes in
// the state word and consults next_ only when the character is complete. Walks keep their progress
// in that word alone and change no member. If the table grew too large, start returns the dead
// state, so such a walk matches nothing.
constexpr uint64_t kDeadState = 0;  // row 0, no pending bytes
constexpr unsigned kPendingShift = 21;
constexpr unsigned kRowShift = 24;
constexpr uint64_t kCodeMask = (uint64_t{1} << kPendingShift) - 1;
constexpr uint32_t kDeadRow = 0;

}  // namespace

// The distance is clamped to 250 so that the cap, d + 1, still fits the one-byte band entries.
LevenshteinAutomaton::LevenshteinAutomaton(std::string_view term, uint32_t distance)
    : d_(std::min<uint32_t>(distance, 250)), cap_(static_cast<uint8_t>(d_ + 1)) {
  for (size_t i = 0; i < term.size();) {
    Utf8Char c = decode_utf8(term, i);
    // Invalid bytes in the term become U+FFFD, so they match that character in a key, not the raw
    // bytes.
    char32_t code = c.valid ? c.code : 0xFFFD;
    term_.push_back(code);
    // Symbols are numbered by first appearance: "anna" gives a = 0 and n = 1, leaving 2 for every
    // other character.
    if (symbols_.emplace(code, static_cast<uint32_t>(alphabet_.size())).second)
      alphabet_.push_back(code);
    i += c.length;
  }
  build();
}

// Positions outside the band read as the cap, which lets next_row look past either edge without a
// special case.
uint8_t LevenshteinAutomaton::entry(const Row& row, int64_t i) const {
  int64_t lo = static_cast<int64_t>(row.consumed) - d_;
  if (i < lo || i > static_cast<int64_t>(row.consumed) + d_) return cap_;
  return row.band[i - lo];
}

uint32_t LevenshteinAutomaton::intern(Row row) {
  if (std::all_of(row.band.begin(), row.band.end(), [&](uint8_t v) { return v > d_; }))
    return kDeadRow;
  // The consumed count belongs in the key because band positions are relative to it; equal bands
  // at different counts describe different term positions.
  std::string key(reinterpret_cast<const char*>(&row.consumed), sizeof row.consumed);
  key.append(reinterpret_cast<const char*>(row.band.data()), row.band.size());
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  // Row 0 is dead, so this admits kMaxStates live rows beside it. Hitting the limit sets the flag
  // that stops both loops in build.
  if (rows_.size() > kMaxStates) {
    too_large_ = true;
    return kDeadRow;
  }
  uint32_t id = static_cast<uint32_t>(rows_.size());
  // The last table entry, at the full term length, is the distance between the term and the
  // characters read. It has to be read before the row is moved away.
  accepts_.push_back(entry(row, static_cast<int64_t>(term_.size())) <= d_);
  rows_.push_back(std::move(row));
  ids_.emplace(std::move(key), id);
  return id;
}

// Symbol alphabet_.size() stands for every character the term lacks.
LevenshteinAutomaton::Row LevenshteinAutomaton::next_row(const Row& row, uint32_t symbol) const {
  int64_t m = static_cast<int64_t>(term_.size());
  // 0x110000 lies just past the last code point, so it equals no term character.
  char32_t c = symbol < alphabet_.size() ? alphabet_[symbol] : char32_t{0x110000};
  // With term "ab" and d = 1, the start band is [2,0,1]. Reading 'a' gives [1,0,1] for i = 0..2,
  // and the final 1 means "a" is one edit from "ab".
  Row next{row.consumed + 1, std::vector<uint8_t>(2 * d_ + 1, cap_)};
  int64_t lo = static_cast<int64_t>(next.consumed) - d_;
  int left = cap_;  // next[i - 1]
  for (int64_t k = 0; k < static_cast<int64_t>(next.band.size()); ++k) {
    int64_t i = lo + k;
    if (i < 0 || i > m) {
      left = cap_;
      continue;
    }
    int v = entry(row, i) + 1;
    // Takes the cheapest of an extra key character, a missing term character, and a match or
    // substitution. Column 0 has only the first choice.
    if (i > 0) v = std::min({v, left + 1, entry(row, i - 1) + (term_[i - 1] == c ? 0 : 1)});
    v = std::min<int>(v, cap_);
    next.band[k] = static_cast<uint8_t>(v);
    left = v;
  }
  return next;
}

void LevenshteinAutomaton::build() {
  size_t symbols = alphabet_.size() + 1;
  // Pushed directly because intern returns id 0 for dead rows without storing them.
  rows_.push_back(Row{0, std::vector<uint8_t>(2 * d_ + 1, cap_)});  // the dead row
  accepts_.push_back(0);
  Row start{0, std::vector<uint8_t>(2 * d_ + 1, cap_)};
  int64_t m = static_cast<int64_t>(term_.size());
  // Before any input, reaching term position i costs i missing characters.
  for (int64_t i = 0; i <= std::min<int64_t>(d_, m); ++i) start.band[i + d_] = static_cast<uint8_t>(i);
  // Becomes id 1, which start relies on; its entry 0 is within any distance, so it is never dead.
  intern(std::move(start));
  // Rows get ids in discovery order, so walking ids is a breadth-first walk.
  for (size_t id = 1; id < rows_.size() && !too_large_; ++id) {
    next_.resize(rows_.size() * symbols, kDeadRow);
    for (uint32_t s = 0; s < symbols && !too_large_; ++s) {
      // next_row finishes with its reference into rows_ before intern can grow that vector.
      uint32_t to = intern(next_row(rows_[id], s));
      next_[id * symbols + s] = to;
    }
  }
  next_.resize(rows_.size() * symbols, kDeadRow);
}

uint32_t LevenshteinAutomaton::symbol_of(char32_t c) const {
  auto it = symbols_.find(c);
  return it == symbols_.end() ? static_cast<uint32_t>(alphabet_.size()) : it->second;
}

uint64_t LevenshteinAutomaton::start() { return too_large_ ? kDeadState : uint64_t{1} << kRowShift; }

uint64_t LevenshteinAutomaton::step(uint64_t state, uint8_t byte) {
  uint32_t row = static_cast<uint32_t>(state >> kRowShift);
  if (row == kDeadRow) return kDeadState;
  uint64_t pending = (state >> kPendingShift) & 7;
  uint64_t code = state & kCodeMask;
  if (pending == 0 && byte >= 0x80) {
    int need = byte >= 0xF0 && byte <= 0xF4   ? 3
               : byte >= 0xE0 && byte <= 0xEF ? 2
               : byte >= 0xC2 && byte <= 0xDF ? 1
                                              : 0;
    if (need == 0) return kDeadState;
    uint64_t bits = byte & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    // The lead byte only stores its payload bits; the row stays put until the character ends. For
    // C3 A9, the bits 3 become 3 << 6 | 0x29 = 0xE9.
    return uint64_t{row} << kRowShift | uint64_t(need) << kPendingShift | bits;
  }
  char32_t c = byte;
  if (pending != 0) {
    if ((byte & 0xC0) != 0x80) return kDeadState;
    code = code << 6 | (byte & 0x3F);
    if (--pending != 0) return uint64_t{row} << kRowShift | pending << kPendingShift | code;
    c = static_cast<char32_t>(code);
    // Surrogates and values past U+10FFFF can only be recognized once all the bits are joined.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kDeadState;
  }
  uint32_t next = next_[size_t{row} * (alphabet_.size() + 1) + symbol_of(c)];
  return uint64_t{next} << kRowShift;
}

bool LevenshteinAutomaton::is_match(uint64_t state) {
  // A key that stops inside a character does not match, even if its row accepts.
  if (((state >> kPendingShift) & 7) != 0) return false;
  return accepts_[state >> kRowShift] != 0;
}

bool LevenshteinAutomaton::can_match(uint64_t state) { return (state >> kRowShift) != kDeadRow; }

}  // namespace quendal
