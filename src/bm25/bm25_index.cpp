// Build and scoring of the BM25 index. Scoring walks the scoring-layout
// lists of the distinct query terms side by side, in rank (= NodeId)
// order, and sums each document's contributions in term order as it is
// met; the top-k form keeps only a bounded heap.
#include "bm25/bm25_index.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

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
  // Requires: ordinals fit 32 bits.
  assert(docs.size() <= UINT32_MAX);
  for (const Bm25Document& doc : docs) {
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
  std::vector<std::pair<uint64_t, uint32_t>> by_node;
  by_node.reserve(docs.size());
  for (size_t k = 0; k < docs.size(); ++k) by_node.emplace_back(docs[k].node, static_cast<uint32_t>(k));
  std::sort(by_node.begin(), by_node.end());
  index.rank_nodes.reserve(docs.size());
  index.rank_ordinals.reserve(docs.size());
  index.rank_lengths.reserve(docs.size());
  for (const auto& [node, ordinal] : by_node) {
    index.rank_nodes.push_back(node);
    index.rank_ordinals.push_back(ordinal);
    index.rank_lengths.push_back(index.doc_lengths[ordinal]);
  }
  index.rank_live.assign(docs.size(), 1);
  std::vector<std::string_view> order;
  order.reserve(freqs.size());
  for (const auto& entry : freqs) order.push_back(entry.first);
  std::sort(order.begin(), order.end());
  size_t text_bytes = 0;
  for (std::string_view term : order) text_bytes += term.size();
  index.term_text.reserve(text_bytes);
  index.term_starts.reserve(order.size() + 1);
  index.term_entries.reserve(order.size());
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
    Bm25TermEntry entry{offset, static_cast<uint32_t>(blob.size() - offset)};
    entry.scoring_offset = index.scoring_blob.size();
    entry.count = count;
    uint64_t prev_rank = 0;
    for (const auto& [node, tf] : postings) {
      const uint64_t rank = index.rank_of(node);
      leb128_write_u64(index.scoring_blob, rank - prev_rank);
      leb128_write_u64(index.scoring_blob, tf);
      prev_rank = rank;
    }
    index.term_starts.push_back(index.term_text.size());
    index.term_text.append(term);
    index.term_entries.push_back(entry);
  }
  index.term_starts.push_back(index.term_text.size());
  // The blobs grew by doubling; the index keeps them as long as it lives.
  index.postings_blob.shrink_to_fit();
  index.scoring_blob.shrink_to_fit();
  return index;
}

void Bm25Index::remove_document(uint64_t node) {
  const uint64_t r = rank_of(node);
  if (r >= rank_live.size() || !rank_live[r]) return;
  const uint32_t ordinal = rank_ordinals[r];
  uint64_t dl = ordinal < doc_lengths.size() ? doc_lengths[ordinal] : 0;
  total_tokens = total_tokens >= dl ? total_tokens - dl : 0;
  doc_count = doc_count > 0 ? doc_count - 1 : 0;
  rank_live[r] = 0;
}

std::string_view Bm25Index::term_at(size_t k) const {
  return std::string_view(term_text).substr(term_starts[k], term_starts[k + 1] - term_starts[k]);
}

const Bm25TermEntry* Bm25Index::find_term(std::string_view term) const {
  size_t lo = 0, hi = term_entries.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (term_at(mid) < term) lo = mid + 1;
    else hi = mid;
  }
  return lo < term_entries.size() && term_at(lo) == term ? &term_entries[lo] : nullptr;
}

std::optional<uint64_t> Bm25Index::ordinal_of(uint64_t node) const {
  const uint64_t r = rank_of(node);
  if (r >= rank_live.size() || !rank_live[r]) return std::nullopt;
  return rank_ordinals[r];
}

uint64_t Bm25Index::rank_of(uint64_t node) const {
  auto it = std::lower_bound(rank_nodes.begin(), rank_nodes.end(), node);
  return it != rank_nodes.end() && *it == node ? static_cast<uint64_t>(it - rank_nodes.begin()) : UINT64_MAX;
}

