// One instruction of a query plan. A plan is an ordered list of steps; the
// parsers build it, the pipeline interpreter runs it over a working list of
// node ids, the query runner reads the steps that shape result rows, EXPLAIN
// renders it and the log keeps the WHERE plan of an UPDATE as its JSON text.
//
// `Step::Kind` lists the 48 kinds in their fixed order, so the index of an
// alternative is the kind's identifier and the name array below is indexed
// by it. A step is a plain value that owns all it holds: `WhereNot` boxes
// its inner step, `WhereOr` holds lists of step lists, the set operations
// and `Having` hold step lists. Plans built in memory may nest far deeper
// than any text the reader accepts, so releasing a step never recurses once
// per level; writing, copying and comparing do recurse.
//
// Adding a step kind: add its struct and its place in `Kind`, `StepKind`
// and `kStepNames` (the static_asserts below check the three agree), then
// the build names every switch that must learn it: the JSON form
// (plan_json.cpp), EXPLAIN (explain.cpp), the non-finite check
// (non_finite.cpp), releasing (step.cpp), the index walk
// (storage/index/field_index.cpp), the pipeline's visitor
// (query/exec/pipeline.cpp); add its `fields` for `identical` (step.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "geo/geo_point.h"
#include "query/plan/box.h"
#include "query/plan/score_expr.h"
#include "query/plan/variant_index.h"
#include "query/plan/vector_metric.h"

namespace quendal::query {

struct Step {
  // Sources.
  struct One { uint64_t id; };  // no initializer: see the note on Kind
  struct Many { std::vector<uint64_t> ids; };
  struct Collection { uint64_t collection_hash = 0; };
  struct All {};
  // Graph steps.
  struct Forward { uint64_t type_hash = 0; };
  struct Backward { uint64_t type_hash = 0; };
  struct Hops { uint32_t depth = 0; };
  struct HopsTyped { uint64_t type_hash = 0; uint32_t min_depth = 0; uint32_t max_depth = 0; };
  struct Leaves {};
  struct Roots {};
  // Field filters.
  struct WhereEq { std::string field; json::Value value; };
  struct WhereNeq { std::string field; json::Value value; };
  // The bounds of the orderings are numbers: a literal's double, or a
  // parameter's number as given, so an integer bound keeps its exact value.
  struct WhereGt { std::string field; json::Value value = 0.0; };
  struct WhereLt { std::string field; json::Value value = 0.0; };
  struct WhereGte { std::string field; json::Value value = 0.0; };
  struct WhereLte { std::string field; json::Value value = 0.0; };
  struct WhereBetween { std::string field; json::Value low = 0.0; json::Value high = 0.0; };
  struct WhereIn { std::string field; std::vector<json::Value> values; };
  struct ArrayContains { std::string field; std::vector<json::Value> values; };
  struct Like { std::string field; std::string pattern; bool case_insensitive = false; };
  // Spatial, vector and text filters (sources when first in their plan).
  struct StDWithin { double lat = 0.0; double lon = 0.0; double max_meters = 0.0; };
  struct StContainsPoint { double lat = 0.0; double lon = 0.0; };
  struct StWithin { std::vector<GeoPoint> ring; };
  struct StContains { std::vector<GeoPoint> ring; };
  struct StIntersects { std::vector<GeoPoint> ring; };
  struct StDistance { std::string field; double lat = 0.0; double lon = 0.0; double max_meters = 0.0; };
  struct StLength { std::string field; double threshold = 0.0; };
  struct StPerimeter { std::string field; double threshold = 0.0; };
  struct StArea { std::string field; double threshold = 0.0; };
  struct VectorNear { std::string field; std::vector<float> query; uint64_t k = 0; };
  struct SearchFilter { std::string query; std::optional<uint32_t> typo; };
  struct Bm25Filter { std::string field; std::string query; double min_score = 0.0; };
  struct ScoreProject { std::vector<std::pair<ScoreExpr, std::string>> items; };
  struct WhereIsNull { std::string field; bool negated = false; };
  // Combinators over nested steps and sub-plans.
  struct WhereNot { Box<Step> inner; };
  struct WhereOr { std::vector<std::vector<Step>> branches; };
  struct Intersect { std::vector<Step> steps; };
  struct Union { std::vector<Step> steps; };
  struct Subtract { std::vector<Step> steps; };
  // Result shape, ordering and slicing.
  struct GroupBy { std::vector<std::string> fields; };
  struct Having { std::vector<Step> conditions; };
  struct Distinct {};
  struct Sort { std::vector<std::pair<std::string, bool>> keys; };  // (field, ascending)
  struct SortByVector { std::string field; std::vector<float> query; VectorMetric metric = VectorMetric::Cosine; };
  struct SortByExpr { ScoreExpr expr; bool ascending = false; };
  struct Skip { uint64_t count = 0; };
  struct Take { uint64_t count = 0; };
  struct Select { std::vector<std::string> items; };

