// Build and scoring of the BM25 index. Scoring decodes only the lists of
// the distinct query terms and accumulates into one hash map by NodeId.
#include "bm25/bm25_index.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/tokenizer.h"

namespace quendal {

std::vector<std::string> bm25_tokenize(std::string_view text) { return split_search_tokens(text); }

void leb128_write_u64(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::optional<std::pair<uint64_t, size_t>> leb128_read_u64(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 10; ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (i == 9) {
      if (b >= 0x80) return std::nullopt;
      return std::make_pair(v | uint64_t{b & 1u} << 63, size_t{10});
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return std::make_pair(v, i + 1);
  }
  return std::nullopt;
}

std::vector<Bm25Posting> decode_bm25_postings(std::string_view blob, uint64_t offset,
                                              uint32_t length) {
  std::vector<Bm25Posting> out;
  if (length < 4 || offset > blob.size() || length > blob.size() - offset) return out;
  std::string_view list = blob.substr(offset + 4, length - 4);
  uint32_t count = 0;
  for (int k = 3; k >= 0; --k) count = count << 8 | static_cast<uint8_t>(blob[offset + k]);
  out.reserve(std::min<size_t>(count, list.size() / 2));
  uint64_t node = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    auto delta = leb128_read_u64(list.substr(pos));
    if (!delta) break;
    pos += delta->second;
    auto tf = leb128_read_u64(list.substr(pos));
    if (!tf) break;
    pos += tf->second;
    node += delta->first;
    out.push_back({node, static_cast<uint32_t>(tf->first)});
  }
  return out;
}

Bm25Index Bm25Index::build(std::string field_name, const std::vector<Bm25Document>& docs) {
  Bm25Index index;
  index.field_name = std::move(field_name);
  // Per term, its (node, frequency) pairs in document order: a repeat
  // within one document is always the list's last pair.
  std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> freqs;
  index.doc_ordinals.reserve(docs.size());
  for (const Bm25Document& doc : docs) {
    index.doc_ordinals[doc.node] = index.doc_lengths.size();
    std::vector<std::string> terms = bm25_tokenize(doc.text);
    index.doc_lengths.push_back(static_cast<uint32_t>(terms.size()));
    index.total_tokens += terms.size();
    for (std::string& t : terms) {
      auto& list = freqs[std::move(t)];
      if (!list.empty() && list.back().first == doc.node) {
        ++list.back().second;
      } else {
        list.emplace_back(doc.node, 1);
      }
    }
  }
  index.doc_count = docs.size();
  std::vector<std::string_view> order;
  order.reserve(freqs.size());
  for (const auto& entry : freqs) order.push_back(entry.first);
  std::sort(order.begin(), order.end());
  for (std::string_view term : order) {
    auto& postings = freqs.find(std::string(term))->second;
    std::sort(postings.begin(), postings.end());
    std::string& blob = index.postings_blob;
    blob.resize((blob.size() + 7) / 8 * 8, '\0');
    uint64_t offset = blob.size();
    uint32_t count = static_cast<uint32_t>(postings.size());
    for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>(count >> (8 * k)));
    uint64_t prev = 0;
    for (const auto& [node, tf] : postings) {
      leb128_write_u64(blob, node - prev);
      leb128_write_u64(blob, tf);
      prev = node;
    }
    index.term_entries[std::string(term)] =
        Bm25TermEntry{offset, static_cast<uint32_t>(blob.size() - offset)};
  }
  return index;
}

void Bm25Index::remove_document(uint64_t node) {
  auto it = doc_ordinals.find(node);
  if (it == doc_ordinals.end()) return;
  uint64_t dl = it->second < doc_lengths.size() ? doc_lengths[it->second] : 0;
  total_tokens = total_tokens >= dl ? total_tokens - dl : 0;
  doc_count = doc_count > 0 ? doc_count - 1 : 0;
  doc_ordinals.erase(it);
}

Bm25Ranked Bm25Index::score_query(std::string_view query) const {
  std::vector<std::string> tokens = bm25_tokenize(query);
  // Distinct terms, each with its idf and decoded postings.
  std::map<std::string, std::pair<double, std::vector<Bm25Posting>>> table;
  double n = static_cast<double>(doc_count);
  for (std::string& t : tokens) {
    if (table.count(t) != 0) continue;
    auto entry = term_entries.find(t);
    if (entry == term_entries.end()) continue;
    std::vector<Bm25Posting> postings =
        decode_bm25_postings(postings_blob, entry->second.offset, entry->second.length);
    double df = static_cast<double>(postings.size());
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    if (!(idf >= 0)) idf = 0;
    table.emplace(std::move(t), std::make_pair(idf, std::move(postings)));
  }
  if (table.empty()) return {};
  double avgdl = doc_count != 0 ? static_cast<double>(total_tokens) / n : 1.0;
  std::unordered_map<uint64_t, double> scores;
  for (const auto& [term, entry] : table) {
    double idf = entry.first;
    for (const Bm25Posting& p : entry.second) {
      auto ordinal = doc_ordinals.find(p.node);
      if (ordinal == doc_ordinals.end()) continue;
      double dl = ordinal->second < doc_lengths.size() ? doc_lengths[ordinal->second] : 0.0;
      double tf = p.tf;
      scores[p.node] += (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf);
    }
  }
  Bm25Ranked ranked(scores.begin(), scores.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return ranked;
}

size_t Bm25Index::memory_bytes() const {
  size_t n = postings_blob.capacity() + doc_lengths.capacity() * 4 + doc_ordinals.size() * 32;
  for (const auto& [term, entry] : term_entries) n += term.capacity() + 48;
  return n;
}

}  // namespace quendal
