// Sort and SortByExpr: materialise one row per id, then order the rows by
// the robust stable sort, or select the best few when a `Take` bounds the
// result.
#include "query/exec/sort_steps.h"

#include <algorithm>
#include <optional>
#include <string>

#include "storage/store_view.h"
#include "storage/json_surgery.h"
#include "storage/payload_fields.h"
#include "query/exec/index_paths.h"
#include "query/exec/payload_scan.h"
#include "query/exec/robust_sort.h"
#include "query/exec/score_eval.h"
#include "query/exec/select_item_eval.h"
#include "query/exec/sort_keys.h"
#include "query/exec/step_predicate.h"
#include "query/exec/text_filters.h"
#include "query/exec/vector_steps.h"

namespace quendal::query {
namespace {

// One row: its id and its position in the working list, which breaks ties.
struct Row {
  uint64_t id;
  size_t at;
};

// Keeps the rows that sort first under `less`, at most `limit` of them, in
// sorted order. `less` must be a strict total order over the rows: the
// callers' orders are total preorders, and they break ties by list
// position. A bounded max-heap: one comparison per row in the
// common case where a row does not make it. A limit of 0 keeps nothing and
// never touches the heap.
template <typename Less>
void select_best(std::vector<Row>& rows, size_t limit, Less less) {
  if (limit == 0) {
    rows.clear();
    return;
  }
  std::vector<Row> heap;
  heap.reserve(limit);
  auto sift_down = [&](size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, top = i;
      if (l < heap.size() && less(heap[top], heap[l])) top = l;
      if (r < heap.size() && less(heap[top], heap[r])) top = r;
      if (top == i) return;
      std::swap(heap[i], heap[top]);
      i = top;
    }
  };
  for (const Row& row : rows) {
    if (heap.size() < limit) {
      heap.push_back(row);
      for (size_t i = heap.size() - 1; i > 0;) {
        size_t parent = (i - 1) / 2;
        if (!less(heap[parent], heap[i])) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
      }
    } else if (less(row, heap[0])) {
      heap[0] = row;
      sift_down(0);
    }
  }
  robust_stable_sort(heap, [&](const Row& a, const Row& b) {
    return less(a, b) ? Ordering::Less : less(b, a) ? Ordering::Greater : Ordering::Equal;
  });
  rows = std::move(heap);
}

// The rows in the stable order of `cmp`, a total preorder: the first
// `limit` of them when a limit below the row count is given, else all.
template <typename Cmp>
void order_rows(std::vector<Row>& rows, std::optional<uint64_t> limit, Cmp cmp) {
  if (limit && *limit == 0) {
    rows.clear();
    return;
  }
  if (limit && *limit < rows.size()) {
    select_best(rows, static_cast<size_t>(*limit), [&](const Row& a, const Row& b) {
      Ordering o = cmp(a, b);
      return o == Ordering::Less || (o == Ordering::Equal && a.at < b.at);
    });
    return;
  }
  robust_stable_sort(rows, cmp);
}

std::vector<Row> rows_of(const std::vector<uint64_t>& list) {
  std::vector<Row> rows(list.size());
  for (size_t i = 0; i < list.size(); ++i) rows[i] = Row{list[i], i};
  return rows;
}

void take_ids(Pipeline& p, const std::vector<Row>& rows) {
  p.list.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) p.list[i] = rows[i].id;
}

// Below this many ids each payload is read on its own; from it on they are
// fetched in offset order, a batch at a time.
constexpr size_t kPrefetchThreshold = 64;
constexpr size_t kPrefetchBatch = 4096;