  // A default-constructed value is the first alternative, zeroed. That
  // alternative has no default member initializer, because a nested struct
  // with one does not count as default-constructible inside its enclosing
  // class, which would delete the variant's default constructor.
  using Kind = std::variant<
      One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots,
      WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn,
      ArrayContains, Like, StDWithin, StContainsPoint, StWithin, StContains,
      StIntersects, StDistance, StLength, StPerimeter, StArea, VectorNear,
      SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr,
      Intersect, Union, Subtract, GroupBy, Having, Distinct, Sort, SortByVector,
      SortByExpr, Skip, Take, Select>;

  Step() = default;
  template <typename T,
            typename = std::enable_if_t<std::is_constructible_v<Kind, T&&> &&
                                        !std::is_same_v<std::decay_t<T>, Step>>>
  Step(T&& kind) : kind(std::forward<T>(kind)) {}
  Step(const Step&) = default;
  Step(Step&&) noexcept = default;
  Step& operator=(const Step&) = default;
  Step& operator=(Step&&) noexcept = default;
  ~Step();

  size_t index() const { return kind.index(); }

  Kind kind;
};

// The kinds as named constants, in the order of `Step::Kind`: a switch
// over `Step::kind_id()` names each kind, and the build refuses one that
// leaves a kind out (-Werror=switch), so a new kind cannot pass silently.
enum class StepKind : uint8_t {
  One, Many, Collection, All, Forward, Backward, Hops, HopsTyped, Leaves, Roots, WhereEq, WhereNeq,
  WhereGt, WhereLt, WhereGte, WhereLte, WhereBetween, WhereIn, ArrayContains, Like, StDWithin,
  StContainsPoint, StWithin, StContains, StIntersects, StDistance, StLength, StPerimeter, StArea,
  VectorNear, SearchFilter, Bm25Filter, ScoreProject, WhereIsNull, WhereNot, WhereOr, Intersect,
  Union, Subtract, GroupBy, Having, Distinct, Sort, SortByVector, SortByExpr, Skip, Take, Select,
};

inline constexpr size_t kStepKindCount = 48;
static_assert(std::variant_size_v<Step::Kind> == kStepKindCount);

inline constexpr std::array<std::string_view, kStepKindCount> kStepNames = {
    "One", "Many", "Collection", "All", "Forward", "Backward", "Hops", "HopsTyped",
    "Leaves", "Roots", "WhereEq", "WhereNeq", "WhereGt", "WhereLt", "WhereGte",
    "WhereLte", "WhereBetween", "WhereIn", "ArrayContains", "Like", "StDWithin",
    "StContainsPoint", "StWithin", "StContains", "StIntersects", "StDistance",
    "StLength", "StPerimeter", "StArea", "VectorNear", "SearchFilter", "Bm25Filter",
    "ScoreProject", "WhereIsNull", "WhereNot", "WhereOr", "Intersect", "Union",
    "Subtract", "GroupBy", "Having", "Distinct", "Sort", "SortByVector", "SortByExpr",
    "Skip", "Take", "Select"};

inline std::string_view step_name(size_t index) { return kStepNames[index]; }

// The identifier of a kind: `step_index<Step::Take>` is 46.
template <typename T>
inline constexpr size_t step_index = detail::IndexIn<T, Step::Kind>::value;

// Each named kind is its alternative of `Step::Kind`.
static_assert(step_index<Step::One> == static_cast<size_t>(StepKind::One));
static_assert(step_index<Step::Many> == static_cast<size_t>(StepKind::Many));
static_assert(step_index<Step::Collection> == static_cast<size_t>(StepKind::Collection));
static_assert(step_index<Step::All> == static_cast<size_t>(StepKind::All));
static_assert(step_index<Step::Forward> == static_cast<size_t>(StepKind::Forward));
static_assert(step_index<Step::Backward> == static_cast<size_t>(StepKind::Backward));
static_assert(step_index<Step::Hops> == static_cast<size_t>(StepKind::Hops));
static_assert(step_index<Step::HopsTyped> == static_cast<size_t>(StepKind::HopsTyped));
static_assert(step_index<Step::Leaves> == static_cast<size_t>(StepKind::Leaves));
static_assert(step_index<Step::Roots> == static_cast<size_t>(StepKind::Roots));
static_assert(step_index<Step::WhereEq> == static_cast<size_t>(StepKind::WhereEq));
static_assert(step_index<Step::WhereNeq> == static_cast<size_t>(StepKind::WhereNeq));
static_assert(step_index<Step::WhereGt> == static_cast<size_t>(StepKind::WhereGt));
static_assert(step_index<Step::WhereLt> == static_cast<size_t>(StepKind::WhereLt));
static_assert(step_index<Step::WhereGte> == static_cast<size_t>(StepKind::WhereGte));
static_assert(step_index<Step::WhereLte> == static_cast<size_t>(StepKind::WhereLte));
static_assert(step_index<Step::WhereBetween> == static_cast<size_t>(StepKind::WhereBetween));
static_assert(step_index<Step::WhereIn> == static_cast<size_t>(StepKind::WhereIn));
static_assert(step_index<Step::ArrayContains> == static_cast<size_t>(StepKind::ArrayContains));
static_assert(step_index<Step::Like> == static_cast<size_t>(StepKind::Like));
static_assert(step_index<Step::StDWithin> == static_cast<size_t>(StepKind::StDWithin));
static_assert(step_index<Step::StContainsPoint> == static_cast<size_t>(StepKind::StContainsPoint));
static_assert(step_index<Step::StWithin> == static_cast<size_t>(StepKind::StWithin));
static_assert(step_index<Step::StContains> == static_cast<size_t>(StepKind::StContains));
static_assert(step_index<Step::StIntersects> == static_cast<size_t>(StepKind::StIntersects));
static_assert(step_index<Step::StDistance> == static_cast<size_t>(StepKind::StDistance));
static_assert(step_index<Step::StLength> == static_cast<size_t>(StepKind::StLength));
static_assert(step_index<Step::StPerimeter> == static_cast<size_t>(StepKind::StPerimeter));
static_assert(step_index<Step::StArea> == static_cast<size_t>(StepKind::StArea));
static_assert(step_index<Step::VectorNear> == static_cast<size_t>(StepKind::VectorNear));
static_assert(step_index<Step::SearchFilter> == static_cast<size_t>(StepKind::SearchFilter));
static_assert(step_index<Step::Bm25Filter> == static_cast<size_t>(StepKind::Bm25Filter));
static_assert(step_index<Step::ScoreProject> == static_cast<size_t>(StepKind::ScoreProject));
static_assert(step_index<Step::WhereIsNull> == static_cast<size_t>(StepKind::WhereIsNull));
static_assert(step_index<Step::WhereNot> == static_cast<size_t>(StepKind::WhereNot));
static_assert(step_index<Step::WhereOr> == static_cast<size_t>(StepKind::WhereOr));
static_assert(step_index<Step::Intersect> == static_cast<size_t>(StepKind::Intersect));
static_assert(step_index<Step::Union> == static_cast<size_t>(StepKind::Union));
static_assert(step_index<Step::Subtract> == static_cast<size_t>(StepKind::Subtract));
static_assert(step_index<Step::GroupBy> == static_cast<size_t>(StepKind::GroupBy));
static_assert(step_index<Step::Having> == static_cast<size_t>(StepKind::Having));
static_assert(step_index<Step::Distinct> == static_cast<size_t>(StepKind::Distinct));
static_assert(step_index<Step::Sort> == static_cast<size_t>(StepKind::Sort));
static_assert(step_index<Step::SortByVector> == static_cast<size_t>(StepKind::SortByVector));
static_assert(step_index<Step::SortByExpr> == static_cast<size_t>(StepKind::SortByExpr));
static_assert(step_index<Step::Skip> == static_cast<size_t>(StepKind::Skip));
static_assert(step_index<Step::Take> == static_cast<size_t>(StepKind::Take));
static_assert(step_index<Step::Select> == static_cast<size_t>(StepKind::Select));

inline StepKind kind_id(const Step& step) { return static_cast<StepKind>(step.index()); }

// The identifier of an exact, case-sensitive kind name, or -1.
int step_identifier(std::string_view name);

// Roles of the kinds. A source replaces the working list (`One`, `Many`,
// `Collection`, `All`).
bool is_source(const Step& step);
// Spatial, vector and text filters, which act as a source when first in
// their plan; `Like` too, but only when a trigram index serves its field,
// which the interpreter decides.
bool can_source_itself(const Step& step);
// The kinds the interpreter passes over and the query runner reads:
// `ScoreProject`, `GroupBy`, `Having`, `Distinct`, `Select`.
bool is_skipped_by_interpreter(const Step& step);

// Structural equality in which floats compare by their bits and JSON values
// by their number kinds (1 differs from 1.0).
bool identical(const Step& a, const Step& b);
bool identical(const std::vector<Step>& a, const std::vector<Step>& b);

}  // namespace quendal::query
