// The BM25 index: postings layout, LEB128, removal, scores against the
// formula, tie order and bm25.bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "bm25/bm25_file.h"
#include "bm25/bm25_index.h"

using namespace quendal;

namespace {

// Checks the BM25 index by recomputing its results in a second way. This function scores one term
// in one document; at average length the bracket is 1, so a single occurrence scores the idf
// itself. The small tests work out idf and lengths by hand, while reference_scores decodes the
// postings, looks up each node's ordinal and sums these contributions for comparison with the
// index's own lists. Scores are compared exactly, so the order of the arithmetic here matters. The
// last tests read the encoded bytes directly.
double contribution(double tf, double idf, double dl, double avgdl) {
  return (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf);
}

TEST(Bm25Score, OneDocument) {
  Bm25Index index = Bm25Index::build("body", {{7, "hello"}});
  Bm25Ranked r = index.score_query("hello");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 7u);
  // One document that holds the term: ln(0.5 / 1.5 + 1) = ln(4 / 3), and the length factor is 1.
  EXPECT_EQ(r[0].second, 0.28768207245178085);
}

TEST(Bm25Score, FormulaWithLengths) {
  Bm25Index index = Bm25Index::build("body", {{1, "hello world"}, {2, "hello"}});
  Bm25Ranked r = index.score_query("world");
  ASSERT_EQ(r.size(), 1u);
  // N = 2 and df = 1, so the ratio is 1.5 / 1.5 and the idf is ln 2.
  double idf = std::log(1.5 / 1.5 + 1);
  // Document 1 has two tokens against an average of 1.5, so the divisor is 1.25 * 1.2 + 1 = 2.5.
  EXPECT_EQ(r[0].second, (2.2 * idf) / ((2 * 0.75 / 1.5 + 0.25) * 1.2 + 1));
  // A repeated query term counts once.
  EXPECT_EQ(index.score_query("world world"), r);
}

TEST(Bm25Score, TiesEmptyQueriesAndRemoval) {
  Bm25Index index = Bm25Index::build("body", {{30, "same text"}, {10, "same text"}, {20, "other"}});
  Bm25Ranked r = index.score_query("same");
  ASSERT_EQ(r.size(), 2u);
  // Equal scores come back by ascending node, although 30 was added first.
  EXPECT_EQ(r[0].first, 10u);
  EXPECT_EQ(r[1].first, 30u);
  EXPECT_TRUE(index.score_query("a to ok").empty());
  EXPECT_TRUE(index.score_query("absent").empty());
  // A term held by every document keeps a positive idf.
  Bm25Index all = Bm25Index::build("b", {{1, "cat"}, {2, "cat"}});
  double n = 2;
  EXPECT_EQ(all.score_query("cat")[0].second,
            contribution(1, std::log((n + 1) / (n + 0.5)), 1, 1));
  // After a removal the document is gone while df still counts it.
  index.remove_document(10);
  // An unknown node is ignored: the counts below reflect one removal, 5 - 2 = 3 tokens.
  index.remove_document(999);
  EXPECT_EQ(index.doc_count, 2u);
  EXPECT_EQ(index.total_tokens, 3u);
  r = index.score_query("same");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 30u);
  EXPECT_EQ(r[0].second, contribution(1, std::log(0.5 / 2.5 + 1), 2, 1.5));
  // With df above N the idf clamps to 0 and the match still comes back.
  index.remove_document(20);
  // N is now 1 and df still 2, so the logarithm would be ln(0.8), which is negative.
  r = index.score_query("same");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].second, 0.0);
}

// The scoring the index's lists replace: each term's postings decoded from
// the blob, NodeIds looked up for their ordinal, sums in a map.
Bm25Ranked reference_scores(const Bm25Index& index, const std::string& query) {
  std::vector<std::string> terms = bm25_tokenize(query);
  // Sorting lets unique drop repeated terms and also fixes the order of the additions, on which
  // the last bits of a floating-point sum depend.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::map<uint64_t, double> sums;
  const double n = static_cast<double>(index.doc_count);
  const double avgdl = index.doc_count != 0 ? static_cast<double>(index.total_tokens) / n : 1.0;
  for (const std::string& t : terms) {
    const Bm25TermEntry* entry = index.find_term(t);
    if (!entry) continue;
    std::vector<Bm25Posting> postings = decode_bm25_postings(index.postings_blob, entry->offset, entry->length);
    // Postings of removed documents are still in the blob, so df counts them; the ordinal lookup
    // below is what leaves them out of the result.
    const double df = static_cast<double>(postings.size());
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    // Written as a negation so that a NaN would become 0 too.
    if (!(idf >= 0)) idf = 0;
    for (const Bm25Posting& p : postings) {
      std::optional<uint64_t> ordinal = index.ordinal_of(p.node);
      if (!ordinal) continue;
      sums[p.node] += contribution(p.tf, idf, index.doc_lengths[*ordinal], avgdl);
    }
  }
  Bm25Ranked out(sums.begin(), sums.end());
  // The map delivers nodes in ascending order, and a stable sort keeps that order among equal
  // scores.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

TEST(Bm25Score, ListsScoreAsTheReferenceAndTopKIsItsPrefix) {
  std::mt19937_64 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::vector<std::string> texts;
  std::vector<Bm25Document> docs;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // Between zero and five words, so some documents are empty.
    for (int w = 0, n = static_cast<int>(rng() % 6); w < n; ++w) text += std::string(words[rng() % 8]) + " ";
    texts.push_back(text);
  }
  // NodeIds far apart and out of order, so ranks and ordinals differ.
  for (int i = 0; i < 400; ++i) docs.push_back({(rng() % 1000) * 1000003 + static_cast<uint64_t>(i), texts[i]});
  // The ids are distinct: the multiplier is far larger than the 400 values of i added to it.
  Bm25Index index = Bm25Index::build("body", docs);
  for (int i = 0; i < 400; i += 7) index.remove_document(docs[i].node);
  for (const char* q : {"alpha", "beta gamma", "delta delta epsilon zeta", "eta theta alpha beta", "nothing"}) {
    Bm25Ranked want = reference_scores(index, q);
    EXPECT_EQ(index.score_query(q), want) << q;
    // No order is promised here, so both sides are sorted by node before they are compared.
    Bm25Ranked unsorted = index.score_unsorted(q);
    std::sort(unsorted.begin(), unsorted.end());
    Bm25Ranked by_node = want;
    std::sort(by_node.begin(), by_node.end());
    EXPECT_EQ(unsorted, by_node) << q;
    // The sizes include 0, which gives an empty list, and 1000, which exceeds the 400 documents
    // and gives the full ranking.
    for (size_t k : {size_t{0}, size_t{1}, size_t{5}, size_t{50}, size_t{1000}})
      EXPECT_EQ(index.top_k(q, k), Bm25Ranked(want.begin(), want.begin() + std::min(k, want.size()))) << q;
  }
}

