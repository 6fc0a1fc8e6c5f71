// MATCH select items; see match_items.h. Every "(", arithmetic operator,
// || and nested string function takes one level of the nesting budget
// until its construct ends, so no item tree is deeper than the budget.
#include "sql/match_items.h"

#include <cassert>

#include "sql/arith_chain.h"
#include "sql/literals.h"
#include "sql/select_item.h"

namespace quendal::sql {

using query::MatchArith;
using query::MatchExpr;
using query::MatchItem;
using query::TextExpr;

// Both rejections in read_item_expr end here, so a token of the wrong kind and a keyword that
// starts no item give the same message. The text is a fixed list, apart from the dispatch there,
// and has to be kept in step by hand.
ParseError bad_item_start(const Token& t) {
  return ExpectedError{
      "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
      "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)",
      token_debug_text(t)};
}

namespace {

// The bottom level of the arithmetic grammar. It reads one operand and goes back up to
// parse_match_arith_expr for a parenthesis, so SUM((a.x + 1) * 2) comes through here for "(", for
// a.x, for 1 and for 2.
ParseResult<MatchArith> read_arith_term(Parser& p) {
  const Token& t = peek_token(p);
  switch (t.kind) {
    case TokenKind::Kw:
    case TokenKind::Ident: {
      QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
      // A variable without a dot keeps "*" as its field, the same mark read_count and
      // read_variable_item use for a bare variable.
      std::string field = "*";
      if (accept(p, TokenKind::Dot)) {
        QD_ASSIGN_OR_RETURN(field, parse_identifier(p));
      }
      return MatchArith{MatchArith::Field{std::move(var), std::move(field)}};
    }
    case TokenKind::Num:
      return MatchArith{MatchArith::Lit{advance_token(p).number}};
    case TokenKind::LParen: {
      advance_token(p);
      // The level is taken before the recursive call, so deeply nested parentheses end in a parse
      // error instead of using up the stack. It is given back after ")", so in (a.x) + (b.x) the
      // second group starts from the same depth as the first.
      QD_TRY(enter_nesting(p));
      QD_ASSIGN_OR_RETURN(MatchArith inner, parse_match_arith_expr(p));
      QD_TRY(expect_rparen(p));
      leave_nesting(p);
      return inner;
    }
    case TokenKind::Param: {
      // The bound value becomes a plain literal at once, so the finished tree holds no parameter.
      // The token is consumed only after the type check, and a value that as_f64 cannot turn into
      // a number is reported under the parameter's own name.
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      std::optional<double> d = v->as_f64();
      if (!d) return ParamTypeError{t.param, "number"};
      advance_token(p);
      return MatchArith{MatchArith::Lit{*d}};
    }
    default:
      return ExpectedError{"number, var.field, or (expr)", token_debug_text(t)};
  }
}

// The middle level: it joins terms with * and / before the + and - level sees them, and this
// layering alone gives the precedence.
ParseResult<MatchArith> read_arith_product(Parser& p) {
  return read_arith_chain<MatchArith, MatchArith::Mul, MatchArith::Div>(p, read_arith_term, TokenKind::Star,
                                                                        TokenKind::Slash);
}

// Declared early because the string readers call each other in a circle: an operand may be a
// function, whose arguments are || chains, whose operands are read here again.
ParseResult<TextExpr> read_string_expr(Parser& p);

// Operands joined by ||; one operand stands alone.
ParseResult<TextExpr> read_string_arg(Parser& p) {
  QD_ASSIGN_OR_RETURN(TextExpr first, read_string_expr(p));
  // A lone operand is returned without a wrapper, so a Concat node made from || has at least two
  // parts.
  if (!peek_token(p).is(TokenKind::Concat)) return first;
  std::vector<TextExpr> parts;
  parts.push_back(std::move(first));
  int levels = 0;
  while (accept(p, TokenKind::Concat)) {
    // Each || holds its level until the chain ends, so nesting inside a later operand counts on
    // top of the operators before it. For a.x || '-' || b.y two levels are taken and the result is
    // one flat Concat of three parts; levels remembers how many to give back.
    QD_TRY(enter_nesting(p));
    ++levels;
    QD_ASSIGN_OR_RETURN(TextExpr next, read_string_expr(p));
    parts.push_back(std::move(next));
  }
  leave_nesting(p, levels);
  return TextExpr{TextExpr::Concat{std::move(parts)}};
}

// Reads at least one argument, so CONCAT() and COALESCE() fail on the ")" where an operand must
// stand. A comma must be followed by another argument for the same reason.
ParseStatus read_arg_list(Parser& p, std::vector<TextExpr>& out) {
  do {
    QD_ASSIGN_OR_RETURN(TextExpr arg, read_string_arg(p));
    out.push_back(std::move(arg));
  } while (accept(p, TokenKind::Comma));
  return {};
}

// The parenthesised arguments of LOWER, CONCAT, COALESCE or CONCAT_WS.
ParseResult<TextExpr> read_function_args(Parser& p, const std::string& name) {
  // The caller has consumed the function name, so the current token must be "(". The name must be
  // in upper case and accepted by is_string_function, because the last branch below treats
  // whatever is left as COALESCE.
  QD_TRY(expect_lparen(p));
  QD_TRY(enter_nesting(p));
  TextExpr out;
  if (name == "LOWER") {
    // LOWER takes one argument, but that argument may be a whole chain, as in LOWER(a.x || 'B'). A
    // second argument is stopped by the check for ")".
    QD_ASSIGN_OR_RETURN(TextExpr arg, read_string_arg(p));
    out = TextExpr{TextExpr::Lower{query::Box<TextExpr>(std::move(arg))}};
  } else if (name == "CONCAT_WS") {
    TextExpr::ConcatWs ws;
    // The separator is read as a string literal, not as an expression, so it is fixed at parse
    // time. The values after it are optional: CONCAT_WS(',') gives a node with no parts.
    QD_ASSIGN_OR_RETURN(ws.sep, parse_string_literal(p));
    while (accept(p, TokenKind::Comma)) {
      QD_ASSIGN_OR_RETURN(TextExpr arg, read_string_arg(p));
      ws.parts.push_back(std::move(arg));
    }
    out = TextExpr{std::move(ws)};
  } else {
    std::vector<TextExpr> parts;
    QD_TRY(read_arg_list(p, parts));
    if (name == "CONCAT") out = TextExpr{TextExpr::Concat{std::move(parts)}};
    else out = TextExpr{TextExpr::Coalesce{std::move(parts)}};
  }
  QD_TRY(expect_rparen(p));
  leave_nesting(p);
  return out;
}

// A name added here also needs its own branch in read_function_args; without one its arguments
// would be built into a Coalesce node.
bool is_string_function(const std::string& upper) {
  return upper == "LOWER" || upper == "CONCAT" || upper == "COALESCE" || upper == "CONCAT_WS";
}

ParseResult<TextExpr> read_string_expr(Parser& p) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Str)) return TextExpr{TextExpr::Lit{advance_token(p).text}};
  if (!t.is(TokenKind::Ident)) {
    return ExpectedError{"string expression (var.field, 'literal', concat_ws, lower, coalesce)",
                         token_debug_text(t)};
  }
  std::string name = advance_token(p).text;
  std::string upper = ascii_uppercase_copy(name);
  // The name counts as a function only when "(" follows, so inside a string expression lower.name
  // is still the field name of a variable called lower. The original spelling is kept in name for
  // that case; upper serves only the comparison.
  if (peek_token(p).is(TokenKind::LParen) && is_string_function(upper)) return read_function_args(p, upper);
  if (!accept(p, TokenKind::Dot)) return ExpectedError{"var.field or a string function", name};
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  return TextExpr{TextExpr::Field{std::move(name), std::move(field)}};
}

