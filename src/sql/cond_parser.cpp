// The condition parser; see cond_parser.h. Function names on the left of a
// condition are recognised by their full Unicode upper-case form; a field
// may be called count or hour, but bm25, search, vector_near and the ST_
// names always start their function form.
#include "sql/cond_parser.h"

#include "query/plan/select_item_text.h"
#include "common/unicode.h"
#include "sql/literals.h"
#include "sql/spatial_parser.h"

namespace quendal::sql {

namespace {

// Expects the upper-case form of the name. COUNTD is not listed because it is not a name to be
// written: read_aggregate_comparison makes it from COUNT(DISTINCT field).
bool is_aggregate_name(std::string_view upper) {
  return upper == "COUNT" || upper == "SUM" || upper == "AVG" || upper == "MIN" || upper == "MAX";
}

// DATE_TRUNC is missing here because its first argument is a string, which needs a reader of its
// own.
bool is_time_part_name(std::string_view upper) {
  return upper == "YEAR" || upper == "MONTH" || upper == "DAY" || upper == "HOUR" ||
         upper == "MINUTE" || upper == "SECOND" || upper == "DOW" || upper == "QUARTER";
}

bool is_spatial_name(std::string_view upper) {
  return upper == "ST_DWITHIN" || upper == "ST_CONTAINS" || upper == "ST_WITHIN" ||
         upper == "ST_INTERSECTS" || upper == "ST_DISTANCE" || upper == "ST_LENGTH" ||
         upper == "ST_PERIMETER" || upper == "ST_AREA";
}

// The operator of a token among = != > < >= <=, in CondOp order.
bool comparison_op(const Token& t, CondOp* op) {
  // On any other token *op is left unset, so callers may read it only after a true result.
  switch (t.kind) {
    case TokenKind::Eq: *op = CondOp::Eq; return true;
    case TokenKind::Neq: *op = CondOp::Neq; return true;
    case TokenKind::Gt: *op = CondOp::Gt; return true;
    case TokenKind::Lt: *op = CondOp::Lt; return true;
    case TokenKind::Gte: *op = CondOp::Gte; return true;
    case TokenKind::Lte: *op = CondOp::Lte; return true;
    default: return false;
  }
}

// The value of a comparison. The ordering operators compare numbers, so
// any other value is refused here rather than read as 0 downstream.
ParseResult<Cond> read_compared_value(Parser& p, std::string field, CondOp op) {
  // The token is taken before the value is parsed, so that a refusal can point at where the value
  // began. For age > 'x' the error shows the string token; for age > $2 with a string bound, it
  // names the parameter instead.
  const Token& first = peek_token(p);
  QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
  if (op != CondOp::Eq && op != CondOp::Neq && !value.is_number()) {
    if (first.is(TokenKind::Param)) return ParamTypeError{first.param, "number"};
    return ExpectedError{"number", token_debug_text(first)};
  }
  return Cond(cond::Cmp{std::move(field), std::move(value), op});
}

// A value list of = ANY(...) and @>: $n (an array gives its elements),
// "[" values "]" with optional commas, or one value (an array gives its
// elements).
ParseResult<std::vector<json::Value>> read_value_list(Parser& p) {
  std::vector<json::Value> out;
  // Opens one level only: [[1, 2], 3] gives the two values [1, 2] and 3, and an empty array gives
  // none.
  auto spread = [&out](json::Value v) {
    if (v.is_array()) {
      for (json::Value& e : v.as_array()) out.push_back(std::move(e));
    } else {
      out.push_back(std::move(v));
    }
  };
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Param)) {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
    // The bound value is reached through a const pointer, so it is copied here and the parameter
    // keeps its value for other uses in the query.
    spread(*v);
    return out;
  }
  if (accept(p, TokenKind::LBracket)) {
    // Commas are skipped wherever they stand, so [1 2], [1, 2] and [1,,2] read the same, and []
    // gives an empty list. Elements are not spread: an array inside the brackets stays one value.
    while (!accept(p, TokenKind::RBracket)) {
      if (accept(p, TokenKind::Comma)) continue;
      QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
      out.push_back(std::move(v));
    }
    return out;
  }
  QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
  spread(std::move(v));
  return out;
}

