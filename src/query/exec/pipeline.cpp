// The pipeline driver: the per-run state, the dispatch over the step
// kinds, the sources and the slicing steps. The other arms live with their
// group: graph_steps, field_filters, like_filter, sort_steps, set_ops, and
// the index shortcuts in index_paths.
#include "query/exec/pipeline.h"

#include <algorithm>

#include "storage/store_view.h"
#include "query/exec/field_filters.h"
#include "query/exec/graph_steps.h"
#include "query/exec/index_paths.h"
#include "query/exec/like_filter.h"
#include "query/plan/plan_check.h"
#include "query/plan/select_item_text.h"
#include "query/exec/set_ops.h"
#include "query/exec/sort_steps.h"
#include "query/exec/spatial_steps.h"
#include "query/exec/text_filters.h"
#include "query/exec/vector_steps.h"

namespace quendal::query {
namespace {

// Runs a plan over one Pipeline value that its steps share. run_checked_steps first settles
// whether the plan is grouped, then asks covered_top_k for a complete answer, and otherwise hands
// each position to run_step, whose visitor changes the working list and keeps members_only in line
// with it. A step may mark later positions as consumed or set stop, so the loop tests the first
// before a step and the second after it. limit_after looks ahead in the plan to tell a step how
// much of its output can matter.
bool is_aggregate_item(std::string_view item) {
  return has_prefix(strip_aliases(item), kAggregatePrefix);
}

void run_step(Pipeline& p, const Step& step, size_t pos) {
  struct Visitor {
    Pipeline& p;
    size_t pos;

    // Sources.
    void operator()(const Step::One& s) const {
      p.list.clear();
      // An id that resolves to no node leaves the list empty; that is an empty result, not an
      // error.
      if (p.db.resolve_node(s.id) != nullptr) p.list.push_back(s.id);
      p.members_only = false;
    }
    void operator()(const Step::Many& s) const {
      p.list.clear();
      // Ids keep the order given and a repeated id stays repeated, which is one more reason
      // members_only is cleared below: it promises each member at most once.
      for (uint64_t id : s.ids)
        if (p.db.resolve_node(id) != nullptr) p.list.push_back(id);
      p.members_only = false;
    }
    void operator()(const Step::Collection& s) const {
      p.scope = s.collection_hash;
      p.members_only = true;
      // True means the index path has already filled the list, so the member list is not loaded.
      // The later steps it answered are marked consumed and the driver passes over them.
      if (collection_from_index(p, pos, s.collection_hash)) return;
      std::optional<std::vector<uint64_t>> members = p.db.collection_members(s.collection_hash);
      // Without a member list the working list is emptied, so ids left by an earlier step cannot
      // pass for members of this collection.
      if (members) p.list = std::move(*members);
      else p.list.clear();
    }
    void operator()(const Step::All&) const {
      p.list = p.db.all_node_ids();
      p.members_only = false;
    }
    // Graph steps.
    void operator()(const Step::Forward& s) const { hop(s.type_hash, false); }
    void operator()(const Step::Backward& s) const { hop(s.type_hash, true); }
    void operator()(const Step::Hops& s) const {
      expand_hops(p.db, s.depth, p.list);
      p.members_only = false;
    }
    void operator()(const Step::HopsTyped& s) const {
      expand_hops_typed(p.db, s, p.list);
      p.members_only = false;
    }
    // Unlike the hops, these two only remove ids, so members_only keeps its value and the index
    // paths stay open to later steps.
    void operator()(const Step::Leaves&) const { keep_without_edges(p.db, false, p.list); }
    void operator()(const Step::Roots&) const { keep_without_edges(p.db, true, p.list); }
    // Field filters.
    void operator()(const Step::WhereEq&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereNeq&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereGt&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereLt&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereGte&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereLte&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereBetween&) const { filter_by_value(p, pos); }
    void operator()(const Step::WhereIn&) const { filter_by_value(p, pos); }
    void operator()(const Step::ArrayContains&) const { filter_by_value(p, pos); }
    void operator()(const Step::Like& s) const { filter_by_like(p, s, pos); }
    // Spatial filters and measures (spatial_steps.h).
    void operator()(const Step::StDWithin&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StContainsPoint&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StWithin&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StContains&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StIntersects&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StDistance&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StLength&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StPerimeter&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::StArea&) const { run_spatial_step(p, p.steps[pos]); }
    void operator()(const Step::VectorNear& s) const {
      auto store = p.db.vectors().find(s.field);
      auto graph = p.db.hnsw_graphs().find(s.field);
      VectorField field{store == p.db.vectors().end() ? nullptr : &store->second,
                        graph == p.db.hnsw_graphs().end() ? nullptr : &graph->second, p.db.hnsw_metric(s.field),
                        p.db.ef_search()};
      // The second argument separates a list that no step has set yet from one that earlier steps
      // narrowed to nothing; both are empty, but only the first lets the search act as a source.
      vector_near(p.list, !p.list_set, field, s);
      if (!p.list_set) p.members_only = false;
    }
    // The empty arms are needed: std::visit compiles only when the visitor accepts every step
    // kind.
    void operator()(const Step::ScoreProject&) const {}
    // Text filters.
    void operator()(const Step::SearchFilter& s) const { filter_by_search(p, s); }
    void operator()(const Step::Bm25Filter& s) const { filter_by_bm25(p, s); }
    void operator()(const Step::WhereIsNull&) const { filter_by_predicate(p, pos); }
    void operator()(const Step::WhereNot&) const { filter_by_predicate(p, pos); }
    void operator()(const Step::WhereOr&) const { filter_by_predicate(p, pos); }
    // Set operations.
    void operator()(const Step::Intersect& s) const { intersect_with(p, s.steps, false); }
    void operator()(const Step::Union& s) const {
      union_with(p, s.steps);
      p.members_only = false;
    }
    // Shares its code with Intersect; the flag turns the test round, so ids the sub-plan selects
    // are dropped instead of kept.
    void operator()(const Step::Subtract& s) const { intersect_with(p, s.steps, true); }
    // Read by the query runner.
    void operator()(const Step::GroupBy&) const {}
    void operator()(const Step::Having&) const {}
    void operator()(const Step::Distinct&) const {}
    // Ordering and slicing.
    void operator()(const Step::Sort& s) const { sort_by_keys(p, s, pos); }
    void operator()(const Step::SortByVector& s) const {
      auto store = p.db.vectors().find(s.field);
      // Skips are counted into the limit because they run after this sort: with Skip 20 and Take
      // 10 the first 30 ids must be in their right order, not just 10.
      sort_by_vector(p.list, store == p.db.vectors().end() ? nullptr : &store->second, s,
                     p.limit_after(pos, true));
    }
    void operator()(const Step::SortByExpr& s) const { sort_by_expr(p, s, pos); }
    void operator()(const Step::Skip& s) const {
      if (p.grouped) return;
      // Testing the count against the size first keeps the iterator arithmetic in range and the
      // cast from overflowing. Of 5 ids, Skip 2 leaves the last 3, and Skip 5 or more leaves none.
      if (s.count >= p.list.size()) p.list.clear();
      else p.list.erase(p.list.begin(), p.list.begin() + static_cast<ptrdiff_t>(s.count));
    }
    void operator()(const Step::Take& s) const {
      if (p.grouped) return;
      // The list is only ever shortened here; without the test, Take 10 on 3 ids would make resize
      // append seven zero ids.
      if (s.count < p.list.size()) p.list.resize(static_cast<size_t>(s.count));
    }
    void operator()(const Step::Select&) const {}

    // An edge may lead into another collection, so the result can no longer be treated as members
    // of the scope.
    void hop(uint64_t type_hash, bool reverse) const {
      follow_edges(p.db, type_hash, reverse, p.list);
      p.members_only = false;
    }
  };
  std::visit(Visitor{p, pos}, step.kind);
}

}  // namespace

// Walks forward from the step after `pos` until a Take settles the limit or a step that could
// change which ids matter rules it out.
std::optional<uint64_t> Pipeline::limit_after(size_t pos, bool through_skips) const {
  if (grouped) return std::nullopt;
  uint64_t skipped = 0;
  for (size_t i = pos + 1; i < steps.size(); ++i) {
    // A consumed step will not run, so it cannot drop or reorder ids and does not stand in the way
    // of the limit.
    if (is_consumed(i)) continue;
    const Step& s = steps[i];
    if (std::holds_alternative<Step::Having>(s.kind) || std::holds_alternative<Step::Distinct>(s.kind) ||
        std::holds_alternative<Step::Select>(s.kind))
      continue;
    // Skip 20, Skip 5, Take 10 gives 35 with through_skips. The sum saturates, since a wrapped sum
    // would become a small limit and lose rows.
    if (const auto* t = std::get_if<Step::Take>(&s.kind)) return saturating_add(t->count, skipped);
    if (const auto* k = std::get_if<Step::Skip>(&s.kind); k && through_skips) {
      skipped = saturating_add(skipped, k->count);
      continue;
    }
    // Also reached by a Skip when through_skips is false. A filter, for one, may drop some of the
    // leading ids, and ids beyond the limit would then have to take their place.
    return std::nullopt;
  }
  return std::nullopt;
}

// Looks at the plan's own steps and does not descend into the sub-plans of set operations; each of
// those gets its own answer when it is run.
bool plan_is_grouped(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (std::holds_alternative<Step::Distinct>(s.kind) || std::holds_alternative<Step::GroupBy>(s.kind))
      return true;
    if (const auto* sel = std::get_if<Step::Select>(&s.kind))
      if (std::any_of(sel->items.begin(), sel->items.end(), [](const std::string& i) { return is_aggregate_item(i); }))
        return true;
  }
  return false;
}