TEST(Bm25Postings, LayoutAndLeb128) {
  Bm25Index index = Bm25Index::build("t", {{5, "aaa bbb aaa aaa"}, {uint64_t{1} << 63, "bbb"}});
  const Bm25TermEntry& a = *index.find_term("aaa");
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(a.length, 6u);  // count, one-byte id, one-byte frequency
  EXPECT_EQ(decode_bm25_postings(index.postings_blob, a.offset, a.length),
            (std::vector<Bm25Posting>{{5, 3}}));
  const Bm25TermEntry& b = *index.find_term("bbb");
  // The postings of aaa end at byte 6 and those of bbb start at 8, so two bytes between them
  // belong to neither.
  EXPECT_EQ(b.offset, 8u);
  EXPECT_EQ(decode_bm25_postings(index.postings_blob, b.offset, b.length),
            (std::vector<Bm25Posting>{{5, 1}, {uint64_t{1} << 63, 1}}));
  EXPECT_EQ(index.doc_lengths, (std::vector<uint32_t>{4, 1}));
  // Terms are found only whole: not by a prefix, an extension or between.
  for (const char* absent : {"", "aa", "aaaa", "abb", "bbbb", "c"}) EXPECT_EQ(index.find_term(absent), nullptr) << absent;
  // Out of the blob: no postings.
  EXPECT_TRUE(decode_bm25_postings(index.postings_blob, b.offset, 1000).empty());

  std::string top;
  leb128_write_u64(top, ~uint64_t{0});
  // 64 bits at seven to a byte need ten bytes, the last carrying a single bit.
  EXPECT_EQ(top.size(), 10u);
  EXPECT_EQ(leb128_read_u64(top), std::make_pair(~uint64_t{0}, size_t{10}));
  std::string bad = top;
  // Sets the continuation bit in the tenth byte, asking for an eleventh that a 64-bit value cannot
  // have.
  bad[9] = '\x81';
  EXPECT_FALSE(leb128_read_u64(bad));
  // Every one of the nine bytes left says that another follows.
  EXPECT_FALSE(leb128_read_u64(top.substr(0, 9)));
}

TEST(Bm25File, SectionsAndSortedOrdinals) {
  EXPECT_EQ(*bm25_file::encode({}), std::string("QDBM2501\0\0\0\0", 12));
  Bm25Index index = Bm25Index::build("f", {{30, "xyz"}, {10, "abc"}, {20, ""}});
  index.remove_document(20);
  std::string bytes = *bm25_file::encode({&index});
  // Skips the 12-byte header, two bytes, and the one-character field name.
  size_t at = 12 + 2 + 1;
  auto u64 = [&](size_t p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(bytes[p + k]);
    return v;
  };
  // Reads eight bytes and keeps the low four, so four more bytes have to follow the value.
  auto u32 = [&](size_t p) { return static_cast<uint32_t>(u64(p) & 0xFFFFFFFFu); };
  EXPECT_EQ(u64(at), 2u);       // doc_count after the removal
  EXPECT_EQ(u64(at + 8), 2u);   // total_tokens
  EXPECT_EQ(u32(at + 16), 3u);  // D stays
  // 20 bytes of counts, then three lengths of four bytes; the removed document keeps its length
  // slot.
  at += 20 + 12;
  EXPECT_EQ(u32(at), 2u);  // K shrinks
  EXPECT_EQ(u64(at + 4), 10u);
  // Entries are sorted by node but keep the ordinal of insertion: 10 was added second, 30 first.
  EXPECT_EQ(u32(at + 12), 1u);
  EXPECT_EQ(u64(at + 16), 30u);
  EXPECT_EQ(u32(at + 24), 0u);
  EXPECT_EQ(u32(at + 28), 2u);  // T
}

}  // namespace
