// Trigrams, the GIN build and the LIKE candidate lookup. The lookup touches
// only posting sets: one per distinct pattern trigram, stopping at the
// first empty intersection.
#include "text_index/gin_index.h"

#include <unordered_set>

#include "common/utf8.h"
#include "common/unicode.h"

namespace quendal {
namespace {

// The byte spans of the characters of `text`.
std::vector<std::string_view> characters(std::string_view text) {
  // The spans point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    out.push_back(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

// Requires: at + 2 is below chars.size(). The three characters are joined by copying because the
// padding spaces do not lie next to the text in memory.
std::string window(const std::vector<std::string_view>& chars, size_t at) {
  std::string t(chars[at]);
  t.append(chars[at + 1]);
  t.append(chars[at + 2]);
  return t;
}

bool has_sigma(std::string_view trigram) {
  return trigram.find("\xcf\x83") != std::string_view::npos ||
         trigram.find("\xcf\x82") != std::string_view::npos;
}

bool like_trim_char(char c) { return c == '%' || c == '_'; }

}  // namespace

std::vector<std::string> trigrams(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::vector<std::string_view> chars = characters(lower);
  if (chars.size() < 3) return {};
  // Padding follows the length check, so the spaces cannot lift a text of two characters over the
  // limit. "abc" becomes five characters and gives " ab", "abc" and "bc ".
  chars.insert(chars.begin(), " ");
  chars.push_back(" ");
  std::vector<std::string> out;
  out.reserve(chars.size() - 2);
  for (size_t i = 0; i + 2 < chars.size(); ++i) out.push_back(window(chars, i));
  return out;
}

// The cast keeps bytes above 0x7F from being sign-extended, which would make the key depend on
// whether char is signed. The product wraps modulo 2^32. Keys are stored in gin.bin and compared
// with those of patterns, so a changed hash would no longer find the stored postings.
uint32_t trigram_key(std::string_view trigram) {
  uint32_t h = 2166136261u;
  for (char c : trigram) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

std::vector<uint32_t> trigram_keys(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  // Character starts, with the padding spaces as characters of their own.
  std::string padded;
  padded.reserve(lower.size() + 2);
  padded.push_back(' ');
  padded.append(lower);
  padded.push_back(' ');
  std::vector<uint32_t> starts;
  starts.reserve(padded.size() + 1);
  for (size_t i = 0; i < padded.size();) {
    starts.push_back(static_cast<uint32_t>(i));
    i += decode_utf8(padded, i).length;
  }
  // The end of the text closes the list, so the last window has an end to read: with five
  // characters, the window at 2 ends at starts[5].
  starts.push_back(static_cast<uint32_t>(padded.size()));
  size_t chars = starts.size() - 1;
  std::vector<uint32_t> keys;
  if (chars < 5) return keys;  // fewer than three characters between the spaces
  keys.reserve(chars - 2);
  for (size_t i = 0; i + 3 <= chars; ++i)
    keys.push_back(trigram_key(std::string_view(padded).substr(starts[i], starts[i + 3] - starts[i])));
  return keys;
}

std::vector<std::string> like_pattern_trigrams(std::string_view pattern) {
  // Stripping outer "_" can only drop trigrams, which widens the candidates but loses no match. A
  // "_" further in stays and is looked up as itself, as the matcher compares it.
  pattern = unicode::trim(pattern);
  while (!pattern.empty() && like_trim_char(pattern.front())) pattern.remove_prefix(1);
  while (!pattern.empty() && like_trim_char(pattern.back())) pattern.remove_suffix(1);
  std::vector<std::string> out;
  // "%foo%barn%" is trimmed to "foo%barn" and yields "foo", "bar" and "arn"; no window spans a
  // "%", since any text may stand there.
  while (true) {
    size_t cut = pattern.find('%');
    std::string_view piece = pattern.substr(0, cut);
    // This counts bytes and is just a quick skip. The loop below counts characters: "éé" has four
    // bytes and passes, yet yields no window.
    if (piece.size() >= 3) {
      std::string lower = unicode::to_lower(piece);
      std::vector<std::string_view> chars = characters(lower);
      for (size_t i = 0; i + 2 < chars.size(); ++i) {
        std::string t = window(chars, i);
        if (!has_sigma(t)) out.push_back(std::move(t));
      }
    }
    if (cut == std::string_view::npos) break;
    pattern.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::string> dedupe_strings(std::vector<std::string> list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  // The set takes its own copy of a new string, which leaves the original free to be moved out;
  // first occurrences keep their order.
  for (std::string& s : list)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

GinIndex GinIndex::build(const std::vector<std::pair<uint64_t, std::string_view>>& items,
                         std::string field_name) {
  GinIndex index;
  index.field_name = std::move(field_name);
  std::unordered_map<uint64_t, uint32_t> ordinals;
  for (const auto& [node, text] : items) {
    std::vector<uint32_t> keys = trigram_keys(text);
    if (keys.empty()) continue;
    // A node listed twice keeps its first ordinal, and the keys of both texts go under it. Items
    // (7, "abc"), (9, "ab"), (7, "xyz") leave ids as {7}, with all keys pointing at ordinal 0.
    auto [it, fresh] = ordinals.emplace(node, static_cast<uint32_t>(index.ids.size()));
    if (fresh) index.ids.push_back(node);
    for (uint32_t key : keys) index.postings[key].add(it->second);
  }
  return index;
}

// Nothing here looks for the node among ids: adding one twice would give it two ordinals, and a
// lookup could then return it twice.
void GinIndex::add(uint64_t node, std::string_view text) {
  std::vector<uint32_t> keys = trigram_keys(text);
  if (keys.empty()) return;
  uint32_t ordinal = static_cast<uint32_t>(ids.size());
  ids.push_back(node);
  for (uint32_t key : keys) postings[key].add(ordinal);
}

std::optional<std::vector<uint64_t>> GinIndex::like_candidates(std::string_view pattern,
                                                               std::optional<size_t> cap) const {
  std::vector<std::string> grams = dedupe_strings(like_pattern_trigrams(pattern));
  if (grams.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  std::optional<OrdinalSet> set;
  for (const std::string& g : grams) {
    auto it = postings.find(trigram_key(g));
    // No indexed value produced this trigram, so nothing can match. The empty list says so, unlike
    // nullopt, which says the index cannot tell.
    if (it == postings.end()) return out;
    if (set) {
      set->intersect(it->second);
    } else {
      // The first posting set is copied, because the intersections that follow change it in place
      // and must not touch the index.
      set = it->second;
    }
    if (set->empty()) return out;
  }
  for (uint32_t ordinal : set->values()) {
    if (cap && out.size() >= *cap) break;
    // decode_one does not compare ordinals with the number of ids, so one past the end is skipped
    // here.
    if (ordinal < ids.size()) out.push_back(ids[ordinal]);
  }
  return out;
}

// An estimate: capacities rather than sizes, and a flat 32 bytes per key on top of its set.
size_t GinIndex::memory_bytes() const {
  size_t n = ids.capacity() * 8 + field_name.capacity();
  for (const auto& [key, set] : postings) n += 32 + set.memory_bytes();
  return n;
}

}  // namespace quendal
