// ParseError, the one error type of the SQL layer. The lexer, the query and
// statement parsers, parameter binding and the statement executor all fail
// with it, and its display text is everything the user sees of a failure,
// so the wording of each variant is fixed in `parse_error_text`.
//
// ParseResult<T> carries a value or a ParseError the way Result<T> carries
// a value or an Error; QD_TRY and QD_ASSIGN_OR_RETURN work with both.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"

namespace quendal::sql {

// "expected {expected}, got `{got}`". `expected` is always a fixed text of
// the raising code; `got` is a token's debug text or, from the lexer, the
// offending character or "end".
struct ExpectedError {
  const char* expected;
  std::string got;
};
// "unexpected end of input, expected {expected}"
struct UnexpectedEofError {
  const char* expected;
};
// "invalid number: `{text}`"
struct InvalidNumberError {
  std::string text;
};
// "INSERT requires a `{field}` field"
struct MissingInsertFieldError {
  const char* field;
};
// "field count ({fields}) does not match value count ({values})"
struct FieldCountMismatchError {
  uint64_t fields;
  uint64_t values;
};
// "invalid value: {text}"
struct InvalidValueError {
  std::string text;
};
// Two lines: the message and a REINDEX hint.
struct IndexNotBuiltError {
  std::string kind;
  std::string collection;
  std::string field;
};
struct IndexBuildFailedError {
  std::string kind;
  std::string collection;
  std::string field;
  std::string reason;
};
// "column "{column}" must appear in the GROUP BY clause or be used in an
// aggregate function"
struct GroupByColumnError {
  std::string column;
};
// "parameter ${n} out of range (only {count} parameter(s) provided)"
struct ParamOutOfRangeError {
  uint64_t n;
  uint64_t count;
};
// "parameter ${n}: expected {expected}"
struct ParamTypeError {
  uint64_t n;
  const char* expected;
};
// "transaction error: {text}"
struct TransactionError {
  std::string text;
};
// "schema "{schema}" does not exist"
struct SchemaNotFoundError {
  std::string schema;
};
// "{text}": a statement the handle refuses to run (a write through a
// remote handle), shown as its write methods show it.
struct RefusedError {
  std::string text;
};

// The variants in their fixed order.
using ParseError =
    std::variant<ExpectedError, UnexpectedEofError, InvalidNumberError, MissingInsertFieldError,
                 FieldCountMismatchError, InvalidValueError, IndexNotBuiltError,
                 IndexBuildFailedError, GroupByColumnError, ParamOutOfRangeError, ParamTypeError,
                 TransactionError, SchemaNotFoundError, RefusedError>;

// The display text of an error; rendering never fails.
std::string parse_error_text(const ParseError& error);

// The error as the rest of the system carries it: its display text.
inline Error to_error(const ParseError& error) { return Error{parse_error_text(error)}; }

template <typename T>
using ParseResult = Result<T, ParseError>;

using ParseStatus = ParseResult<void>;

}  // namespace quendal::sql
