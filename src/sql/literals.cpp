// Literal readers and checked number conversions; see literals.h.
#include "sql/literals.h"


#include <chrono>
#include <cmath>
#include <limits>

#include "common/json_reader.h"

namespace quendal::sql {

// The token is consumed before its kind is tested, so a refused token has already been passed when
// the error returns. A keyword gives the fixed text from keyword_text, not the word as typed:
// COUNT and Count name the same field.
ParseResult<std::string> parse_identifier(Parser& p) {
  const Token& t = advance_token(p);
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
      return t.text;
    case TokenKind::Kw:
      return std::string(keyword_text(t.keyword));
    default:
      return unexpected_token(t, "identifier");
  }
}

// Peeks first, so that a token which is no keyword, or a keyword without stored text, is still
// current when parse_identifier takes over. The lexer stores the typed word with each keyword it
// makes.
ParseResult<std::string> parse_edge_type(Parser& p) {
  const Token& t = peek_token(p);
  if (t.is(TokenKind::Kw) && !t.text.empty()) return advance_token(p).text;
  return parse_identifier(p);
}

ParseResult<std::string> parse_string_literal(Parser& p) {
  const Token& t = advance_token(p);
  switch (t.kind) {
    case TokenKind::Str:
      return t.text;
    case TokenKind::Param: {
      // The placeholder is resolved while parsing, so a value of the wrong JSON type fails here
      // with the parameter's number rather than when the statement runs.
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      if (!v->is_string()) return ParamTypeError{t.param, "string"};
      return v->as_string();
    }
    default:
      return unexpected_token(t, "string literal");
  }
}

// The kind of number matters to callers: a bound integer above 2^53 would lose digits as a double,
// so the bound value is returned as it is and only a literal is built from the token's double.
ParseResult<json::Value> parse_number_value(Parser& p) {
  const Token& t = advance_token(p);
  switch (t.kind) {
    case TokenKind::Num:
      return json::Value(t.number);
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      if (!v->is_number()) return ParamTypeError{t.param, "number"};
      return *v;
    }
    default:
      return unexpected_token(t, "number");
  }
}

ParseResult<double> parse_number(Parser& p) {
  QD_ASSIGN_OR_RETURN(json::Value v, parse_number_value(p));
  // The dereference relies on parse_number_value returning nothing but JSON numbers.
  return *v.as_f64();
}

ParseResult<uint64_t> parse_non_negative_integer(Parser& p) {
  QD_ASSIGN_OR_RETURN(double v, parse_number(p));
  // Infinity has to be caught here because the lexer turns an overlong number into infinity
  // instead of failing. Negative zero passes the test, since -0.0 < 0 is false, and
  // saturating_count makes it 0; 2.9 becomes 2.
  if (!std::isfinite(v) || v < 0) {
    return InvalidValueError{"expected non-negative integer, got " + double_plain_form(v)};
  }
  return saturating_count(v);
}

namespace {

// NOW(): the identifier has been consumed.
ParseResult<json::Value> read_now(Parser& p) {
  // The parentheses are mandatory and must be empty. The clock is read on each call, so two NOW()
  // in one statement can give different values.
  QD_TRY(expect_lparen(p));
  QD_TRY(expect_rparen(p));
  return json::Value(static_cast<long long>(now_unix_millis()));
}

// ST_GeomFromGeoJSON('...'): the identifier has been consumed.
ParseResult<json::Value> read_geojson(Parser& p) {
  QD_TRY(expect_lparen(p));
  // Going through parse_string_literal means the geometry text may also come from a parameter
  // bound to a string. The closing parenthesis is checked before the text is parsed, so a syntax
  // error is reported ahead of a JSON error.
  QD_ASSIGN_OR_RETURN(std::string text, parse_string_literal(p));
  QD_TRY(expect_rparen(p));
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) return geojson_json_error(parsed.error().message);
  const json::Value& v = *parsed;
  // Only the presence of the members is tested; a non-object has none.
  if (!v.find("type") || (!v.find("coordinates") && !v.find("geometries"))) {
    return InvalidValueError{
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
        "\"coordinates\" or \"geometries\")"};
  }
  return std::move(parsed).value();
}

}  // namespace

