// The BM25 top-k shortcut of a collection source.
#include "query/exec/score_top_k.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "bm25/bm25_index.h"
#include "query/exec/score_eval.h"
#include "query/exec/step_predicate.h"
#include "query/exec/text_filters.h"
#include "storage/store_view.h"

namespace quendal::query {
namespace {

struct TopKPlan {
  const Step::SortByExpr* sort = nullptr;
  size_t sort_pos = 0;
  uint64_t k = 0;
};

// After the source only `ScoreProject`, `Select`, one `SortByExpr`, and
// `Skip` and `Take` after the sort; k is the count of ids of the sorted
// list that can reach the result (Pipeline::limit_after).
std::optional<TopKPlan> top_k_plan(const Pipeline& p, size_t pos) {
  TopKPlan plan;
  for (size_t i = pos + 1; i < p.steps.size(); ++i) {
    const Step& s = p.steps[i];
    if (const auto* sort = std::get_if<Step::SortByExpr>(&s.kind)) {
      if (plan.sort != nullptr) return std::nullopt;
      plan.sort = sort, plan.sort_pos = i;
    } else if (std::holds_alternative<Step::Take>(s.kind) || std::holds_alternative<Step::Skip>(s.kind)) {
      if (plan.sort == nullptr) return std::nullopt;
    } else if (!std::holds_alternative<Step::ScoreProject>(s.kind) && !std::holds_alternative<Step::Select>(s.kind)) {
      return std::nullopt;
    }
  }
  if (plan.sort == nullptr) return std::nullopt;
  std::optional<uint64_t> k = p.limit_after(plan.sort_pos, true);
  if (!k || *k == 0) return std::nullopt;
  plan.k = *k;
  return plan;
}

struct Scored {
  double score;
  uint64_t id;
};

}  // namespace

bool bm25_top_k(Pipeline& p, size_t pos, uint64_t collection_hash) {
  if (p.grouped) return false;
  std::optional<TopKPlan> plan = top_k_plan(p, pos);
  if (!plan || !reads_only_bm25(plan->sort->expr)) return false;
  const ScoreExpr& expr = plan->sort->expr;
  Bm25TermSet terms;
  collect_bm25_terms(expr, terms);
  bool indexed = false;
  for (const Bm25TermKey& t : terms) indexed = indexed || p.db.bm25_index(t.field) != nullptr;
  if (!indexed) return false;

  // The scored documents with the expression's value; `rest` is the value
  // of every document no index scored.
  std::vector<Scored> scored;
  const Bm25ScoreMaps none;
  const double rest = eval_score_expr(expr, 0, json::Value(), p.db, none, VectorScoreMaps());
  if (terms.size() == 1) {
    const Bm25TermKey& t = *terms.begin();
    for (const auto& [id, s] : p.db.bm25_index(t.field)->score_unsorted(t.query))
      scored.push_back({eval_bm25_score_expr(expr, s, p.db), id});
  } else {
    const Bm25ScoreMaps maps = bm25_score_maps(p.db, terms);
    std::vector<uint64_t> ids;
    for (const auto& [term, map] : maps)
      for (const auto& entry : map) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint64_t id : ids) scored.push_back({eval_score_expr(expr, id, json::Value(), p.db, maps, VectorScoreMaps()), id});
  }
  if (std::isnan(rest)) return false;
  for (const Scored& s : scored)
    if (std::isnan(s.score)) return false;

  const bool ascending = plan->sort->ascending;
  auto beats = [&](double a, double b) { return ascending ? a < b : a > b; };
  std::erase_if(scored, [&](const Scored& s) { return !beats(s.score, rest); });
  const size_t k = static_cast<size_t>(std::min<uint64_t>(plan->k, scored.size()));
  if (k < plan->k) return false;  // the unscored members would be needed

  // The k-th best score among the members: a bounded heap whose top is the
  // worst kept; only a candidate that can enter it is looked up.
  std::vector<double> heap;
  heap.reserve(k + 1);
  auto worse_first = [&](double a, double b) { return beats(a, b); };
  for (const Scored& s : scored) {
    if (heap.size() == k && !beats(s.score, heap.front()) && s.score != heap.front()) continue;
    if (!node_in_collection(p.db, s.id, collection_hash)) continue;
    heap.push_back(s.score);
    std::push_heap(heap.begin(), heap.end(), worse_first);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), worse_first);
      heap.pop_back();
    }
  }
  if (heap.size() < k) return false;
  const double kth = heap.front();
  // Every member at least as good as the k-th, ties among them in member
  // order, as the stable sort of the members leaves them.
  std::vector<Scored> best;
  for (const Scored& s : scored)
    if ((beats(s.score, kth) || s.score == kth) && node_in_collection(p.db, s.id, collection_hash)) best.push_back(s);
  std::vector<uint64_t> ids(best.size());
  for (size_t i = 0; i < best.size(); ++i) ids[i] = best[i].id;
  std::vector<uint64_t> ranks = p.db.member_ranks(ids);
  std::vector<size_t> order(best.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (best[a].score != best[b].score) return beats(best[a].score, best[b].score);
    return ranks[a] < ranks[b];
  });
  p.list.clear();
  for (size_t i = 0; i < k; ++i) p.list.push_back(best[order[i]].id);
  p.consume(plan->sort_pos);
  return true;
}

}  // namespace quendal::query
