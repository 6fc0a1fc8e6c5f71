// The steps a paged handle's overlay answers (see overlay_queries.h).
#include "lib/overlay_queries.h"

#include <span>
#include <variant>

namespace quendal {
namespace {

bool plan_answers(std::span<const query::Step> plan);

struct StepAnswers {
  using Step = query::Step;
  // Sources: node lookups, member lists and the merged id listing.
  bool operator()(const Step::One&) const { return true; }
  bool operator()(const Step::Many&) const { return true; }
  bool operator()(const Step::Collection&) const { return true; }
  bool operator()(const Step::All&) const { return true; }
  // Graph steps walk the merged adjacency lists.
  bool operator()(const Step::Forward&) const { return true; }
  bool operator()(const Step::Backward&) const { return true; }
  bool operator()(const Step::Hops&) const { return true; }
  bool operator()(const Step::HopsTyped&) const { return true; }
  bool operator()(const Step::Leaves&) const { return true; }
  bool operator()(const Step::Roots&) const { return true; }
  // Field filters read payloads and the field indexes.
  bool operator()(const Step::WhereEq&) const { return true; }
  bool operator()(const Step::WhereNeq&) const { return true; }
  bool operator()(const Step::WhereGt&) const { return true; }
  bool operator()(const Step::WhereLt&) const { return true; }
  bool operator()(const Step::WhereGte&) const { return true; }
  bool operator()(const Step::WhereLte&) const { return true; }
  bool operator()(const Step::WhereBetween&) const { return true; }
  bool operator()(const Step::WhereIn&) const { return true; }
  bool operator()(const Step::ArrayContains&) const { return true; }
  bool operator()(const Step::WhereIsNull&) const { return true; }
  bool operator()(const Step::WhereNot& s) const { return std::visit(*this, s.inner->kind); }
  bool operator()(const Step::WhereOr& s) const {
    for (const auto& branch : s.branches)
      if (!plan_answers(branch)) return false;
    return true;
  }
  // LIKE may use the trigram index, built after a load.
  bool operator()(const Step::Like&) const { return false; }
  // Spatial steps read the spatial summaries and the grid.
  bool operator()(const Step::StDWithin&) const { return false; }
  bool operator()(const Step::StContainsPoint&) const { return false; }
  bool operator()(const Step::StWithin&) const { return false; }
  bool operator()(const Step::StContains&) const { return false; }
  bool operator()(const Step::StIntersects&) const { return false; }
  bool operator()(const Step::StDistance&) const { return false; }
  bool operator()(const Step::StLength&) const { return false; }
  bool operator()(const Step::StPerimeter&) const { return false; }
  bool operator()(const Step::StArea&) const { return false; }
  // Vector and text steps read indexes built after a load.
  bool operator()(const Step::VectorNear&) const { return false; }
  bool operator()(const Step::SearchFilter&) const { return false; }
  bool operator()(const Step::Bm25Filter&) const { return false; }
  bool operator()(const Step::ScoreProject&) const { return false; }
  bool operator()(const Step::SortByVector&) const { return false; }
  bool operator()(const Step::SortByExpr&) const { return false; }
  // Set operations run their sub-plans.
  bool operator()(const Step::Intersect& s) const { return plan_answers(s.steps); }
  bool operator()(const Step::Union& s) const { return plan_answers(s.steps); }
  bool operator()(const Step::Subtract& s) const { return plan_answers(s.steps); }
  // Shaping reads payloads only.
  bool operator()(const Step::GroupBy&) const { return true; }
  bool operator()(const Step::Having& s) const { return plan_answers(s.conditions); }
  bool operator()(const Step::Distinct&) const { return true; }
  bool operator()(const Step::Sort&) const { return true; }
  bool operator()(const Step::Skip&) const { return true; }
  bool operator()(const Step::Take&) const { return true; }
  bool operator()(const Step::Select&) const { return true; }
};

bool plan_answers(std::span<const query::Step> plan) {
  for (const query::Step& step : plan)
    if (!std::visit(StepAnswers{}, step.kind)) return false;
  return true;
}

// A MATCH query walks the merged adjacency and reads payloads; its BM25
// and ST_DWITHIN filter calls and its score orders read indexes built
// after a load.
bool match_answers(const query::MatchQuery& q) { return q.filter_fns.empty() && !q.order_score; }

struct QueryAnswers {
  bool operator()(const sql::PipelineQuery& q) const { return plan_answers(q.plan); }
  bool operator()(const query::MatchQuery& q) const { return match_answers(q); }
  bool operator()(const sql::MatchUnionQuery& u) const {
    for (const query::MatchQuery& arm : u.arms)
      if (!match_answers(arm)) return false;
    return true;
  }
  // Shortest paths and several-source queries read slugs of the node map
  // only, for now.
  bool operator()(const query::ShortestPathQuery&) const { return false; }
  bool operator()(const query::MultiSourceQuery&) const { return false; }
};

}  // namespace

bool overlay_answers(const sql::SelectQuery& query) { return std::visit(QueryAnswers{}, query); }

bool overlay_answers(std::span<const query::Step> plan) { return plan_answers(plan); }

}  // namespace quendal
