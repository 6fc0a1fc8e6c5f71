// The BM25 index of one field name: per term, a postings list of (NodeId,
// term frequency) in ascending NodeId order, delta- and LEB128-coded in one
// blob, each list aligned to 8 bytes and led by its u32 posting count; the
// token count of each document by ordinal; the ordinal of each NodeId.
// Built whole from (NodeId, text) documents; only a removal is applied in
// place, and it only forgets the document's ordinal and counts: its
// postings stay (and still count in document frequencies) and scoring
// skips them. Ranking is Okapi BM25 with k1 = 1.2 and b = 0.75.
//
// Queries do not read the postings blob (which is what bm25.bin stores):
// the build also lays every list out for scoring. Documents are ranked by
// ascending NodeId, and each term's postings are (rank delta, frequency)
// LEB128 pairs in `scoring_blob`, so a query walks its few lists front to
// back, merging them by rank, with the document's length and liveness in
// arrays by rank: no hash lookup and no allocation per posting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quendal {

struct Bm25TermEntry {
  uint64_t offset;  // into postings_blob, a multiple of 8
  uint32_t length;  // bytes, count included
  // The same postings in the scoring layout: `count` pairs from
  // `scoring_offset` in scoring_blob.
  uint64_t scoring_offset = 0;
  uint32_t count = 0;
};

struct Bm25Posting {
  uint64_t node;
  uint32_t tf;
  bool operator==(const Bm25Posting&) const = default;
};

struct Bm25Document {
  uint64_t node;
  std::string_view text;
};

using Bm25Ranked = std::vector<std::pair<uint64_t, double>>;

struct Bm25Index {
  std::string field_name;
  uint64_t doc_count = 0;
  uint64_t total_tokens = 0;
  // The terms in byte order: term k is term_text from term_starts[k] to
  // term_starts[k + 1], its entry term_entries[k]. One text and two arrays
  // instead of a node per term: an index of a field whose values are
  // nearly all distinct has about as many terms as documents.
  std::string term_text;
  std::vector<uint64_t> term_starts;
  std::vector<Bm25TermEntry> term_entries;
  std::string postings_blob;
  std::vector<uint32_t> doc_lengths;
  // The scoring layout (above): NodeId, token count and liveness by rank,
  // and the ordinal (build position) of each rank, which with rank_of
  // stands for a map from NodeId to ordinal at a tenth of its size.
  std::vector<uint64_t> rank_nodes;
  std::vector<uint32_t> rank_lengths;
  std::vector<uint8_t> rank_live;
  std::vector<uint32_t> rank_ordinals;
  std::string scoring_blob;

  // Requires: each NodeId at most once, fewer than 2^32 documents.
  static Bm25Index build(std::string field_name, const std::vector<Bm25Document>& docs);
  void remove_document(uint64_t node);
  // The entry of a term; null when the index has no such term.
  const Bm25TermEntry* find_term(std::string_view term) const;
  std::string_view term_at(size_t k) const;
  // The ordinal of a document not removed; none for any other NodeId.
  std::optional<uint64_t> ordinal_of(uint64_t node) const;
  // Every document holding a query term, best first; equal scores by
  // ascending NodeId.
  Bm25Ranked score_query(std::string_view query) const;
  // The same documents and scores in ascending NodeId order.
  Bm25Ranked score_unsorted(std::string_view query) const;
  // Calls each(rank, score) for the documents of score_query, in rank
  // (ascending NodeId) order, but for those scoring below *floor (read
  // afresh for each document, so `each` may raise it as its selection
  // fills); rank_nodes[rank] is the document's NodeId, looked up only by a
  // caller that keeps it. A NaN score is never below the floor.
  void score_each(std::string_view query, const double* floor,
                  const std::function<void(uint64_t, double)>& each) const;
  // The first `k` of score_query, found with a bounded heap.
  Bm25Ranked top_k(std::string_view query, size_t k) const;
  size_t memory_bytes() const;
  // The rank of a NodeId built into the index; UINT64_MAX for another.
  uint64_t rank_of(uint64_t node) const;
};

constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

std::vector<std::string> bm25_tokenize(std::string_view text);

// (value, bytes read); nullopt when the input ends inside the varint or a
// tenth byte carries the continuation bit or more than bit 63.
std::optional<std::pair<uint64_t, size_t>> leb128_read_u64(std::string_view bytes);
void leb128_write_u64(std::string& out, uint64_t v);

// The postings at [offset, offset + length); empty when out of the blob.
// A list that ends inside a varint stops there.
std::vector<Bm25Posting> decode_bm25_postings(std::string_view blob, uint64_t offset,
                                              uint32_t length);

}  // namespace quendal
