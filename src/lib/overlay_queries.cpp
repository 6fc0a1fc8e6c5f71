// What the steps of a query need of a paged handle's overlay (see
// overlay_queries.h): one rule per step kind.
#include "lib/overlay_queries.h"

#include <algorithm>
#include <span>
#include <variant>

#include "schema/schema_map.h"

namespace quendal {
namespace {

void add_plan(std::span<const query::Step> plan, OverlayNeeds& needs);

// The indexes a score expression reads.
struct ScoreNeeds {
  using E = query::ScoreExpr;
  OverlayNeeds& needs;
  void operator()(const E::Lit&) const {}
  void operator()(const E::Field&) const {}
  void operator()(const E::Bm25&) const { needs.text = true; }
  void operator()(const E::Bm25Norm&) const { needs.text = true; }
  void operator()(const E::SearchScore&) const { needs.text = true; }
  void operator()(const E::VectorCosine&) const { needs.vectors = true; }
  void operator()(const E::VectorL2&) const { needs.vectors = true; }
  void operator()(const E::VectorDot&) const { needs.vectors = true; }
  void operator()(const E::VectorL1&) const { needs.vectors = true; }
  // An ascending distance order may take the grid's nearest points.
  void operator()(const E::StDistance&) const { needs.spatial = true; }
  void operator()(const E::Add& e) const { both(*e.left, *e.right); }
  void operator()(const E::Sub& e) const { both(*e.left, *e.right); }
  void operator()(const E::Mul& e) const { both(*e.left, *e.right); }
  void operator()(const E::Div& e) const { both(*e.left, *e.right); }
  void operator()(const E::Neg& e) const { std::visit(*this, e.operand->kind); }
  void both(const E& a, const E& b) const {
    std::visit(*this, a.kind);
    std::visit(*this, b.kind);
  }
};

void add_score(const query::ScoreExpr& expr, OverlayNeeds& needs) { std::visit(ScoreNeeds{needs}, expr.kind); }

struct StepNeeds {
  using Step = query::Step;
  OverlayNeeds& needs;

  void text() const { needs.text = true; }
  void vectors() const { needs.vectors = true; }
  void spatial() const { needs.spatial = true; }