Result<std::vector<uint64_t>> run_steps(const StoreView& db, std::span<const Step> steps) {
  // A plan that fails the check returns its error here, before any state is built or any step has
  // read the store.
  QD_TRY(check_plan(steps));
  return detail::run_checked_steps(db, steps);
}

namespace detail {

Result<std::vector<uint64_t>> run_checked_steps(const StoreView& db, std::span<const Step> steps) {
  Pipeline p(db, steps);
  // Has to be set before covered_top_k and the first step, because limit_after and the Skip and
  // Take arms read it.
  p.grouped = plan_is_grouped(steps);
  if (std::optional<std::vector<uint64_t>> top = covered_top_k(p)) return std::move(*top);
  for (size_t pos = 0; pos < steps.size(); ++pos) {
    // Tested afresh at each position, since a step run earlier in this loop may have consumed this
    // one.
    if (p.is_consumed(pos)) continue;
    run_step(p, steps[pos], pos);
    // Steps return nothing and report a cancelled run through stop, so it is checked before the
    // next step can work on a list that may be half done.
    QD_TRY(std::move(p.stop));
    // Set after the step and not before, so that the first step to run still sees false.
    p.list_set = true;
  }
  return std::move(p.list);
}

}  // namespace detail
}  // namespace quendal::query