// The keyword comes in by value, since the token it was read from is consumed on the next line.
ParseResult<MatchExpr> read_arith_aggregate(Parser& p, Keyword kw) {
  advance_token(p);
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(MatchArith arith, parse_match_arith_expr(p));
  QD_TRY(expect_rparen(p));
  // Requires: kw is SUM, AVG, MIN or MAX.
  assert(kw == Keyword::Sum || kw == Keyword::Avg || kw == Keyword::Min || kw == Keyword::Max);
  if (kw == Keyword::Sum) return MatchExpr{MatchExpr::Sum{std::move(arith)}};
  if (kw == Keyword::Avg) return MatchExpr{MatchExpr::Avg{std::move(arith)}};
  if (kw == Keyword::Min) return MatchExpr{MatchExpr::Min{std::move(arith)}};
  return MatchExpr{MatchExpr::Max{std::move(arith)}};
}

// COUNT(*), COUNT(DISTINCT *) count rows; COUNT(DISTINCT v[.f]) distinct
// values; COUNT(v[.f]) the rows whose value is present and not null.
ParseResult<MatchExpr> read_count(Parser& p) {
  advance_token(p);
  QD_TRY(expect_lparen(p));
  bool distinct = accept_keyword(p, Keyword::Distinct);
  // COUNT(*) is the starting value and stays in place when a star follows, with or without
  // DISTINCT. Otherwise it is replaced: COUNT(DISTINCT a.x) becomes CountDistinct of a and x, and
  // COUNT(a) becomes CountValues of a and "*".
  MatchExpr out{MatchExpr::CountAll{}};
  if (!accept(p, TokenKind::Star)) {
    QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
    std::string field = "*";
    if (accept(p, TokenKind::Dot)) {
      QD_ASSIGN_OR_RETURN(field, parse_identifier(p));
    }
    if (distinct) out = MatchExpr{MatchExpr::CountDistinct{std::move(var), std::move(field)}};
    else out = MatchExpr{MatchExpr::CountValues{std::move(var), std::move(field)}};
  }
  QD_TRY(expect_rparen(p));
  return out;
}

