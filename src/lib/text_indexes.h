// The text indexes a Database holds: BM25 and trigram (GIN) indexes by
// field name, typo-tolerant search indexes by collection, and the search
// declarations (the field lists each collection's search index is built
// over; a collection may declare several and the last one is the index).
//
// Upkeep is lazy. A write only marks what it changes as stale; the index
// is rebuilt whole before its next reader (a query, bm25_search, a file
// write) asks for it. A reader cannot tell this from a rebuild at every
// write, while a loop of n puts costs one rebuild instead of n. Readers
// hold only a const Database, so the indexes and their stale marks live in
// state a reader may rebuild (the calls of one database run one at a
// time). Two cheap cases are applied in place: a removed node leaves every
// BM25 index in place (its ordinal is forgotten), and a new node is queued
// for the trigram indexes that are not stale, which append its text before
// their next reader.
//
// Every build covers every live node in memory, whatever its collection,
// so an index never misses a node the matcher would accept.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bm25/bm25_index.h"
#include "search/search_index.h"
#include "text_index/gin_index.h"
#include "text_index/gist_index.h"

namespace quendal {

struct TextIndexes {
  std::unordered_map<std::string, Bm25Index> bm25;      // by field name
  std::unordered_map<std::string, GinIndex> gin;        // by field name
  std::map<std::string, SearchIndex> search;            // by collection name
  std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> search_declarations;
  // Trigram signatures by JSON path, kept current node by node.
  std::map<std::string, GistIndex> gist;
  std::set<std::string, std::less<>> stale_bm25;
  std::set<std::string, std::less<>> stale_gin;
  std::set<std::string, std::less<>> stale_search;
  // New nodes not yet appended to the trigram indexes that are not stale.
  std::vector<uint64_t> gin_new_nodes;
  // Whole-index builds so far; lets tests show that a batch rebuilt once.
  uint64_t TEST_builds = 0;

  bool empty() const {
    return bm25.empty() && gin.empty() && search_declarations.empty() && gist.empty();
  }
};

}  // namespace quendal
