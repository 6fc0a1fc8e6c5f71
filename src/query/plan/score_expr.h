// Score expressions: the per-node numeric trees that `ScoreProject` and
// `SortByExpr` steps carry (constants, payload members, BM25 and search
// scores, vector similarities, geodesic distance, arithmetic). A node owns
// its operands. The alternatives of `ScoreExpr::Kind` are in their fixed
// order: the index of an alternative is the variant's number.
//
// Trees built in memory may be far deeper than any text the reader
// accepts, so releasing a tree never recurses once per level.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/plan/box.h"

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

inline constexpr std::array<std::string_view, 15> kScoreExprNames = {
    "Lit", "Field", "Bm25", "Bm25Norm", "SearchScore", "VectorCosine", "VectorL2",
    "VectorDot", "VectorL1", "StDistance", "Add", "Sub", "Mul", "Div", "Neg"};

inline std::string_view score_expr_name(size_t index) { return kScoreExprNames[index]; }

// The variant number of an exact, case-sensitive name, or -1.
int score_expr_identifier(std::string_view name);

// Structural equality in which floats compare by their bits (so NaN equals
// the same NaN and 0.0 differs from -0.0).
bool identical(const ScoreExpr& a, const ScoreExpr& b);

}  // namespace quendal::query
