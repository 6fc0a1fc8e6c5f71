// Score expressions: the per-node numeric trees that `ScoreProject` and
// `SortByExpr` steps carry (constants, payload members, BM25 and search
// scores, vector similarities, geodesic distance, arithmetic). A node owns
// its operands. The alternatives of `ScoreExpr::Kind` are in their fixed
// order: the index of an alternative is the variant's number, named by
// `ScoreKind` so that a switch over the kinds names each one.
//
// Trees built in memory may be far deeper than any text the reader
// accepts, so releasing a tree never recurses once per level.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/plan/box.h"
#include "query/plan/variant_index.h"

namespace quendal::query {

struct ScoreExpr {
  struct Lit { double value; };  // no initializer: see the note on Kind
  struct Field { std::string name; };
  struct Bm25 { std::string field; std::string query; };
  struct Bm25Norm { std::string field; std::string query; double k = 0.0; };
  struct SearchScore { std::string query; };
  struct VectorCosine { std::string field; std::vector<float> query; };
  struct VectorL2 { std::string field; std::vector<float> query; };
  struct VectorDot { std::string field; std::vector<float> query; };
  struct VectorL1 { std::string field; std::vector<float> query; };
  struct StDistance { std::string field; double lat = 0.0; double lon = 0.0; };
  struct Add { Box<ScoreExpr> left; Box<ScoreExpr> right; };
  struct Sub { Box<ScoreExpr> left; Box<ScoreExpr> right; };
  struct Mul { Box<ScoreExpr> left; Box<ScoreExpr> right; };
  struct Div { Box<ScoreExpr> left; Box<ScoreExpr> right; };
  struct Neg { Box<ScoreExpr> operand; };

  // A default-constructed value is the first alternative, zeroed. That
  // alternative has no default member initializer, because a nested struct
  // with one does not count as default-constructible inside its enclosing
  // class, which would delete the variant's default constructor.
  using Kind = std::variant<Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine,
                            VectorL2, VectorDot, VectorL1, StDistance, Add, Sub,
                            Mul, Div, Neg>;

  ScoreExpr() = default;
  template <typename T,
            typename = std::enable_if_t<std::is_constructible_v<Kind, T&&> &&
                                        !std::is_same_v<std::decay_t<T>, ScoreExpr>>>
  ScoreExpr(T&& kind) : kind(std::forward<T>(kind)) {}
  ScoreExpr(const ScoreExpr&) = default;
  ScoreExpr(ScoreExpr&&) noexcept = default;
  ScoreExpr& operator=(const ScoreExpr&) = default;
  ScoreExpr& operator=(ScoreExpr&&) noexcept = default;
  ~ScoreExpr();

  size_t index() const { return kind.index(); }

  Kind kind;
};

// The kinds as named constants, in the order of `ScoreExpr::Kind`: a switch
// over `score_kind_id()` names each kind, and the build refuses one that
// leaves a kind out (-Werror=switch), so a new kind cannot pass silently.
enum class ScoreKind : uint8_t {
  Lit, Field, Bm25, Bm25Norm, SearchScore, VectorCosine, VectorL2, VectorDot, VectorL1, StDistance,
  Add, Sub, Mul, Div, Neg,
};

inline constexpr size_t kScoreKindCount = 15;
static_assert(std::variant_size_v<ScoreExpr::Kind> == kScoreKindCount);

inline constexpr std::array<std::string_view, kScoreKindCount> kScoreExprNames = {
    "Lit", "Field", "Bm25", "Bm25Norm", "SearchScore", "VectorCosine", "VectorL2",
    "VectorDot", "VectorL1", "StDistance", "Add", "Sub", "Mul", "Div", "Neg"};

// The identifier of a kind: `score_index<ScoreExpr::Neg>` is 14.
template <typename T>
inline constexpr size_t score_index = detail::IndexIn<T, ScoreExpr::Kind>::value;

// Each named kind is its alternative of `ScoreExpr::Kind`.
static_assert(score_index<ScoreExpr::Lit> == static_cast<size_t>(ScoreKind::Lit));
static_assert(score_index<ScoreExpr::Field> == static_cast<size_t>(ScoreKind::Field));
static_assert(score_index<ScoreExpr::Bm25> == static_cast<size_t>(ScoreKind::Bm25));
static_assert(score_index<ScoreExpr::Bm25Norm> == static_cast<size_t>(ScoreKind::Bm25Norm));
static_assert(score_index<ScoreExpr::SearchScore> == static_cast<size_t>(ScoreKind::SearchScore));
static_assert(score_index<ScoreExpr::VectorCosine> == static_cast<size_t>(ScoreKind::VectorCosine));
static_assert(score_index<ScoreExpr::VectorL2> == static_cast<size_t>(ScoreKind::VectorL2));
static_assert(score_index<ScoreExpr::VectorDot> == static_cast<size_t>(ScoreKind::VectorDot));
static_assert(score_index<ScoreExpr::VectorL1> == static_cast<size_t>(ScoreKind::VectorL1));
static_assert(score_index<ScoreExpr::StDistance> == static_cast<size_t>(ScoreKind::StDistance));
static_assert(score_index<ScoreExpr::Add> == static_cast<size_t>(ScoreKind::Add));
static_assert(score_index<ScoreExpr::Sub> == static_cast<size_t>(ScoreKind::Sub));
static_assert(score_index<ScoreExpr::Mul> == static_cast<size_t>(ScoreKind::Mul));
static_assert(score_index<ScoreExpr::Div> == static_cast<size_t>(ScoreKind::Div));
static_assert(score_index<ScoreExpr::Neg> == static_cast<size_t>(ScoreKind::Neg));

inline ScoreKind score_kind_id(const ScoreExpr& expr) { return static_cast<ScoreKind>(expr.index()); }

inline std::string_view score_expr_name(size_t index) { return kScoreExprNames[index]; }

// The variant number of an exact, case-sensitive name, or -1.
int score_expr_identifier(std::string_view name);

// Structural equality in which floats compare by their bits (so NaN equals
// the same NaN and 0.0 differs from -0.0).
bool identical(const ScoreExpr& a, const ScoreExpr& b);

}  // namespace quendal::query
