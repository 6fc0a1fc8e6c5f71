// WHERE predicates from field indexes; see match_where_index.h.
#include "query/graph/match_where_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/hash.h"
#include "storage/collections.h"
#include "storage/index/field_index.h"
#include "storage/index/index_key.h"
#include "storage/store_view.h"
#include "query/exec/step_predicate.h"
#include "text_index/like_match.h"

namespace quendal::query {

namespace {

// An index is asked while it holds at most this many ids per node to
// test, plus a floor.
constexpr size_t kIdsPerTestedNode = 32;
// With 10 nodes to test, an index may hold up to 1024 + 32 * 10 = 1344 ids and still be asked.
constexpr size_t kIdsFloor = 1024;

// The hop whose target `var` is, when that hop alone binds the name.
std::optional<size_t> hop_of(const MatchQuery& q, const std::string& var) {
  // A name that the start, the path or an edge also binds has no single hop target behind it, so
  // its predicates stay with the payload test.
  if ((q.start_var && *q.start_var == var) || (q.path_var && *q.path_var == var)) return std::nullopt;
  std::optional<size_t> found;
  for (size_t h = 0; h < q.hops.size(); ++h) {
    const PatternHop& hop = q.hops[h];
    if (hop.edge_var && *hop.edge_var == var) return std::nullopt;
    if (hop.target_var != var) continue;
    // A target name used by two hops is declined, because a served predicate tests the node of one
    // hop only.
    if (found) return std::nullopt;
    found = h;
  }
  return found;
}

IndexBound included(IndexKey key) { return IndexBound{IndexBound::Included{std::move(key)}}; }
IndexBound excluded(IndexKey key) { return IndexBound{IndexBound::Excluded{std::move(key)}}; }

// The bounds of one kind of key: all numbers, or all texts.
IndexBound kind_floor(const IndexKey& key) {
  // Any key that is not a number is taken for a text here, so callers must pass number or text
  // keys only; served_ids makes sure of that before it asks for a range.
  if (std::holds_alternative<IndexKey::Number>(key.kind))
    return included(IndexKey::number(-std::numeric_limits<double>::infinity()));
  return included(IndexKey{IndexKey::Str{}});
}
IndexBound kind_ceiling(const IndexKey& key) {
  if (std::holds_alternative<IndexKey::Number>(key.kind))
    return included(IndexKey::number(std::numeric_limits<double>::infinity()));
  return IndexBound{IndexBound::Unbounded{}};  // texts sort last
}

// Reads the whole index, since a pattern gives no key range to seek. The pattern is tested once
// per key, and all ids under a matching key are taken together. The ids come out in key order, not
// sorted by id.
std::vector<uint64_t> ilike_ids(FieldIndexRef index, const std::string& pattern) {
  std::vector<uint64_t> out;
  for (const IndexEntry& e : field_index_scan(index, false)) {
    const auto* text = std::get_if<IndexKey::Str>(&e.key.kind);
    if (text && like_match_ci(text->value, pattern)) out.insert(out.end(), e.ids.begin(), e.ids.end());
  }
  return out;
}

// Whether the payload of `id` passes `w`, as the matcher's payload test
// decides it.
bool payload_passes(const StoreView& db, uint64_t id, const MatchWhere& w) {
  // A node without a payload, with a payload that is not an object, or without the field fails
  // under every operator, Neq included. The literal is taken unchecked, so the predicate must hold
  // one.
  std::optional<json::Value> payload = node_payload(db, id);
  const json::Value* member = payload && payload->is_object() ? payload->find(w.field) : nullptr;
  return member && compare_values_by_op(w.op, *member, std::get<MatchValue::Lit>(w.value.kind).value);
}

// The ids of a comparison whose literal has a shared number key: the keys
// strictly on the passing side, and those ids of the literal's own key
// whose payloads pass.
std::vector<uint64_t> shared_key_ids(const StoreView& db, FieldIndexRef index, const MatchWhere& w,
                                     const IndexKey& key) {
  std::vector<uint64_t> out;
  // Lte and Gte exclude the literal's key just as Lt and Gt do, because the loop below settles
  // that key's ids one by one. As doubles, 9007199254740995 and 9007199254740996 are the same
  // number, so ids of both lie under one key and the key alone can't tell which of them pass.
  switch (w.op) {
    case CmpOp::Lt: case CmpOp::Lte: out = field_index_range(index, kind_floor(key), excluded(key)); break;
    case CmpOp::Gt: case CmpOp::Gte: out = field_index_range(index, excluded(key), kind_ceiling(key)); break;
    case CmpOp::Eq: case CmpOp::Neq: case CmpOp::ILike: break;
  }
  // For Eq this loop is the whole answer. A key missing from the index adds nothing.
  for (uint64_t id : field_index_lookup(index, key).value_or(std::vector<uint64_t>{}))
    if (payload_passes(db, id, w)) out.push_back(id);
  return out;
}

// The ids of the index that pass `w`; none when the index cannot answer
// it as the payload test would.
std::optional<std::vector<uint64_t>> served_ids(const StoreView& db, FieldIndexRef index, const MatchWhere& w) {
  // An empty list and no list mean different things to the caller: an empty list is an answer,
  // under which every node of the indexed collection fails, while nullopt sends the predicate to
  // the payloads.
  const auto* lit = std::get_if<MatchValue::Lit>(&w.value.kind);
  if (!lit) return std::nullopt;
  const json::Value& v = lit->value;
  const bool ranged = v.is_number() || v.is_string();
  std::optional<IndexKey> key = index_key_of(v);
  if (!key) return std::nullopt;
  // The number test must come first, since as_f64 is dereferenced without a check.
  const bool shared = v.is_number() && number_key_is_shared(*v.as_f64());
  if (shared && w.op != CmpOp::Neq && w.op != CmpOp::ILike) return shared_key_ids(db, index, w, *key);
  switch (w.op) {
    case CmpOp::Eq:
      // Turns away null, arrays and objects, which do have keys to look up but whose key match
      // need not agree with the payload test.
      if (!ranged && !v.is_bool()) return std::nullopt;
      return field_index_lookup(index, *key).value_or(std::vector<uint64_t>{});
    case CmpOp::Neq: return std::nullopt;
    // The range is closed at the far end of the literal's own kind: a field < 30 reads the number
    // keys from minus infinity up to but not including 30, and never reaches text keys.
    case CmpOp::Lt:
      if (!ranged) return std::nullopt;
      return field_index_range(index, kind_floor(*key), excluded(*key));
    case CmpOp::Gt:
      if (!ranged) return std::nullopt;
      return field_index_range(index, excluded(*key), kind_ceiling(*key));
    case CmpOp::Lte:
      if (!ranged) return std::nullopt;
      return field_index_range(index, kind_floor(*key), included(*key));
    case CmpOp::Gte:
      if (!ranged) return std::nullopt;
      return field_index_range(index, included(*key), kind_ceiling(*key));
    case CmpOp::ILike:
      if (!v.is_string()) return std::nullopt;
      return ilike_ids(index, v.as_string());
  }
  return std::nullopt;
}

// The collection whose index serves hop `h`: its label's, else the
// representative node's.
uint64_t collection_hash_for(const StoreView& db, const PatternHop& hop, uint64_t representative) {
  // A result of 0 means that no collection is known, and the constructor then looks for no index.
  if (hop.label) return seahash(*hop.label);
  NodeRef n = representative ? db.resolve_node(representative) : nullptr;
  return n ? db.collection_hash_of(*n).value_or(0) : 0;
}

}  // namespace

IndexedWhere::IndexedWhere(const StoreView& db, const MatchQuery& q,
                           const std::function<uint64_t(size_t)>& representative, size_t nodes_to_test) {
  // The limit is fixed before the loop, so each predicate's index is measured against the same
  // number of nodes.
  const size_t max_ids = kIdsFloor + kIdsPerTestedNode * nodes_to_test;
  for (const MatchWhere& w : q.where_preds) {
    std::optional<size_t> h = hop_of(q, w.var);
    uint64_t hash = h ? collection_hash_for(db, q.hops[*h], representative(*h)) : 0;
    // Each lookup depends on the one before it: without a hop there is no hash, without a hash no
    // collection, and without a collection no index. A predicate that drops out at any stage ends
    // up in rest_.
    uint32_t collection = hash ? db.collections().find(hash) : kNoCollection;
    FieldIndexRef index = collection != kNoCollection ? db.find_field_index(hash, w.field) : FieldIndexRef();
    std::optional<std::vector<uint64_t>> ids;
    // The size is checked before the index is read, so an index that is too large costs no scan.
    if (index && index.id_count() <= max_ids) ids = served_ids(db, index, w);
    if (!ids) {
      rest_.push_back(w);
      continue;
    }
    // The ids arrive in key order, but passes() finds a node by binary search, which needs them
    // sorted by id.
    std::sort(ids->begin(), ids->end());
    served_.push_back(Served{w, *h, collection, std::move(*ids)});
  }
}

IndexedWhere IndexedWhere::for_rows(const StoreView& db, const MatchQuery& q, const std::vector<BindingRow>& rows) {
  // Without predicates there is nothing to serve, so the rows are not searched for
  // representatives.
  if (q.where_preds.empty()) return IndexedWhere(q.where_preds);
  // The lambda holds the rows by reference, which is enough because the constructor only calls it
  // and does not keep it.
  auto representative = [&rows](size_t hop) -> uint64_t {
    for (const BindingRow& row : rows)
      if (hop < row.hop_nodes.size()) return row.hop_nodes[hop];
    return 0;
  };
  return IndexedWhere(db, q, representative, rows.size());
}

bool IndexedWhere::passes(MatchContext& ctx, const Served& s, uint64_t node) const {
  NodeRef n = ctx.db().resolve_node(node);
  // Absence from the ids counts as a failure only for a node of the index's own collection; for
  // any other node it says nothing.
  if (n && n->collection == s.collection) return std::binary_search(s.ids.begin(), s.ids.end(), node);
  // Not covered by the index: the payload test.
  std::shared_ptr<const json::Value> v = ctx.payload(node);
  const json::Value* member = v->is_object() ? v->find(s.pred.field) : nullptr;
  const json::Value& right = std::get<MatchValue::Lit>(s.pred.value.kind).value;
  return member && compare_values_by_op(s.pred.op, *member, right);
}

bool IndexedWhere::node_passes(MatchContext& ctx, size_t hop, uint64_t node) const {
  // A hop with no served predicate passes every node. The predicates in rest() are not looked at
  // here, so the caller still has to test them.
  for (const Served& s : served_)
    if (s.hop == hop && !passes(ctx, s, node)) return false;
  return true;
}

void IndexedWhere::filter(MatchContext& ctx, std::vector<BindingRow>& rows) const {
  if (served_.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool pass = true;
    for (const Served& s : served_) {
      // A row too short to reach the predicate's hop binds no node there and is dropped.
      pass = s.hop < rows[i].hop_nodes.size() && passes(ctx, s, rows[i].hop_nodes[s.hop]);
      if (!pass) break;
    }
    if (pass) {
      // Passing rows move down over dropped ones, which keeps their order. The check avoids moving
      // a row onto itself while nothing has been dropped yet.
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  rows.resize(kept);
}

}  // namespace quendal::query