// ( value [, value] ... ) of IN and NOT IN.
ParseResult<std::vector<json::Value>> read_in_list(Parser& p) {
  QD_TRY(expect_lparen(p));
  std::vector<json::Value> values;
  // The first value is read unconditionally, so the list holds at least one. Unlike
  // read_value_list, an array value is kept as a single element.
  QD_ASSIGN_OR_RETURN(json::Value first, parse_literal_value(p));
  values.push_back(std::move(first));
  while (accept(p, TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
    values.push_back(std::move(v));
  }
  if (values.size() > kMaxInList) return InvalidValueError{"IN list too large (> 1000000)"};
  QD_TRY(expect_rparen(p));
  return values;
}

// The callers have already consumed IS; what is left is NULL or NOT NULL.
ParseResult<Cond> read_is_null(Parser& p, std::string field) {
  bool negated = accept_keyword(p, Keyword::Not);
  QD_TRY(expect_keyword(p, Keyword::Null, "NULL"));
  return Cond(cond::IsNull{std::move(field), negated});
}

// NAME(field) op value, a HAVING test of a group's aggregate; the cursor is
// on "(".
ParseResult<Cond> read_aggregate_comparison(Parser& p, std::string name) {
  // The aggregate and its argument are folded into one pseudo-field name. COUNT(*) >= 2 compares
  // __AGG__COUNT__* and COUNT(DISTINCT city) > 3 compares __AGG__COUNTD__city.
  advance_token(p);
  std::string field;
  if (name == "COUNT") {
    if (accept(p, TokenKind::Star)) field = "*";
    else if (accept_keyword(p, Keyword::Distinct)) name = "COUNTD";
  }
  // Only COUNT can have set the star above, so the other aggregates, and COUNT(DISTINCT ...), must
  // name a field.
  if (field != "*") {
    QD_ASSIGN_OR_RETURN(field, parse_identifier(p));
  }
  QD_TRY(expect_rparen(p));
  // Only the six plain comparison operators are taken here; BETWEEN, IN and LIKE are refused,
  // unlike after a time part, which goes through parse_comparison.
  CondOp op;
  const Token& t = peek_token(p);
  if (!comparison_op(t, &op)) {
    return ExpectedError{"comparison operator after aggregate function", token_debug_text(t)};
  }
  advance_token(p);
  return read_compared_value(p, "__AGG__" + name + "__" + field, op);
}

// YEAR(field) ... and DATE_TRUNC('unit', field) followed by any comparison;
// the cursor is on "(".
ParseResult<Cond> read_time_part_comparison(Parser& p, const std::string& name) {
  advance_token(p);
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  // YEAR(created) = 2024 becomes a comparison of the field __FUNC__YEAR__created with 2024.
  return parse_comparison(p, "__FUNC__" + name + "__" + field);
}

ParseResult<Cond> read_date_trunc_comparison(Parser& p) {
  advance_token(p);
  QD_ASSIGN_OR_RETURN(std::string unit, parse_string_literal(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_rparen(p));
  // The unit is free text from the query and is not checked here, so it is encoded before it is
  // joined into a name whose parts are separated by double underscores.
  return parse_comparison(p, "__FUNC__DATE_TRUNC__" + query::encode_literal_piece(unit) + "__" + field);
}

ParseResult<Cond> read_bm25_comparison(Parser& p) {
  QD_ASSIGN_OR_RETURN(Cond call, parse_bm25_call(p));
  // The std::get relies on parse_bm25_call returning a Bm25Func whenever it succeeds. That
  // half-read form must be turned into a Bm25Filter here, because lowering throws on it.
  auto& func = std::get<cond::Bm25Func>(call.kind);
  const Token& t = peek_token(p);
  if (!t.is(TokenKind::Gt) && !t.is(TokenKind::Gte)) {
    return ExpectedError{"> or >= after BM25(...)", token_debug_text(t)};
  }
  advance_token(p);
  QD_ASSIGN_OR_RETURN(double min, parse_number(p));
  return Cond(cond::Bm25Filter{std::move(func.field), std::move(func.query), min});
}

// SEARCH('query' [, typo => n]); the cursor is after the name.
ParseResult<Cond> read_search(Parser& p) {
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  std::optional<uint32_t> typo;
  if (accept(p, TokenKind::Comma)) {
    QD_ASSIGN_OR_RETURN(std::string option, parse_identifier(p));
    if (!equals_ignore_ascii_case(option, "typo")) return ExpectedError{"typo", option};
    const Token& t = peek_token(p);
    // The arrow is read as an Eq token with an optional Gt after it, so typo => 2 and typo = 2
    // mean the same.
    if (!t.is(TokenKind::Eq)) return ExpectedError{"=> or =", token_debug_text(t)};
    advance_token(p);
    accept(p, TokenKind::Gt);
    QD_ASSIGN_OR_RETURN(double distance, parse_number(p));
    // The number is read as a double and narrowed with saturation, as a plain cast of a value
    // outside the 32-bit range would be undefined. Without the option typo stays empty, which is
    // distinct from 0.
    typo = saturating_u32(distance);
  }
  QD_TRY(expect_rparen(p));
  return Cond(cond::SearchFilter{std::move(query), typo});
}

}  // namespace

// AND binds tighter than OR. Without an OR the plain AND list is returned, so a AND b stays two
// conditions; a AND b OR c gives a single Or with the groups [a, b] and [c]. Callers can therefore
// treat the result as a conjunction in both cases.
ParseResult<std::vector<Cond>> parse_or_condition(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::vector<Cond> first, parse_and_condition(p));
  if (!peek_token(p).is_keyword(Keyword::Or)) return first;
  std::vector<std::vector<Cond>> groups;
  groups.push_back(std::move(first));
  while (accept_keyword(p, Keyword::Or)) {
    QD_ASSIGN_OR_RETURN(std::vector<Cond> group, parse_and_condition(p));
    groups.push_back(std::move(group));
  }
  std::vector<Cond> out;
  out.emplace_back(cond::Or{std::move(groups)});
  return out;
}