// The key values of every id, row-major: slot i * keys + k. Plain keys are
// taken from the payload bytes by the member reader, computed keys (a JSON
// path, or the CASE or function an alias names) from the parsed payload.
std::vector<std::optional<json::Value>> read_keys(const StoreView& db, const std::vector<uint64_t>& list,
                                                  const Step::Sort& step) {
  size_t nk = step.keys.size();
  std::vector<std::optional<json::Value>> values(list.size() * nk);
  bool all_plain = std::all_of(step.keys.begin(), step.keys.end(),
                               [](const auto& k) { return is_plain_field_name(k.first); });
  if (!all_plain) {
    for (size_t i = 0; i < list.size(); ++i) {
      std::optional<json::Value> payload = node_payload(db, list[i]);
      if (!payload) continue;
      for (size_t k = 0; k < nk; ++k) values[i * nk + k] = eval_projection_item(step.keys[k].first, *payload);
    }
    return values;
  }
  std::vector<std::string_view> names;
  for (const auto& k : step.keys) names.push_back(k.first);
  auto place = [&](size_t i, json::Object members) {
    for (size_t k = 0; k < nk; ++k) {
      auto it = members.find(names[k]);
      if (it != members.end()) values[i * nk + k] = it->second;
    }
  };
  if (list.size() < kPrefetchThreshold) {
    std::string scratch;
    for (size_t i = 0; i < list.size(); ++i) place(i, node_field_values(db, list[i], names, scratch));
    return values;
  }
  // A whole collection is read in one pass without a lookup per id.
  if (std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db, list)) {
    visit_spot_payloads(db, *spots, [&](size_t i, std::string_view bytes, bool distinct) {
      place(i, payload_field_values(db, bytes, names, distinct));
    });
    return values;
  }
  for (size_t start = 0; start < list.size(); start += kPrefetchBatch) {
    size_t end = std::min(list.size(), start + kPrefetchBatch);
    visit_marked_payloads(db, std::span<const uint64_t>(list.data() + start, end - start),
                          [&](size_t i, std::string_view bytes, bool distinct) {
                            place(start + i, payload_field_values(db, bytes, names, distinct));
                          });
  }
  return values;
}

// The best `limit` rows of a sort over plain keys, picked while the
// payloads are read, so that only the rows that may still make the cut are
// kept. The key order with list position breaking ties is a strict total
// order, so the heap keeps exactly the head of the full stable sort.
void select_while_reading(Pipeline& p, const Step::Sort& step, size_t limit) {
  if (limit == 0) {
    p.list.clear();
    return;
  }
  const size_t nk = step.keys.size();
  SortKeyList keys(step.keys);
  std::vector<std::string_view> names;
  for (const auto& k : step.keys) names.push_back(k.first);
  struct Kept {
    size_t at;
    std::vector<std::optional<json::Value>> values;
  };
  auto less = [&](size_t at_a, std::span<const std::optional<json::Value>> a, size_t at_b,
                  std::span<const std::optional<json::Value>> b) {
    Ordering o = compare_by_sort_keys(keys, a, b);
    return o == Ordering::Less || (o == Ordering::Equal && at_a < at_b);
  };
  auto heap_less = [&](const Kept& a, const Kept& b) { return less(a.at, a.values, b.at, b.values); };
  std::vector<Kept> heap;
  heap.reserve(limit);
  std::vector<std::optional<json::Value>> row(nk);
  auto offer = [&](size_t at) {
    if (heap.size() < limit) {
      heap.push_back(Kept{at, row});
      std::push_heap(heap.begin(), heap.end(), heap_less);
    } else if (less(at, row, heap.front().at, heap.front().values)) {
      std::pop_heap(heap.begin(), heap.end(), heap_less);
      heap.back() = Kept{at, row};
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
  };
  std::vector<uint8_t> visited;
  std::vector<std::string_view> extents(nk);
  // A whole collection is one batch, read without a lookup per id.
  std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(p.db, p.list);
  const size_t batch_size = spots ? p.list.size() : kPrefetchBatch;
  for (size_t start = 0; start < p.list.size(); start += batch_size) {
    std::span<const uint64_t> batch(p.list.data() + start, std::min(p.list.size(), start + batch_size) - start);
    visited.assign(batch.size(), 0);
    auto visit = [&](size_t i, std::string_view bytes, bool distinct) {
      // Hot loop of a top-k: the keys are parsed out of the member bytes
      // into the reused row; no object is built per payload.
      bool walked = json_member_extents(bytes, names, extents, distinct);
      for (size_t k = 0; k < nk; ++k) {
        if (!walked || extents[k].empty()) {
          row[k].reset();
          continue;
        }
        if (!row[k]) row[k].emplace();
        if (!json_member_value(extents[k], *row[k])) row[k].reset();
      }
      visited[i] = 1;
      offer(start + i);
    };
    if (spots) visit_spot_payloads(p.db, *spots, visit);
    else visit_marked_payloads(p.db, batch, visit);
    // Ids without a readable payload: every key absent.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (visited[i]) continue;
      std::fill(row.begin(), row.end(), std::nullopt);
      offer(start + i);
    }
  }
  robust_stable_sort(heap, [&](const Kept& a, const Kept& b) {
    return heap_less(a, b) ? Ordering::Less : heap_less(b, a) ? Ordering::Greater : Ordering::Equal;
  });
  std::vector<uint64_t> ids;
  ids.reserve(heap.size());
  for (const Kept& k : heap) ids.push_back(p.list[k.at]);
  p.list = std::move(ids);
}

