// The build gathers, per term, the records, fields and position buckets
// that hold it (one hash lookup per token), then walks the terms in byte
// order and writes the three maps and their postings blobs in one pass.
#include "search/search_index.h"

#include <algorithm>

#include "search/term_map.h"
#include "common/ordinal_set.h"
#include "common/tokenizer.h"

namespace quendal {
namespace {

constexpr uint32_t kMaxCount = 65535;
constexpr uint32_t kTokensPerBucket = 8;

// What the build gathers per term: the records holding it, and the
// (field byte, record) and (bucket, record) pairs of its occurrences.
// Records are numbered in order, so each list is ordered by record.
struct TermAccumulator {
  std::vector<uint32_t> records;
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  std::vector<std::pair<uint32_t, uint32_t>> buckets;
};

// Writes one map and its postings from keys given in ascending order.
class MapBuilder {
 public:
  void add(std::string_view key, const std::vector<uint32_t>& sorted) {
    uint64_t offset = out_.postings.size();
    bitmap_.clear();
    OrdinalSet::of_sorted(sorted).serialize_to(bitmap_);
    uint32_t length = static_cast<uint32_t>(bitmap_.size());
    for (int k = 0; k < 4; ++k) out_.postings.push_back(static_cast<char>(length >> (8 * k)));
    out_.postings.append(bitmap_);
    // Keys are unique and ascending, so the writer cannot refuse them.
    (void)writer_.insert(key, offset);
  }
  TermPostingsMap finish() {
    out_.map = writer_.finish();
    return std::move(out_);
  }

 private:
  TermPostingsMap out_;
  term_map::Writer writer_;
  std::string bitmap_;
};

void push_unique(std::vector<uint32_t>& list, uint32_t ordinal) {
  if (list.empty() || list.back() != ordinal) list.push_back(ordinal);
}

// Adds the composite keys of one term, `encode` giving the suffix bytes of
// a group value, in ascending group order.
template <typename Encode>
void add_groups(MapBuilder& builder, std::string_view term,
                std::vector<std::pair<uint32_t, uint32_t>>& pairs, Encode encode) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint32_t> ordinals;
  for (size_t i = 0; i < pairs.size();) {
    uint32_t group = pairs[i].first;
    ordinals.clear();
    for (; i < pairs.size() && pairs[i].first == group; ++i) push_unique(ordinals, pairs[i].second);
    builder.add(encode(term, group), ordinals);
  }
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
  std::unordered_map<std::string, TermAccumulator> acc;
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
      for (std::string& token : tokens) {
        uint32_t bucket = static_cast<uint32_t>(std::min<uint64_t>(k / kTokensPerBucket, kMaxCount));
        TermAccumulator& a = acc[std::move(token)];
        push_unique(a.records, ordinal);
        a.fields.emplace_back(static_cast<uint32_t>(f & 0xFF), ordinal);
        a.buckets.emplace_back(bucket, ordinal);
        ++k;
      }
    }
  }
  index.record_count = static_cast<uint32_t>(index.ids.size());
  // Terms never hold 0x00, so a term's composite keys sort right after the
  // term and before the next term: walking sorted terms writes each map in
  // ascending key order.
  std::vector<std::pair<std::string_view, TermAccumulator*>> order;
  order.reserve(acc.size());
  for (auto& [term, a] : acc) order.emplace_back(term, &a);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  MapBuilder terms, term_fields, term_positions;
  for (auto& [term, a] : order) {
    terms.add(term, a->records);
    add_groups(term_fields, term, a->fields, [](std::string_view t, uint32_t f) {
      return search_key_term_field(t, static_cast<uint8_t>(f));
    });
    add_groups(term_positions, term, a->buckets, [](std::string_view t, uint32_t b) {
      return search_key_term_position(t, static_cast<uint16_t>(b));
    });
  }
  index.terms = terms.finish();
  index.term_fields = term_fields.finish();
  index.term_positions = term_positions.finish();
  return index;
}

}  // namespace quendal