// Reads at least one condition and stops at the first token that is not AND, which it leaves for
// the caller, such as OR or a closing parenthesis.
ParseResult<std::vector<Cond>> parse_and_condition(Parser& p) {
  std::vector<Cond> out;
  do {
    QD_ASSIGN_OR_RETURN(Cond c, parse_condition_primary(p));
    out.push_back(std::move(c));
  } while (accept_keyword(p, Keyword::And));
  return out;
}

ParseResult<Cond> parse_condition_primary(Parser& p) {
  if (accept_keyword(p, Keyword::Not)) {
    // NOT binds tighter than AND: NOT a AND b is (NOT a) AND b.
    QD_TRY(enter_nesting(p));
    // Calls itself rather than parse_and_condition, which is what limits NOT to a single
    // condition. The nesting level is held during the call, so NOT NOT a takes two levels.
    QD_ASSIGN_OR_RETURN(Cond inner, parse_condition_primary(p));
    leave_nesting(p);
    return Cond(cond::Not{std::make_unique<Cond>(std::move(inner))});
  }
  if (accept(p, TokenKind::LParen)) {
    QD_TRY(enter_nesting(p));
    QD_ASSIGN_OR_RETURN(std::vector<Cond> conds, parse_or_condition(p));
    QD_TRY(expect_rparen(p));
    leave_nesting(p);
    // One condition needs no wrapper, which also covers (a OR b), already a single Or. Several
    // come from (a AND b) and must be returned as one Cond, so they become an Or with one group;
    // that keeps them together under an outer NOT.
    if (conds.size() == 1) return std::move(conds[0]);
    std::vector<std::vector<Cond>> groups;
    groups.push_back(std::move(conds));
    return Cond(cond::Or{std::move(groups)});
  }
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  // Tested before any function name, so even a field called search or bm25 can be checked with IS
  // NULL.
  if (accept_keyword(p, Keyword::Is)) return read_is_null(p, std::move(name));

  std::string upper = unicode::to_upper(name);
  // Aggregate, time part and DATE_TRUNC names count as functions only when a parenthesis follows;
  // otherwise count = 3 compares a field of that name. The names tested after them need no such
  // check, and their readers demand the parenthesis themselves.
  bool call = peek_token(p).is(TokenKind::LParen);
  if (call && is_aggregate_name(upper)) return read_aggregate_comparison(p, std::move(upper));
  if (call && is_time_part_name(upper)) return read_time_part_comparison(p, upper);
  if (call && upper == "DATE_TRUNC") return read_date_trunc_comparison(p);
  if (upper == "BM25") return read_bm25_comparison(p);
  if (upper == "SEARCH") return read_search(p);
  if (upper == "VECTOR_NEAR") return parse_vector_near(p);
  if (is_spatial_name(upper)) return parse_spatial_condition(p, upper);
  // The name is passed on as it was written; the upper-case copy serves only to recognise
  // functions.
  return parse_comparison(p, parse_json_path(p, std::move(name)));
}

