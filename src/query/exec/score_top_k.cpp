// The BM25 top-k shortcut of a collection source.
#include "query/exec/score_top_k.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

// The best k members among the documents offered, `beats` saying which of
// two scores sorts first. A bounded heap holds the best k members' scores;
// a document is looked up only when it could enter it, and the members
// that entered are kept aside, so that the ones tied at the cut can be
// ordered by member rank as the stable sort orders them.
template <typename Beats>
class BestMembers {
 public:
  BestMembers(const Pipeline& p, uint64_t collection_hash, size_t k, Beats beats)
      : p_(p), collection_hash_(collection_hash), k_(k), beats_(beats) {
    heap_.reserve(std::min<size_t>(k, 4096) + 1);
  }

  // The k-th best score once k members are held.
  std::optional<double> floor() const {
    if (heap_.size() < k_) return std::nullopt;
    return heap_.front();
  }

  // Whether a document of this score could enter the selection.
  bool wants(double score) const { return heap_.size() < k_ || !beats_(heap_.front(), score); }

  void offer(double score, uint64_t id) {
    if (!wants(score)) return;
    if (!node_in_collection(p_.db, id, collection_hash_)) return;
    entered_.push_back({score, id});
    heap_.push_back(score);
    std::push_heap(heap_.begin(), heap_.end(), beats_);
    if (heap_.size() > k_) {
      std::pop_heap(heap_.begin(), heap_.end(), beats_);
      heap_.pop_back();
    }
  }

  // The first k ids in the sort's order; none when fewer than k members
  // were offered.
  std::optional<std::vector<uint64_t>> ids() {
    if (heap_.size() < k_) return std::nullopt;
    const double kth = heap_.front();
    std::erase_if(entered_, [&](const Scored& s) { return beats_(kth, s.score); });
    std::vector<uint64_t> members(entered_.size());
    for (size_t i = 0; i < entered_.size(); ++i) members[i] = entered_[i].id;
    std::vector<uint64_t> ranks = p_.db.member_ranks(members);
    std::vector<size_t> order(entered_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (entered_[a].score != entered_[b].score) return beats_(entered_[a].score, entered_[b].score);
      return ranks[a] < ranks[b];
    });
    std::vector<uint64_t> out;
    out.reserve(k_);
    for (size_t i = 0; i < k_; ++i) out.push_back(entered_[order[i]].id);
    return out;
  }

 private:
  const Pipeline& p_;
  uint64_t collection_hash_;
  size_t k_;
  Beats beats_;
  std::vector<double> heap_;  // the k-th best on top
  std::vector<Scored> entered_;
};

template <typename Beats>
bool answer(Pipeline& p, BestMembers<Beats>& best, size_t sort_pos) {
  std::optional<std::vector<uint64_t>> ids = best.ids();
  if (!ids) return false;  // the unscored members would be needed
  p.list = std::move(*ids);
  p.consume(sort_pos);
  return true;
}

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
  const size_t k = static_cast<size_t>(std::min<uint64_t>(plan->k, SIZE_MAX / 2));
  const bool ascending = plan->sort->ascending;

  // `ORDER BY BM25(f, q) DESC`: the scores stream from the index straight
  // into the selection; members the index did not score (score 0) come
  // after every document it scored above 0.
  const auto* leaf = std::get_if<ScoreExpr::Bm25>(&expr.kind);
  if (leaf != nullptr && !ascending) {
    if (const Bm25Index* index = p.db.bm25_index(leaf->field)) {
      BestMembers best(p, collection_hash, k, std::greater<>());
      bool nan = false;
      // Once k members are held, a document must reach the k-th score.
      double floor = 0.0;
      index->score_each(leaf->query, &floor, [&](uint64_t rank, double score) {
        if (score > 0.0) {
          if (best.wants(score)) best.offer(score, index->rank_nodes[rank]);
          floor = best.floor().value_or(0.0);
        } else {
          nan = nan || std::isnan(score);
        }
      });
      return !nan && answer(p, best, plan->sort_pos);
    }
  }

  // Any other expression of BM25 scores: the value of each scored
  // document; `rest` is the value of every document no index scored, and
  // only the documents whose value sorts before it are candidates.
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
  auto beats = [ascending](double a, double b) { return ascending ? a < b : a > b; };
  BestMembers best(p, collection_hash, k, beats);
  for (const Scored& s : scored)
    if (beats(s.score, rest)) best.offer(s.score, s.id);
  return answer(p, best, plan->sort_pos);
}

}  // namespace quendal::query