// Collects the branches in the order they are written, until END. Each condition is one comparison
// of var.field with a literal, and each result is a literal too: CASE WHEN a.age > 18 THEN 'x'
// ELSE 'y' END gives one branch and the else value 'y'. Without ELSE, else_val keeps its initial
// value.
ParseResult<MatchExpr> read_case(Parser& p) {
  advance_token(p);
  query::PlainCase plain;
  for (;;) {
    if (accept_keyword(p, Keyword::When)) {
      query::CaseCond cond;
      QD_ASSIGN_OR_RETURN(cond.var, parse_identifier(p));
      QD_TRY(expect_dot(p));
      QD_ASSIGN_OR_RETURN(cond.field, parse_identifier(p));
      QD_ASSIGN_OR_RETURN(cond.op, parse_cmp_op(p));
      QD_ASSIGN_OR_RETURN(cond.val, parse_literal_value(p));
      QD_TRY(expect_keyword(p, Keyword::Then, "THEN"));
      QD_ASSIGN_OR_RETURN(json::Value result, parse_literal_value(p));
      plain.branches.emplace_back(std::move(cond), std::move(result));
    } else if (accept_keyword(p, Keyword::Else)) {
      QD_ASSIGN_OR_RETURN(plain.else_val, parse_literal_value(p));
    } else {
      QD_TRY(expect_keyword(p, Keyword::End, "END"));
      return MatchExpr{MatchExpr::Case{std::move(plain)}};
    }
  }
}

// Expects the name in upper case. The var and field strings are moved into whichever node matches,
// and since every match returns at once they are moved at most once.
ParseResult<MatchExpr> lookup_path_or_time_fn(const std::string& name, std::string var, std::string field) {
  if (name == "PATH_AVG") return MatchExpr{MatchExpr::PathAvg{std::move(var), std::move(field)}};
  if (name == "PATH_SUM") return MatchExpr{MatchExpr::PathSum{std::move(var), std::move(field)}};
  if (name == "PATH_MIN") return MatchExpr{MatchExpr::PathMin{std::move(var), std::move(field)}};
  if (name == "PATH_MAX") return MatchExpr{MatchExpr::PathMax{std::move(var), std::move(field)}};
  if (name == "PATH_PRODUCT") return MatchExpr{MatchExpr::PathProduct{std::move(var), std::move(field)}};
  if (name == "PATH_FIRST") return MatchExpr{MatchExpr::PathFirst{std::move(var), std::move(field)}};
  if (name == "PATH_LAST") return MatchExpr{MatchExpr::PathLast{std::move(var), std::move(field)}};
  if (name == "AGE_DAYS") return MatchExpr{MatchExpr::AgeDays{std::move(var), std::move(field)}};
  if (name == "AGE_HOURS") return MatchExpr{MatchExpr::AgeHours{std::move(var), std::move(field)}};
  if (name == "JSON_ARRAY_LENGTH") return MatchExpr{MatchExpr::JsonArrayLength{std::move(var), std::move(field)}};
  // Reached by names that only share the PATH_ prefix, such as PATH_FOO, because read_ident_item
  // sends that whole prefix here unchecked.
  return ExpectedError{"known PATH_* or time function", name};
}