// Reads the operator and right-hand side for a field already read by the caller, be it a plain
// name, a JSON path or a pseudo-field from a time part or DATE_TRUNC.
ParseResult<Cond> parse_comparison(Parser& p, std::string field) {
  const Token& t = peek_token(p);
  CondOp op;
  if (comparison_op(t, &op)) {
    advance_token(p);
    // ANY is recognised only after the equals sign; after any other operator the next token has to
    // be a literal value.
    if (op == CondOp::Eq && accept_keyword(p, Keyword::Any)) {
      QD_TRY(expect_lparen(p));
      QD_ASSIGN_OR_RETURN(std::vector<json::Value> values, read_value_list(p));
      QD_TRY(expect_rparen(p));
      // = ANY of exactly one value is a plain equality.
      if (values.size() == 1) {
        return Cond(cond::Cmp{std::move(field), std::move(values[0]), CondOp::Eq});
      }
      // Also taken for an empty list: = ANY of a bound [] becomes an In with no values, while [7,
      // 8] gives an In with two.
      return Cond(cond::In{std::move(field), std::move(values)});
    }
    return read_compared_value(p, std::move(field), op);
  }
  if (t.is(TokenKind::ArrayContains)) {
    advance_token(p);
    QD_ASSIGN_OR_RETURN(std::vector<json::Value> values, read_value_list(p));
    return Cond(cond::ArrayContains{std::move(field), std::move(values)});
  }
  if (t.is(TokenKind::Kw)) {
    switch (t.keyword) {
      case Keyword::Between: {
        advance_token(p);
        QD_ASSIGN_OR_RETURN(json::Value lo, parse_number_value(p));
        // This AND belongs to BETWEEN and is consumed here, before parse_and_condition looks for
        // its own. So a BETWEEN 1 AND 5 AND b = 2 gives two conditions.
        QD_TRY(expect_keyword(p, Keyword::And, "AND"));
        QD_ASSIGN_OR_RETURN(json::Value hi, parse_number_value(p));
        return Cond(cond::Between{std::move(field), std::move(lo), std::move(hi)});
      }
      case Keyword::In: {
        advance_token(p);
        QD_ASSIGN_OR_RETURN(std::vector<json::Value> values, read_in_list(p));
        return Cond(cond::In{std::move(field), std::move(values)});
      }
      case Keyword::Not: {
        advance_token(p);
        // After a field, NOT can only begin NOT IN; the general negation is written in front of
        // the condition and handled by parse_condition_primary.
        QD_TRY(expect_keyword(p, Keyword::In, "IN"));
        QD_ASSIGN_OR_RETURN(std::vector<json::Value> values, read_in_list(p));
        return Cond(cond::Not{
            std::make_unique<Cond>(cond::In{std::move(field), std::move(values)})});
      }
      case Keyword::Like:
      case Keyword::ILike: {
        bool ilike = t.keyword == Keyword::ILike;
        advance_token(p);
        QD_ASSIGN_OR_RETURN(std::string pattern, parse_string_literal(p));
        return Cond(cond::Like{std::move(field), std::move(pattern), ilike});
      }
      // A plain field followed by IS has been handled by parse_condition_primary; this case serves
      // JSON paths and the computed fields.
      case Keyword::Is:
        advance_token(p);
        return read_is_null(p, std::move(field));
      default:
        break;
    }
  }
  // The end of the text gets an error of its own, so that a query cut off after a field name is
  // told apart from one with a wrong token there.
  if (t.is(TokenKind::Eof)) return UnexpectedEofError{"comparison operator"};
  return ExpectedError{
      "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)",
      token_debug_text(t)};
}

ParseResult<Cond> parse_vector_near(Parser& p) {
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(std::vector<float> query, parse_vector_literal(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(uint64_t k, parse_non_negative_integer(p));
  // The bound on k is checked before the condition is built, so no plan step can carry a larger k
  // from this syntax. Zero passes this check.
  if (k > kMaxVectorNearK) return InvalidValueError{"VECTOR_NEAR k too large (> 1000000)"};
  QD_TRY(expect_rparen(p));
  return Cond(cond::VectorNear{std::move(field), std::move(query), k});
}

// Reads only the call itself; the comparison that completes it is left to the caller.
ParseResult<Cond> parse_bm25_call(Parser& p) {
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
  QD_TRY(expect_comma(p));
  QD_ASSIGN_OR_RETURN(std::string query, parse_string_literal(p));
  QD_TRY(expect_rparen(p));
  return Cond(cond::Bm25Func{std::move(field), std::move(query)});
}

}  // namespace quendal::sql
