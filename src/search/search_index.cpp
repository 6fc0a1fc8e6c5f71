// The build accumulates, per key, the ascending list of ordinals holding it
// (records are numbered in order, so appending keeps each list sorted and a
// repeat is always the last entry), then sorts the keys bytewise and writes
// each map and its postings blob in one pass.
#include "search/search_index.h"

#include <algorithm>

#include "search/term_map.h"
#include "text_index/ordinal_set.h"
#include "text_index/tokenizer.h"

namespace quendal {
namespace {

constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kTokensPerBucket = 8;

using Accumulator = std::unordered_map<std::string, std::vector<uint32_t>>;

void note(Accumulator& acc, std::string key, uint32_t ordinal) {
  std::vector<uint32_t>& list = acc[std::move(key)];
  if (list.empty() || list.back() != ordinal) list.push_back(ordinal);
}

TermPostingsMap write_map(Accumulator& acc) {
  std::vector<std::pair<std::string_view, const std::vector<uint32_t>*>> entries;
  entries.reserve(acc.size());
  for (const auto& [key, list] : acc) entries.emplace_back(key, &list);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  TermPostingsMap out;
  term_map::Writer writer;
  std::string bitmap;
  for (const auto& [key, list] : entries) {
    uint64_t offset = out.postings.size();
    bitmap.clear();
    OrdinalSet::of_sorted(*list).serialize_to(bitmap);
    uint32_t length = static_cast<uint32_t>(bitmap.size());
    for (int k = 0; k < 4; ++k) out.postings.push_back(static_cast<char>(length >> (8 * k)));
    out.postings.append(bitmap);
    // Keys are unique and sorted, so the writer cannot refuse them.
    (void)writer.insert(key, offset);
  }
  out.map = writer.finish();
  return out;
}

}  // namespace

size_t SearchIndex::memory_bytes() const {
  size_t n = ids.size() * 8 + token_counts.size() * 2 + ordinals.size() * 24;
  for (const TermPostingsMap* m : {&terms, &term_fields, &term_positions})
    n += m->map.size() + m->postings.size();
  return n;
}

std::string search_key_term_field(std::string_view term, uint8_t field_byte) {
  std::string key(term);
  key.push_back('\0');
  key.push_back(static_cast<char>(field_byte));
  return key;
}

std::string search_key_term_position(std::string_view term, uint16_t bucket) {
  std::string key(term);
  key.push_back('\0');
  key.push_back(static_cast<char>(bucket >> 8));
  key.push_back(static_cast<char>(bucket & 0xFF));
  return key;
}

std::string search_key_term_prefix(std::string_view term) {
  std::string key(term);
  key.push_back('\0');
  return key;
}

SearchIndex build_search_index(std::vector<std::string> fields,
                               const std::vector<SearchRecordTexts>& records) {
  SearchIndex index;
  size_t m = fields.size();
  index.fields = std::move(fields);
  Accumulator terms, term_fields, term_positions;
  for (const SearchRecordTexts& record : records) {
    uint32_t ordinal = static_cast<uint32_t>(index.ids.size());
    index.ids.push_back(record.id);
    index.ordinals[record.id] = ordinal;
    uint64_t k = 0;
    for (size_t f = 0; f < m; ++f) {
      std::string_view text = f < record.texts.size() ? record.texts[f] : std::string_view();
      std::vector<std::string> tokens = split_search_tokens(text);
      index.token_counts.push_back(
          static_cast<uint16_t>(std::min<size_t>(tokens.size(), kMaxCount)));
      for (const std::string& token : tokens) {
        uint16_t bucket = static_cast<uint16_t>(std::min<uint64_t>(k / kTokensPerBucket, kMaxCount));
        note(term_fields, search_key_term_field(token, static_cast<uint8_t>(f)), ordinal);
        note(term_positions, search_key_term_position(token, bucket), ordinal);
        note(terms, token, ordinal);
        ++k;
      }
    }
  }
  index.record_count = static_cast<uint32_t>(index.ids.size());
  index.terms = write_map(terms);
  index.term_fields = write_map(term_fields);
  index.term_positions = write_map(term_positions);
  return index;
}

}  // namespace quendal