// The two function names and the opening bracket are recognised by peeking. The name must be
// consumed before its reader runs, whereas parse_number_array expects to find the bracket itself.
// Any other identifier falls through to the last switch and is refused.
ParseResult<json::Value> parse_literal_value(Parser& p) {
  const Token& first = peek_token(p);
  if (first.is(TokenKind::Ident)) {
    if (equals_ignore_ascii_case(first.text, "NOW")) {
      advance_token(p);
      return read_now(p);
    }
    if (equals_ignore_ascii_case(first.text, "ST_GEOMFROMGEOJSON")) {
      advance_token(p);
      return read_geojson(p);
    }
  }
  if (first.is(TokenKind::LBracket)) {
    QD_ASSIGN_OR_RETURN(std::vector<float> numbers, parse_number_array(p));
    json::Array array;
    array.reserve(numbers.size());
    for (float f : numbers) {
      // JSON has no infinity, so an element too large for a float is stored as null. A single
      // number outside a list is treated differently: below, one that is not finite is an error.
      if (std::isfinite(f)) array.emplace_back(static_cast<double>(f));
      else array.emplace_back(nullptr);
    }
    return json::Value(std::move(array));
  }
  const Token& t = advance_token(p);
  switch (t.kind) {
    case TokenKind::Kw:
      switch (t.keyword) {
        case Keyword::Null: return json::Value(nullptr);
        case Keyword::True: return json::Value(true);
        case Keyword::False: return json::Value(false);
        default: return ExpectedError{"value", token_debug_text(t)};
      }
    case TokenKind::Str:
      return json::Value(t.text);
    case TokenKind::Num:
      if (!std::isfinite(t.number)) return InvalidNumberError{double_plain_form(t.number)};
      return json::Value(t.number);
    case TokenKind::Param: {
      QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
      return *v;
    }
    default:
      return unexpected_token(t, "value");
  }
}

ParseResult<std::vector<float>> parse_number_array(Parser& p) {
  QD_TRY(expect_lbracket(p));
  std::vector<float> out;
  // There is no grammar between elements: commas are skipped wherever they stand, so [1 2,,3]
  // gives 1, 2, 3 and [] gives an empty list. The loop ends only at the closing bracket or on an
  // error, and Eof is one of the errors.
  for (;;) {
    const Token& t = advance_token(p);
    switch (t.kind) {
      case TokenKind::Num:
        out.push_back(to_f32(t.number));
        break;
      case TokenKind::Comma:
        break;
      // The lexer already folds a dash into a digit that directly follows it, so this case is
      // reached when something separates them, as in "- 3". The sign is applied on top of the
      // number's own, so "- -3" gives 3.
      case TokenKind::Dash: {
        const Token& n = advance_token(p);
        if (!n.is(TokenKind::Num)) return ExpectedError{"number after -", token_debug_text(n)};
        out.push_back(-to_f32(n.number));
        break;
      }
      case TokenKind::RBracket:
        return out;
      default:
        // Also at the end of the input: never UnexpectedEof here.
        return ExpectedError{"number or ]", token_debug_text(t)};
    }
  }
}

// Uses the same narrowing as parse_number_array, so a vector rounds alike whether it is written
// out or bound. The error names the parameter, not the position of the bad element.
ParseResult<float> param_number_element(uint64_t n, const json::Value& element) {
  std::optional<double> d = element.as_f64();
  if (!d) return ParamTypeError{n, "array of numbers"};
  return to_f32(*d);
}

