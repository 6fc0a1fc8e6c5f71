// Select items; see select_item.h. Function names are recognised by their
// full Unicode upper-case form and written upper-case into the item text;
// field names, aliases and path keys are written as the query has them,
// string-literal arguments as escaped literal pieces (encode_literal_piece)
// so that no argument value can be read back as a member name.
#include "sql/select_item.h"

#include <cmath>

#include "common/json_value.h"
#include "query/plan/score_json.h"
#include "query/plan/select_item_text.h"
#include "common/unicode.h"
#include "sql/literals.h"
#include "sql/score_parser.h"

namespace quendal::sql {

using query::CmpOp;
using query::ScoreExpr;

namespace {

// An item text, and whether an AS alias may follow it.
struct ItemText {
  std::string text;
  bool alias_allowed = true;
};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

ParseResult<ItemText> read_case_item(Parser& p) {
  advance_token(p);
  query::PlainCase plain_case;
  for (;;) {
    const Token& t = peek_token(p);
    if (t.is_keyword(Keyword::When)) {
      advance_token(p);
      query::CaseCond cond;
      QD_ASSIGN_OR_RETURN(cond.field, parse_identifier(p));
      QD_ASSIGN_OR_RETURN(cond.op, parse_cmp_op(p));
      QD_ASSIGN_OR_RETURN(cond.val, parse_literal_value(p));
      QD_TRY(expect_keyword(p, Keyword::Then, "THEN"));
      QD_ASSIGN_OR_RETURN(json::Value result, parse_literal_value(p));
      plain_case.branches.emplace_back(std::move(cond), std::move(result));
    } else if (t.is_keyword(Keyword::Else)) {
      // ELSE may come more than once and between branches; the last wins.
      advance_token(p);
      QD_ASSIGN_OR_RETURN(plain_case.else_val, parse_literal_value(p));
    } else {
      break;
    }
  }
  QD_TRY(expect_keyword(p, Keyword::End, "END"));
  if (plain_case.branches.empty()) {
    return InvalidValueError{"CASE requires at least one WHEN branch"};
  }
  std::string text = "__CASE__";
  query::serialize_plain_case(plain_case, text);
  return ItemText{std::move(text), true};
}

// SUBSTRING(field, start, length) after "(": start and length are checked
// once the ")" is read, then written truncated as start + "_" + length.
ParseResult<ItemText> read_substring(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(double start, parse_number(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(double length, parse_number(p));
  QD_TRY(expect_rparen(p));
  if (!std::isfinite(start) || start < 0 || !std::isfinite(length) || length < 0 ||
      length > kMaxSubstringLength) {
    return InvalidValueError{"SUBSTRING start/length must be finite, non-negative, and bounded"};
  }
  // Start and length travel as one literal piece "start_length", marked
  // like a string argument so that it is never read as a member name.
  return ItemText{"__FUNC__SUBSTRING__" + field + "__" +
                      query::encode_literal_piece(std::to_string(saturating_count(start)) + "_" +
                                                  std::to_string(saturating_count(length))),
                  false};
}

// COUNT(*), COUNT(DISTINCT field), COUNT(field) after "(".
ParseResult<ItemText> read_count(Parser& p) {
  if (accept(p, TokenKind::Star)) {
    QD_TRY(expect_rparen(p));
    return ItemText{"__AGG__COUNT__*", true};
  }
  std::string fn = accept_keyword(p, Keyword::Distinct) ? "COUNTD" : "COUNT";
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  return ItemText{"__AGG__" + fn + "__" + field, true};
}

// A function of the table with its arguments, from the "(" on; `found` is
// false (and nothing consumed) for a name the table does not hold.
ParseResult<ItemText> read_function_item(Parser& p, const std::string& name, bool* found) {
  *found = true;
  auto one_field = [&p](std::string prefix, bool alias) -> ParseResult<ItemText> {
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    QD_TRY(expect_rparen(p));
    return ItemText{std::move(prefix) + field, alias};
  };
  auto string_arg = [&p]() -> ParseResult<std::string> {
    QD_ASSIGN_OR_RETURN(std::string s, parse_string_literal(p));
    return query::encode_literal_piece(s);
  };
  if (name == "ST_CENTROID") {
    advance_token(p);
    return one_field("__ST_Centroid__", false);
  }
  if (name == "ST_ASGEOJSON") {
    advance_token(p);
    return one_field("__ST_AsGeoJSON__", true);
  }
  if (is_one_of(name, {"LEN", "LENGTH", "LOWER", "UPPER", "TRIM", "LTRIM", "RTRIM"})) {
    advance_token(p);
    return one_field("__FUNC__" + name + "__", false);
  }
  if (is_one_of(name, {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "QUARTER", "DOW",
                       "AGE_DAYS", "AGE_HOURS", "JSON_ARRAY_LENGTH"})) {
    advance_token(p);
    return one_field("__FUNC__" + name + "__", true);
  }
  if (is_one_of(name, {"SUM", "AVG", "MIN", "MAX"})) {
    advance_token(p);
    return one_field("__AGG__" + name + "__", true);
  }
  if (name == "COUNT") {
    advance_token(p);
    return read_count(p);
  }
  if (name == "NOW" || name == "UUIDV4") {
    advance_token(p);
    QD_TRY(expect_rparen(p));
    return ItemText{"__FUNC__" + name + "__", name == "NOW"};
  }
  if (name == "UUIDV5") {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(std::string s1, string_arg());
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(std::string s2, string_arg());
    QD_TRY(expect_rparen(p));
    return ItemText{"__FUNC__UUIDV5__" + s1 + "__" + s2, false};
  }
  if (name == "CONCAT" || name == "REPLACE") {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(std::string s1, string_arg());
    std::string text = "__FUNC__" + name + "__" + field + "__" + s1;
    if (name == "REPLACE") {
      QD_TRY(expect_comma(p));
      QD_ASSIGN_OR_RETURN(std::string s2, string_arg());
      text += "__" + s2;
    }
    QD_TRY(expect_rparen(p));
    return ItemText{std::move(text), false};
  }
  if (name == "SUBSTRING") {
    advance_token(p);
    return read_substring(p);
  }
  if (name == "DATE_TRUNC") {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(std::string unit, string_arg());
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    QD_TRY(expect_rparen(p));
    return ItemText{"__FUNC__DATE_TRUNC__" + unit + "__" + field, true};
  }
  *found = false;
  return ItemText{};
}

// A score expression from the function name on, with its alias.
ParseResult<SelectItem> read_score_item(Parser& p) {
  QD_ASSIGN_OR_RETURN(ScoreExpr expr, parse_additive_expr(p));
  if (accept_keyword(p, Keyword::As)) {
    QD_ASSIGN_OR_RETURN(std::string alias, parse_identifier(p));
    return SelectItem(select_item::Scored{std::move(alias), std::move(expr)});
  }
  if (auto* bm25 = std::get_if<ScoreExpr::Bm25>(&expr.kind)) {
    return SelectItem(select_item::Bm25Bare{std::move(bm25->field), std::move(bm25->query)});
  }
  return InvalidValueError{"score expression in SELECT requires AS alias"};
}

}  // namespace

ParseResult<SelectItem> parse_select_item(Parser& p) {
  ItemText item;
  if (peek_token(p).is_keyword(Keyword::Case)) {
    QD_ASSIGN_OR_RETURN(item, read_case_item(p));
  } else {
    QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
    bool found = false;
    if (peek_token(p).is(TokenKind::LParen)) {
      std::string upper = unicode::to_upper(name);
      if (is_score_function_name(upper)) {
        step_back(p);
        return read_score_item(p);
      }
      QD_ASSIGN_OR_RETURN(item, read_function_item(p, upper, &found));
    }
    // Not a known call: a plain item, leaving any "(" to the caller.
    if (!found) item = ItemText{parse_json_path(p, std::move(name)), true};
  }
  if (item.alias_allowed && accept_keyword(p, Keyword::As)) {
    QD_ASSIGN_OR_RETURN(std::string alias, parse_identifier(p));
    item.text = "__AS__" + alias + '\x01' + item.text;
  }
  return SelectItem(select_item::Plain{std::move(item.text)});
}

ParseResult<CmpOp> parse_cmp_op(Parser& p) {
  const Token& t = peek_token(p);
  CmpOp op;
  switch (t.kind) {
    case TokenKind::Eq: op = CmpOp::Eq; break;
    case TokenKind::Neq: op = CmpOp::Neq; break;
    case TokenKind::Lt: op = CmpOp::Lt; break;
    case TokenKind::Gt: op = CmpOp::Gt; break;
    case TokenKind::Lte: op = CmpOp::Lte; break;
    case TokenKind::Gte: op = CmpOp::Gte; break;
    default:
      if (t.is_keyword(Keyword::ILike)) {
        op = CmpOp::ILike;
        break;
      }
      // Also at the end of the input: never UnexpectedEof here.
      return ExpectedError{"comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)",
                           token_debug_text(t)};
  }
  advance_token(p);
  return op;
}

}  // namespace quendal::sql