namespace {

// A LEB128 value the build wrote; the caller bounds the walk by the list's
// posting count, so no end check is needed here.
inline uint64_t read_varint(const uint8_t*& p) {
  uint64_t v = *p & 0x7Fu;
  if (*p++ < 0x80) return v;
  for (int shift = 7;; shift += 7) {
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

// One query term's list being walked: the current posting's rank and
// frequency, and how many postings are left after it.
struct Cursor {
  const uint8_t* at;
  uint32_t left;
  uint64_t rank;
  double tf;
  double idf;

  // Requires: left > 0.
  void next() {
    --left;
    rank += read_varint(at);
    tf = static_cast<double>(read_varint(at));
  }
};

constexpr uint64_t kDone = UINT64_MAX;

// Calls emit(rank, score) for every live document that holds a query term,
// in rank order. Scores sum the distinct terms' contributions in term
// order, exactly as the formula reads.
template <typename Emit>
void score_ranks(const Bm25Index& index, std::string_view query, Emit&& emit) {
  std::vector<std::string> tokens = bm25_tokenize(query);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  const double n = static_cast<double>(index.doc_count);
  std::vector<Cursor> cursors;
  cursors.reserve(tokens.size());
  const auto* blob = reinterpret_cast<const uint8_t*>(index.scoring_blob.data());
  for (const std::string& t : tokens) {
    const Bm25TermEntry* entry = index.find_term(t);
    if (!entry) continue;
    const double df = static_cast<double>(entry->count);
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    if (!(idf >= 0)) idf = 0;
    Cursor c{blob + entry->scoring_offset, entry->count, 0, 0.0, idf};
    if (c.left == 0) continue;
    c.next();
    cursors.push_back(c);
  }
  if (cursors.empty()) return;
  const double avgdl = index.doc_count != 0 ? static_cast<double>(index.total_tokens) / n : 1.0;
  const uint32_t* lengths = index.rank_lengths.data();
  const uint8_t* live = index.rank_live.data();
  auto contribution = [&](const Cursor& c, uint64_t rank) {
    const double dl = lengths[rank];
    return (c.tf * 2.2 * c.idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + c.tf);
  };
  if (cursors.size() == 1) {
    // Hot loop of a one-term query: one list, front to back.
    Cursor c = cursors[0];
    for (;;) {
      if (live[c.rank]) emit(c.rank, 0.0 + contribution(c, c.rank));
      if (c.left == 0) return;
      c.next();
    }
  }
  // Hot loop: a merge of the lists by rank; a finished list parks at kDone.
  for (;;) {
    uint64_t rank = kDone;
    for (const Cursor& c : cursors) rank = std::min(rank, c.rank);
    if (rank == kDone) return;
    double score = 0.0;
    const bool alive = live[rank] != 0;
    for (Cursor& c : cursors) {
      if (c.rank != rank) continue;
      if (alive) score += contribution(c, rank);
      if (c.left == 0) c.rank = kDone;
      else c.next();
    }
    if (alive) emit(rank, score);
  }
}

// Best first: the higher score, then the smaller NodeId.
bool better(const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
  return a.second != b.second ? a.second > b.second : a.first < b.first;
}

}  // namespace

Bm25Ranked Bm25Index::score_unsorted(std::string_view query) const {
  Bm25Ranked out;
  score_ranks(*this, query, [&](uint64_t rank, double score) { out.emplace_back(rank_nodes[rank], score); });
  return out;
}

void Bm25Index::score_each(std::string_view query, const double* floor,
                           const std::function<void(uint64_t, double)>& each) const {
  score_ranks(*this, query, [&](uint64_t rank, double score) {
    if (!(score < *floor)) each(rank, score);
  });
}

Bm25Ranked Bm25Index::score_query(std::string_view query) const {
  Bm25Ranked ranked = score_unsorted(query);
  std::sort(ranked.begin(), ranked.end(), better);
  return ranked;
}

Bm25Ranked Bm25Index::top_k(std::string_view query, size_t k) const {
  Bm25Ranked heap;
  if (k == 0) return heap;
  heap.reserve(std::min<size_t>(k, rank_nodes.size()) + 1);
  // A max-heap under `better` keeps the worst kept entry on top. Ranks come
  // in ascending NodeId order, so a later document with the same score as
  // the worst kept one never displaces it.
  score_ranks(*this, query, [&](uint64_t rank, double score) {
    if (heap.size() == k) {
      if (!(score > heap.front().second)) return;
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = {rank_nodes[rank], score};
    } else {
      heap.emplace_back(rank_nodes[rank], score);
    }
    std::push_heap(heap.begin(), heap.end(), better);
  });
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

size_t Bm25Index::memory_bytes() const {
  size_t n = postings_blob.capacity() + doc_lengths.capacity() * 4 + rank_ordinals.capacity() * 4 +
             rank_nodes.capacity() * 8 + rank_lengths.capacity() * 4 + rank_live.capacity() +
             scoring_blob.capacity();
  return n + term_text.capacity() + term_starts.capacity() * 8 + term_entries.capacity() * sizeof(Bm25TermEntry);
}

}  // namespace quendal