// NAME(var.field); the arguments are read before the name is checked.
ParseResult<MatchExpr> read_path_or_time_fn(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  name = ascii_uppercase_copy(name);
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  QD_TRY(expect_dot(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  return lookup_path_or_time_fn(name, std::move(var), std::move(field));
}

// The argument is one bare variable: LENGTH(p) is accepted, while LENGTH(p.x) fails at the dot
// because ")" must come next.
ParseResult<MatchExpr> read_path_var_fn(Parser& p, query::PathFnKind fn) {
  advance_token(p);
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  return MatchExpr{MatchExpr::PathFn{fn, std::move(var)}};
}

// v, v.*, v.f, or v.f || text ...
ParseResult<MatchExpr> read_variable_item(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string var, parse_identifier(p));
  // A bare v and v.* give different nodes, VarField with "*" and WholeVar, although both get the
  // default alias v.
  if (!accept(p, TokenKind::Dot)) return MatchExpr{MatchExpr::VarField{std::move(var), "*"}};
  if (accept(p, TokenKind::Star)) return MatchExpr{MatchExpr::WholeVar{std::move(var)}};
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  if (!peek_token(p).is(TokenKind::Concat)) return MatchExpr{MatchExpr::VarField{std::move(var), std::move(field)}};
  std::vector<TextExpr> parts;
  // The field already read becomes the first part of the chain. From here the loop counts and
  // returns its nesting levels as read_string_arg does, so a.x || '!' costs one level and gives a
  // Text item with two parts.
  parts.push_back(TextExpr{TextExpr::Field{std::move(var), std::move(field)}});
  int levels = 0;
  while (accept(p, TokenKind::Concat)) {
    QD_TRY(enter_nesting(p));
    ++levels;
    QD_ASSIGN_OR_RETURN(TextExpr next, read_string_expr(p));
    parts.push_back(std::move(next));
  }
  leave_nesting(p, levels);
  return MatchExpr{MatchExpr::Text{TextExpr{TextExpr::Concat{std::move(parts)}}}};
}

// Picks the reader from the upper-cased name, so function names match in any letter case. The
// names tested here, and everything beginning with PATH_, are taken as functions at the start of
// an item without looking for "(", so a variable of such a name cannot start one.
ParseResult<MatchExpr> read_ident_item(Parser& p) {
  std::string upper = ascii_uppercase_copy(peek_token(p).text);
  if (upper.size() >= 5 && upper.compare(0, 5, "PATH_") == 0) return read_path_or_time_fn(p);
  if (upper == "AGE_DAYS" || upper == "AGE_HOURS" || upper == "JSON_ARRAY_LENGTH") return read_path_or_time_fn(p);
  if (upper == "NOW") {
    advance_token(p);
    QD_TRY(expect_lparen(p));
    QD_TRY(expect_rparen(p));
    return MatchExpr{MatchExpr::Now{}};
  }
  if (upper == "LENGTH") return read_path_var_fn(p, query::PathFnKind::Length);
  if (upper == "NODES") return read_path_var_fn(p, query::PathFnKind::Nodes);
  if (upper == "RELATIONSHIPS") return read_path_var_fn(p, query::PathFnKind::Relationships);
  if (is_string_function(upper)) {
    // read_function_args starts at "(", so the name has to be consumed first; upper is a copy and
    // outlives the token.
    advance_token(p);
    QD_ASSIGN_OR_RETURN(TextExpr text, read_function_args(p, upper));
    return MatchExpr{MatchExpr::Text{std::move(text)}};
  }
  return read_variable_item(p);
}

// Splits on the token kind: aggregates and CASE are keywords, while path, time and string
// functions arrive as identifiers along with plain variables. A string literal starts no item, so
// text that begins with one has to be written inside CONCAT or another string function.
ParseResult<MatchExpr> read_item_expr(Parser& p) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Ident)) return read_ident_item(p);
  if (!t.is(TokenKind::Kw)) return bad_item_start(t);
  switch (t.keyword) {
    case Keyword::Sum:
    case Keyword::Avg:
    case Keyword::Min:
    case Keyword::Max:
      return read_arith_aggregate(p, t.keyword);
    case Keyword::Count:
      return read_count(p);
    case Keyword::Case:
      return read_case(p);
    default:
      return bad_item_start(t);
  }
}