// The score of each id of the list. Only the payload members the
// expression names (its Field and StDistance leaves) are read, through the
// member reader and in batches; each node is evaluated over an object of
// just those members, which gives what the whole payload would (the
// reader's members are the parsed payload's). An expression without such
// leaves reads no payload at all.
std::vector<double> expr_scores(const StoreView& db, const std::vector<uint64_t>& list, const ScoreExpr& expr,
                                const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors) {
  std::vector<double> scores(list.size());
  std::vector<std::string> members;
  collect_payload_members(expr, members);
  const json::Value none;
  if (members.empty()) {
    for (size_t i = 0; i < list.size(); ++i) scores[i] = eval_score_expr(expr, list[i], none, db, bm25, vectors);
    return scores;
  }
  std::vector<std::string_view> names(members.begin(), members.end());
  std::vector<uint8_t> visited(list.size(), 0);
  auto score = [&](size_t i, std::string_view bytes, bool distinct) {
    const json::Value payload(payload_field_values(db, bytes, names, distinct));
    scores[i] = eval_score_expr(expr, list[i], payload, db, bm25, vectors);
    visited[i] = 1;
  };
  if (std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db, list)) {
    visit_spot_payloads(db, *spots, score);
  } else {
    for (size_t start = 0; start < list.size(); start += kPrefetchBatch) {
      size_t end = std::min(list.size(), start + kPrefetchBatch);
      visit_marked_payloads(db, std::span<const uint64_t>(list.data() + start, end - start),
                            [&](size_t i, std::string_view bytes, bool distinct) { score(start + i, bytes, distinct); });
    }
  }
  // A node without a readable payload is scored over null.
  for (size_t i = 0; i < list.size(); ++i)
    if (!visited[i]) scores[i] = eval_score_expr(expr, list[i], none, db, bm25, vectors);
  return scores;
}

// A score expression that is one vector leaf, its metric, field and query.
struct VectorLeaf {
  VectorMetric metric;
  const std::string* field;
  const std::vector<float>* query;
};

