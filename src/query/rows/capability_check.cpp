// The capability check: one arm per score expression kind.
#include "query/rows/capability_check.h"

#include <string>
#include <type_traits>

#include "query/exec/score_eval.h"
#include "query/plan/select_item_text.h"

namespace quendal::query {
namespace {

// Depends on the template parameter so that the static_assert using it is checked only when its
// branch is instantiated; a plain false there could be rejected for every kind.
template <typename>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// Walks the tree depth first and stops at the first name found. The names are string literals, so
// the returned view stays valid after the expression is gone.
std::optional<std::string_view> first_unsupported(const ScoreExpr& expr, int depth) {
  // Bounds the recursion: a node at exactly the limit is still examined, while anything deeper
  // counts as having no unsupported part.
  if (depth > kScoreWalkDepthLimit) return std::nullopt;
  return std::visit(
      [&](const auto& e) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScoreExpr::Lit> || std::is_same_v<T, ScoreExpr::Field>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, ScoreExpr::Bm25>) {
          return "BM25";
        } else if constexpr (std::is_same_v<T, ScoreExpr::Bm25Norm>) {
          return "BM25_NORM";
        } else if constexpr (std::is_same_v<T, ScoreExpr::SearchScore>) {
          return "SEARCH_SCORE";
        } else if constexpr (std::is_same_v<T, ScoreExpr::VectorCosine> || std::is_same_v<T, ScoreExpr::VectorL2> ||
                             std::is_same_v<T, ScoreExpr::VectorDot> || std::is_same_v<T, ScoreExpr::VectorL1>) {
          return std::nullopt;  // filled from the vector stores
        } else if constexpr (std::is_same_v<T, ScoreExpr::StDistance>) {
          return "ST_DISTANCE";
        } else if constexpr (std::is_same_v<T, ScoreExpr::Add> || std::is_same_v<T, ScoreExpr::Sub> ||
                             std::is_same_v<T, ScoreExpr::Mul> || std::is_same_v<T, ScoreExpr::Div>) {
          // For (1 + BM25) * ST_DISTANCE the left side yields "BM25", and the right side is not
          // visited.
          if (auto name = first_unsupported(*e.left, depth + 1)) return name;
          return first_unsupported(*e.right, depth + 1);
        } else if constexpr (std::is_same_v<T, ScoreExpr::Neg>) {
          return first_unsupported(*e.operand, depth + 1);
        } else {
          // A kind added to the variant without an arm here stops the build.
          static_assert(kAlwaysFalse<T>, "unhandled score expression kind");
        }
      },
      expr.kind);
}

}  // namespace

std::optional<std::string_view> unsupported_score_part(const ScoreExpr& expr) {
  return first_unsupported(expr, 0);
}

std::optional<std::string_view> unsupported_item_part(std::string_view item) {
  // Aliases come off first because the prefix is matched only at the start of the text.
  if (has_prefix(strip_aliases(item), kCentroidPrefix)) return "ST_CENTROID";
  return std::nullopt;
}

Error unsupported_error(std::string_view name) {
  return Error{"invalid value: " + std::string(name) + " is not supported yet"};
}

}  // namespace quendal::query
