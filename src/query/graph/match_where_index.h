// WHERE predicates of the MATCH matcher answered from field indexes: a
// predicate on a hop target's member becomes the set of ids an ordered
// index files under the keys that pass it, so that a bound node is tested
// by one probe instead of a payload read.
//
// An answer must be the one the payload test gives (row_matches_conds:
// the bound object holds the member and compare_values_by_op holds). The
// index agrees with it only here, so only these are served:
// - Eq with a number, text or boolean literal (the Null key mixes members
//   holding null with members that lack the field);
// - ILike with a text literal, over the Str keys;
// - Lt, Lte, Gt and Gte with a number literal, clamped to Number keys, or
//   with a text literal, clamped to Str keys (a payload range compares
//   only numbers with numbers and texts with texts).
// Neq, null literals, booleans in ranges, arrays and objects go to the
// payloads. Where the literal's key is a shared number key (one that also
// holds other integers past 2^53, number_key_is_shared), the ids under
// that key are each tested on their payloads when the index is read. An index covers the members of one collection: a bound node of
// another collection (an unlabelled variable reaches any node) is tested
// on its payload instead.
//
// An index is asked only when its answer is likely cheaper than the
// payload reads it saves: when it holds not many more ids than there are
// bound nodes to test.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "query/graph/match_expand.h"
#include "query/plan/match_query.h"

namespace quendal::query {

class IndexedWhere {
 public:
  // Serves nothing: every predicate is left to the payloads.
  explicit IndexedWhere(std::vector<MatchWhere> preds) : rest_(std::move(preds)) {}
  // Serves what it can of q's predicates. `representative(h)` is a node
  // bound at hop h (0 when none): an unlabelled hop's index is its
  // collection's. `nodes_to_test` is about how many bound nodes the
  // predicates will test.
  IndexedWhere(const StoreView& db, const MatchQuery& q, const std::function<uint64_t(size_t)>& representative,
               size_t nodes_to_test);

  // The same over binding rows: a hop's representative is the node the
  // first row long enough binds there.
  static IndexedWhere for_rows(const StoreView& db, const MatchQuery& q, const std::vector<BindingRow>& rows);

  // The predicates left to the payloads, in their order.
  const std::vector<MatchWhere>& rest() const { return rest_; }
  bool serves_any() const { return !served_.empty(); }

  // Whether `node`, bound at hop `hop`, passes every served predicate on
  // that hop.
  bool node_passes(MatchContext& ctx, size_t hop, uint64_t node) const;
  // Keeps the rows that pass every served predicate, in order.
  void filter(MatchContext& ctx, std::vector<BindingRow>& rows) const;

 private:
  struct Served {
    MatchWhere pred;
    size_t hop = 0;
    uint32_t collection = 0;    // the index's collection (its table index)
    std::vector<uint64_t> ids;  // sorted
  };
  bool passes(MatchContext& ctx, const Served& s, uint64_t node) const;

  std::vector<Served> served_;
  std::vector<MatchWhere> rest_;
};

}  // namespace quendal::query