std::optional<VectorLeaf> vector_leaf(const ScoreExpr& expr) {
  const ScoreExpr::Kind& k = expr.kind;
  switch (score_kind_id(expr)) {
    case ScoreKind::VectorCosine: {
      const auto& e = std::get<ScoreExpr::VectorCosine>(k);
      return VectorLeaf{VectorMetric::Cosine, &e.field, &e.query};
    }
    case ScoreKind::VectorL2: {
      const auto& e = std::get<ScoreExpr::VectorL2>(k);
      return VectorLeaf{VectorMetric::L2, &e.field, &e.query};
    }
    case ScoreKind::VectorDot: {
      const auto& e = std::get<ScoreExpr::VectorDot>(k);
      return VectorLeaf{VectorMetric::Dot, &e.field, &e.query};
    }
    case ScoreKind::VectorL1: {
      const auto& e = std::get<ScoreExpr::VectorL1>(k);
      return VectorLeaf{VectorMetric::L1, &e.field, &e.query};
    }
    case ScoreKind::Lit: case ScoreKind::Field: case ScoreKind::Bm25: case ScoreKind::Bm25Norm:
    case ScoreKind::SearchScore: case ScoreKind::StDistance: case ScoreKind::Add: case ScoreKind::Sub:
    case ScoreKind::Mul: case ScoreKind::Div: case ScoreKind::Neg:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void sort_by_keys(Pipeline& p, const Step::Sort& step, size_t pos) {
  if (p.list.size() < 2 || step.keys.empty()) return;
  if (sort_from_index(p, step, pos)) return;
  std::optional<uint64_t> limit = p.limit_after(pos, true);
  bool all_plain = std::all_of(step.keys.begin(), step.keys.end(),
                               [](const auto& k) { return is_plain_field_name(k.first); });
  if (limit && *limit < p.list.size() && all_plain && p.list.size() >= kPrefetchThreshold)
    return select_while_reading(p, step, static_cast<size_t>(*limit));
  size_t nk = step.keys.size();
  std::vector<std::optional<json::Value>> values = read_keys(p.db, p.list, step);
  std::vector<Row> rows = rows_of(p.list);
  SortKeyList keys(step.keys);
  order_rows(rows, limit, [&](const Row& a, const Row& b) {
    std::span<const std::optional<json::Value>> va(values.data() + a.at * nk, nk);
    std::span<const std::optional<json::Value>> vb(values.data() + b.at * nk, nk);
    return compare_by_sort_keys(keys, va, vb);
  });
  take_ids(p, rows);
}

void sort_by_expr(Pipeline& p, const Step::SortByExpr& step, size_t pos) {
  if (p.list.size() < 2) return;
  // BM25 leaves read maps filled with every scored node, vector leaves
  // maps filled once for the step.
  std::vector<double> scores;
  if (std::optional<VectorLeaf> leaf = vector_leaf(step.expr)) {
    // One vector leaf alone under a limit: the exact scan keeps the head.
    std::optional<uint64_t> limit = p.limit_after(pos, true);
    if (limit && *limit < p.list.size()) {
      if (auto head = vector_leaf_first(p.db.vectors(), leaf->metric, *leaf->field, *leaf->query, p.list,
                                        step.ascending, *limit)) {
        p.list = std::move(*head);
        return;
      }
    }
    // Otherwise its values for the listed nodes, without a map over the
    // whole field.
    scores = vector_leaf_scores(p.db.vectors(), leaf->metric, *leaf->field, *leaf->query, p.list);
  } else {
    const ScoreExpr* expr = &step.expr;
    const Bm25ScoreMaps bm25 = bm25_score_maps_of(p.db, std::span<const ScoreExpr* const>(&expr, 1));
    VectorTermSet terms;
    collect_vector_terms(step.expr, terms);
    const VectorScoreMaps vectors = terms.empty() ? VectorScoreMaps() : vector_score_maps(p.db.vectors(), terms);
    scores = expr_scores(p.db, p.list, step.expr, bm25, vectors);
  }
  std::vector<Row> rows = rows_of(p.list);
  bool ascending = step.ascending;
  order_rows(rows, p.limit_after(pos, true), [&](const Row& a, const Row& b) {
    Ordering o = compare_numbers(scores[a.at], scores[b.at]);
    return ascending ? o : reverse(o);
  });
  take_ids(p, rows);
}

}  // namespace quendal::query
