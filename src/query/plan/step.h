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
  struct WhereGt { std::string field; double value = 0.0; };
  struct WhereLt { std::string field; double value = 0.0; };
  struct WhereGte { std::string field; double value = 0.0; };
  struct WhereLte { std::string field; double value = 0.0; };
  struct WhereBetween { std::string field; double low = 0.0; double high = 0.0; };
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

namespace detail {
template <typename T, typename V>
struct IndexIn;
template <typename T, typename... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr size_t value = [] {
    constexpr bool match[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
      if (match[i]) return i;
    return sizeof...(Ts);
  }();
};
}  // namespace detail

// The identifier of a kind: `step_index<Step::Take>` is 46.
template <typename T>
inline constexpr size_t step_index = detail::IndexIn<T, Step::Kind>::value;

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