  // Sources: node lookups, member lists and the merged id listing.
  void operator()(const Step::One&) const {}
  void operator()(const Step::Many&) const {}
  void operator()(const Step::Collection&) const {}
  void operator()(const Step::All&) const {}
  // Graph steps walk the merged adjacency lists.
  void operator()(const Step::Forward&) const {}
  void operator()(const Step::Backward&) const {}
  void operator()(const Step::Hops&) const {}
  void operator()(const Step::HopsTyped&) const {}
  void operator()(const Step::Leaves&) const {}
  void operator()(const Step::Roots&) const {}
  // Field filters read payloads and the field indexes.
  void operator()(const Step::WhereEq&) const {}
  void operator()(const Step::WhereNeq&) const {}
  void operator()(const Step::WhereGt&) const {}
  void operator()(const Step::WhereLt&) const {}
  void operator()(const Step::WhereGte&) const {}
  void operator()(const Step::WhereLte&) const {}
  void operator()(const Step::WhereBetween&) const {}
  void operator()(const Step::WhereIn&) const {}
  void operator()(const Step::ArrayContains&) const {}
  void operator()(const Step::WhereIsNull&) const {}
  void operator()(const Step::WhereNot& s) const { std::visit(*this, s.inner->kind); }
  void operator()(const Step::WhereOr& s) const {
    for (const auto& branch : s.branches) add_plan(branch, needs);
  }
  // LIKE reads payloads; a trigram index narrows them once the text
  // indexes are up, built or read over the merged view (needs_text).
  void operator()(const Step::Like& s) const { needs.like_fields.push_back(s.field); }
  // Spatial steps take their candidates from the grid; the measures test
  // payloads.
  void operator()(const Step::StDWithin&) const { spatial(); }
  void operator()(const Step::StContainsPoint&) const { spatial(); }
  void operator()(const Step::StWithin&) const { spatial(); }
  void operator()(const Step::StContains&) const { spatial(); }
  void operator()(const Step::StIntersects&) const { spatial(); }
  void operator()(const Step::StDistance&) const { spatial(); }
  void operator()(const Step::StLength&) const {}
  void operator()(const Step::StPerimeter&) const {}
  void operator()(const Step::StArea&) const {}
  // Vector and text steps read their indexes.
  void operator()(const Step::VectorNear&) const { vectors(); }
  void operator()(const Step::SearchFilter&) const { text(); }
  void operator()(const Step::Bm25Filter&) const { text(); }
  void operator()(const Step::ScoreProject& s) const {
    for (const auto& [expr, alias] : s.items) add_score(expr, needs);
  }
  void operator()(const Step::SortByVector&) const { vectors(); }
  void operator()(const Step::SortByExpr& s) const { add_score(s.expr, needs); }
  // Set operations run their sub-plans.
  void operator()(const Step::Intersect& s) const { add_plan(s.steps, needs); }
  void operator()(const Step::Union& s) const { add_plan(s.steps, needs); }
  void operator()(const Step::Subtract& s) const { add_plan(s.steps, needs); }
  // Shaping reads payloads only.
  void operator()(const Step::GroupBy&) const {}
  void operator()(const Step::Having& s) const { add_plan(s.conditions, needs); }
  void operator()(const Step::Distinct&) const {}
  void operator()(const Step::Sort&) const {}
  void operator()(const Step::Skip&) const {}
  void operator()(const Step::Take&) const {}
  void operator()(const Step::Select&) const {}
};

void add_plan(std::span<const query::Step> plan, OverlayNeeds& needs) {
  for (const query::Step& step : plan) std::visit(StepNeeds{needs}, step.kind);
}

// A MATCH query walks the merged adjacency and reads payloads; its BM25
// filter calls read the text indexes, its ST_DWITHIN calls the spatial
// summaries of both layers, and a score order what its expression reads.
void add_match(const query::MatchQuery& q, OverlayNeeds& needs) {
  for (const query::MatchFilterFn& f : q.filter_fns)
    if (std::holds_alternative<query::MatchFilterFn::Bm25>(f.kind)) needs.text = true;
  if (q.order_score) add_score(*q.order_score, needs);
}

struct SourceNeeds {
  OverlayNeeds& needs;
  void operator()(const query::FromSource::Match& m) const { add_match(m.query, needs); }
  void operator()(const query::FromSource::Shortest&) const {}
  void operator()(const query::FromSource::Collection&) const {}
};

struct QueryNeeds {
  OverlayNeeds& needs;
  void operator()(const sql::PipelineQuery& q) const { add_plan(q.plan, needs); }
  void operator()(const query::MatchQuery& q) const { add_match(q, needs); }
  void operator()(const sql::MatchUnionQuery& u) const {
    for (const query::MatchQuery& arm : u.arms) add_match(arm, needs);
  }
  // Shortest paths walk the merged adjacency from two node lookups.
  void operator()(const query::ShortestPathQuery&) const {}
  void operator()(const query::MultiSourceQuery& q) const {
    for (const query::FromSource& source : q.sources) std::visit(SourceNeeds{needs}, source.kind);
  }
};

}  // namespace

OverlayNeeds overlay_needs(const sql::SelectQuery& query) {
  OverlayNeeds needs;
  std::visit(QueryNeeds{needs}, query);
  return needs;
}

OverlayNeeds overlay_needs(std::span<const query::Step> plan) {
  OverlayNeeds needs;
  add_plan(plan, needs);
  return needs;
}

bool needs_text(const OverlayNeeds& needs, const schema::SchemaMap& schemas) {
  if (needs.text) return true;
  for (const auto& [name, table] : schemas)
    for (const std::string& field : schema::hint_list(table.indexes, schema::HintList::Fulltext))
      if (std::find(needs.like_fields.begin(), needs.like_fields.end(), field) != needs.like_fields.end()) return true;
  return false;
}

bool overlay_answers(std::span<const query::Step> plan) {
  OverlayNeeds needs = overlay_needs(plan);
  return !needs.text && !needs.vectors && !needs.spatial;
}

}  // namespace quendal