ParseResult<std::vector<float>> parse_vector_literal(Parser& p) {
  const Token& t = peek_token(p);
  if (!t.is(TokenKind::Param)) return parse_number_array(p);
  advance_token(p);
  QD_ASSIGN_OR_RETURN(const json::Value* v, bound_param(p, t.param));
  if (!v->is_array()) return ParamTypeError{t.param, "array of numbers"};
  std::vector<float> out;
  out.reserve(v->as_array().size());
  for (const json::Value& element : v->as_array()) {
    QD_ASSIGN_OR_RETURN(float f, param_number_element(t.param, element));
    out.push_back(f);
  }
  return out;
}

ParseError geojson_json_error(const std::string& reader_message) {
  return InvalidValueError{"ST_GeomFromGeoJSON: invalid JSON: " + reader_message};
}

// A bare name must be an identifier, so a keyword or quoted string is refused there, but after the
// dot parse_identifier accepts both: public.count works where count does not. The schema is
// compared only once the name has been read, so a missing name is reported before an unknown
// schema.
ParseResult<std::optional<std::string>> parse_collection_or_all(Parser& p) {
  const Token& t = peek_token(p);
  if (t.is_keyword(Keyword::All)) {
    advance_token(p);
    return std::optional<std::string>();
  }
  if (!t.is(TokenKind::Ident)) return unexpected_token(t, "collection name or ALL");
  advance_token(p);
  if (!accept(p, TokenKind::Dot)) return std::optional<std::string>(t.text);
  QD_ASSIGN_OR_RETURN(std::string name, parse_identifier(p));
  if (!equals_ignore_ascii_case(t.text, "public")) return SchemaNotFoundError{t.text};
  return std::optional<std::string>(std::move(name));
}

std::string read_path_segment(Parser& p) {
  const Token& t = peek_token(p);
  switch (t.kind) {
    case TokenKind::Kw:
      advance_token(p);
      return keyword_text(t.keyword);
    case TokenKind::Ident:
    case TokenKind::Str:
      advance_token(p);
      return t.text;
    default:
      return {};
  }
}

// Without an arrow the name comes back unchanged. Otherwise meta->'a'->>'b' becomes
// __JP_TEXT__meta__a__b, and meta->'a'->'b' becomes __JP_OBJ__meta__a__b. The first ->> closes the
// path, so an arrow after its key is left for the caller.
std::string parse_json_path(Parser& p, std::string name) {
  const Token& first = peek_token(p);
  if (!first.is(TokenKind::Arrow) && !first.is(TokenKind::LongArrow)) return name;
  std::string segments = std::move(name);
  for (;;) {
    const Token& t = peek_token(p);
    if (t.is(TokenKind::Arrow)) {
      advance_token(p);
      segments += "__";
      segments += read_path_segment(p);
    } else if (t.is(TokenKind::LongArrow)) {
      advance_token(p);
      segments += "__";
      segments += read_path_segment(p);
      return "__JP_TEXT__" + segments;
    } else {
      return "__JP_OBJ__" + segments;
    }
  }
}

std::string ascii_uppercase_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only ASCII letters are folded. Bytes of multi-byte UTF-8 characters must match exactly, and the
// early length test is valid because folding never changes a length.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

uint64_t saturating_count(double value) {
  // 2^64 is exactly representable; every double below it converts.
  if (!(value > 0)) return 0;
  // The bound is written as 2^64 because the largest uint64_t is not representable as a double,
  // and casting a value of 2^64 or more would be undefined. The negated test above also catches
  // NaN.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// NaN and anything not above zero give 0. 2.7 gives 2, and 4294967295 or more gives the maximum,
// so the cast sees only values that fit.
uint32_t saturating_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// A plain cast is undefined for doubles beyond the float range, so that range is rounded by hand:
// the largest float is 2^128 - 2^104, values up to but not including 2^128 - 2^103 round down to
// it, and larger ones become infinity with the sign kept.
float to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: from here
  // on, rounding to nearest gives infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) > kMax) {
    float big = std::fabs(value) >= kOverflow ? std::numeric_limits<float>::infinity()
                                              : std::numeric_limits<float>::max();
    return value < 0 ? -big : big;
  }
  return static_cast<float>(value);
}

int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quendal::sql
