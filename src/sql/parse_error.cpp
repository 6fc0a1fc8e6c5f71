// Display texts of ParseError: one template per variant, fields inserted as
// they are (no quoting or escaping added), numbers in plain decimal.
#include "sql/parse_error.h"

namespace quendal::sql {

namespace {

// Builds the display text of a ParseError by overload: parse_error_text passes the variant to
// std::visit, which calls the operator() for the alternative it holds. A new alternative in
// ParseError without an overload here does not compile. Each overload only joins its own fields
// with fixed text and keeps no state.
struct Render {
  std::string operator()(const ExpectedError& e) const {
    // `expected` is a char pointer, so the first literal is wrapped in std::string; two pointers
    // cannot be joined with +.
    return std::string("expected ") + e.expected + ", got `" + e.got + "`";
  }
  std::string operator()(const UnexpectedEofError& e) const {
    return std::string("unexpected end of input, expected ") + e.expected;
  }
  std::string operator()(const InvalidNumberError& e) const {
    return "invalid number: `" + e.text + "`";
  }
  std::string operator()(const MissingInsertFieldError& e) const {
    return std::string("INSERT requires a `") + e.field + "` field";
  }
  std::string operator()(const FieldCountMismatchError& e) const {
    return "field count (" + std::to_string(e.fields) + ") does not match value count (" +
           std::to_string(e.values) + ")";
  }
  std::string operator()(const InvalidValueError& e) const { return "invalid value: " + e.text; }
  // The hint on the second line is a statement filled from the same fields: kind K, collection c
  // and field f end in REINDEX ON c USING K (f).
  std::string operator()(const IndexNotBuiltError& e) const {
    return e.kind + " index on " + e.collection + "." + e.field +
           " is declared but not built.\n  Hint: REINDEX ON " + e.collection + " USING " +
           e.kind + " (" + e.field + ")";
  }
  std::string operator()(const IndexBuildFailedError& e) const {
    return "cannot build " + e.kind + " index on " + e.collection + "." + e.field + ": " +
           e.reason + ".\n  Hint: once data is ready, run: REINDEX ON " + e.collection +
           " USING " + e.kind + " (" + e.field + ")";
  }
  std::string operator()(const GroupByColumnError& e) const {
    return "column \"" + e.column +
           "\" must appear in the GROUP BY clause or be used in an aggregate function";
  }
  // For n = 3 with two values bound, the text is "parameter $3 out of range (only 2 parameter(s)
  // provided)". bound_param also raises this for $0.
  std::string operator()(const ParamOutOfRangeError& e) const {
    return "parameter $" + std::to_string(e.n) + " out of range (only " +
           std::to_string(e.count) + " parameter(s) provided)";
  }
  // A node name bound to a number as $1 reads "parameter $1: expected string".
  std::string operator()(const ParamTypeError& e) const {
    return "parameter $" + std::to_string(e.n) + ": expected " + e.expected;
  }
  std::string operator()(const TransactionError& e) const {
    return "transaction error: " + e.text;
  }
  std::string operator()(const SchemaNotFoundError& e) const {
    return "schema \"" + e.schema + "\" does not exist";
  }
  // No prefix is added, so the raiser's text has to make sense alone.
  std::string operator()(const RefusedError& e) const { return e.text; }
};

}  // namespace

std::string parse_error_text(const ParseError& error) { return std::visit(Render{}, error); }

}  // namespace quendal::sql