// Visitor over the kinds of MatchExpr. Each alternative needs an overload here, or the std::visit
// in parse_field_or_aggregate does not compile. The names are not made unique: two SUM items
// without AS are both called "sum".
struct DefaultAlias {
  // The "*" mark is left out of the alias, so a gives "a" and a.name gives "a.name".
  std::string operator()(const MatchExpr::VarField& e) const { return e.field == "*" ? e.var : e.var + "." + e.field; }
  std::string operator()(const MatchExpr::WholeVar& e) const { return e.var; }
  std::string operator()(const MatchExpr::CountDistinct&) const { return "count"; }
  std::string operator()(const MatchExpr::Sum&) const { return "sum"; }
  std::string operator()(const MatchExpr::CountAll&) const { return "count"; }
  std::string operator()(const MatchExpr::Avg&) const { return "avg"; }
  std::string operator()(const MatchExpr::Min&) const { return "min"; }
  std::string operator()(const MatchExpr::Max&) const { return "max"; }
  std::string operator()(const MatchExpr::PathAvg&) const { return "path_avg"; }
  std::string operator()(const MatchExpr::PathSum&) const { return "path_sum"; }
  std::string operator()(const MatchExpr::PathMin&) const { return "path_min"; }
  std::string operator()(const MatchExpr::PathMax&) const { return "path_max"; }
  std::string operator()(const MatchExpr::PathProduct&) const { return "path_product"; }
  std::string operator()(const MatchExpr::PathFirst&) const { return "path_first"; }
  std::string operator()(const MatchExpr::PathLast&) const { return "path_last"; }
  std::string operator()(const MatchExpr::Case&) const { return "case"; }
  std::string operator()(const MatchExpr::AgeDays&) const { return "age_days"; }
  std::string operator()(const MatchExpr::AgeHours&) const { return "age_hours"; }
  std::string operator()(const MatchExpr::Now&) const { return "now"; }
  std::string operator()(const MatchExpr::JsonArrayLength&) const { return "json_array_length"; }
  std::string operator()(const MatchExpr::PathFn& e) const {
    switch (e.fn) {
      case query::PathFnKind::Length: return "length";
      case query::PathFnKind::Nodes: return "nodes";
      case query::PathFnKind::Relationships: return "relationships";
    }
    return "length";
  }
  std::string operator()(const MatchExpr::Text&) const { return "text"; }
  std::string operator()(const MatchExpr::CountValues&) const { return "count"; }
};

}  // namespace

// The top level of the arithmetic grammar, and the one read_arith_term returns to inside
// parentheses. In a.x + 2 * 3 it first gets a.x from read_arith_product, then the finished product
// 2 * 3, and adds the two.
ParseResult<MatchArith> parse_match_arith_expr(Parser& p) {
  return read_arith_chain<MatchArith, MatchArith::Add, MatchArith::Sub>(p, read_arith_product, TokenKind::Plus,
                                                                        TokenKind::Dash);
}

ParseResult<MatchItem> parse_field_or_aggregate(Parser& p) {
  QD_ASSIGN_OR_RETURN(MatchExpr expr, read_item_expr(p));
  MatchItem item;
  if (accept_keyword(p, Keyword::As)) {
    QD_ASSIGN_OR_RETURN(item.alias, parse_identifier(p));
  } else {
    // The alias has to be worked out before expr is moved into the item below, because
    // DefaultAlias reads the variable and field names still stored in it.
    item.alias = std::visit(DefaultAlias{}, expr.kind);
  }
  item.expr = std::move(expr);
  return item;
}

// A list has at least one item, and a trailing comma is an error because parse_field_or_aggregate
// must then find another item. Aliases are not compared with each other here.
ParseResult<std::vector<MatchItem>> parse_select_list(Parser& p) {
  std::vector<MatchItem> items;
  do {
    QD_ASSIGN_OR_RETURN(MatchItem item, parse_field_or_aggregate(p));
    items.push_back(std::move(item));
  } while (accept(p, TokenKind::Comma));
  return items;
}

}  // namespace quendal::sql
