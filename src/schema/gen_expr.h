// GenExpr, the expression of a generated column, and its evaluator. A
// generated column's value is text computed from the other top-level
// members of the row's document: members, literals, concatenation (with or
// without a separator), lower and upper case, and the first non-empty of
// several values.
//
// The tree is a plain value: lists own their elements and Lower/Upper own
// their one operand, so a copy is deep. The statement parser refuses trees
// with more than kMaxGenExprNesting operation levels, which keeps every
// written schema readable within the JSON reader's depth limit; the
// readers are bounded by that limit whatever the input, so the recursive
// walks here (evaluation, copy, release, comparison) stay shallow.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json_value.h"

namespace quendal::schema {

// The deepest chain of operation nodes (Concat, ConcatWs, Lower, Upper,
// Coalesce) a parsed expression may hold; Field and Lit add no level.
inline constexpr int kMaxGenExprNesting = 32;

struct GenExpr;

namespace gen {

// The one owned operand of Lower and Upper, copied deeply.
class Operand {
 public:
  Operand();
  explicit Operand(GenExpr expr);
  Operand(const Operand& other);
  Operand(Operand&&) noexcept;
  Operand& operator=(const Operand& other);
  Operand& operator=(Operand&&) noexcept;
  ~Operand();

  const GenExpr& operator*() const { return *p_; }
  GenExpr& operator*() { return *p_; }
  const GenExpr* operator->() const { return p_.get(); }
  GenExpr* operator->() { return p_.get(); }

 private:
  std::unique_ptr<GenExpr> p_;
};

struct Field {
  std::string name;
};
struct Lit {
  std::string text;
};
struct Concat {
  std::vector<GenExpr> parts;
};
struct ConcatWs {
  std::string separator;
  std::vector<GenExpr> parts;
};
struct Lower {
  Operand operand;
};
struct Upper {
  Operand operand;
};
struct Coalesce {
  std::vector<GenExpr> parts;
};

}  // namespace gen

// The seven variants in their fixed order (the order of the names in the
// JSON form's unknown-variant message).
struct GenExpr {
  using Kind = std::variant<gen::Field, gen::Lit, gen::Concat, gen::ConcatWs, gen::Lower,
                            gen::Upper, gen::Coalesce>;
  Kind kind;
};

bool operator==(const GenExpr& a, const GenExpr& b);

// The text of the expression over `doc`: a member's string as it is, null
// or absence as "", any other value as its compact JSON text. Never fails.
std::string eval_gen_expr(const GenExpr& expr, const json::Object& doc);
// The same, appended to `out`; no intermediate JSON value is built.
void eval_gen_expr_into(const GenExpr& expr, const json::Object& doc, std::string& out);

}  // namespace quendal::schema
