// Row statement parsing; see row_statements.h.
#include "sql/row_statements.h"

#include <limits>

#include "common/document_depth.h"
#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unicode.h"
#include "sql/cond_lowering.h"
#include "sql/cond_parser.h"
#include "sql/ddl_parser.h"
#include "sql/literals.h"

namespace quendal::sql {

namespace {

// "(" value { "," value } ")".
ParseResult<std::vector<json::Value>> parse_value_row(Parser& p, size_t width) {
  QD_TRY(expect_lparen(p));
  std::vector<json::Value> row;
  row.reserve(width);
  do {
    QD_ASSIGN_OR_RETURN(json::Value v, parse_literal_value(p));
    row.push_back(std::move(v));
  } while (accept(p, TokenKind::Comma));
  QD_TRY(expect_rparen(p));
  return row;
}

// A non-empty array of numbers only: the numbers as 32-bit floats. A null
// item stands for a component that was not finite (a literal list and a
// float-list parameter hold NaN and the infinities as null): it becomes
// NaN, so that the executor refuses the vector instead of storing nulls.
std::optional<std::vector<float>> vector_value(const json::Value& v) {
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    if (item.is_null()) {
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    std::optional<double> d = item.as_f64();
    if (!d) return std::nullopt;
    out.push_back(to_f32(*d));
  }
  return out;
}

// Whether a text is one well-formed JSON value, however deeply nested
// (the scan keeps a bit per open bracket, not a stack frame).
bool well_formed_json(std::string_view text) {
  json::Reader r(text);
  r.skip_unbounded();
  return r.skip_value().ok() && r.finish().ok();
}

// A string that looks like a JSON array or object and parses as one is
// that value, nested as deep as a stored document holds it (one level
// below the document itself); one that is well-formed but nested deeper is
// refused, since keeping it as a string would make its kind depend on its
// depth. Any other string stays.
ParseResult<json::Value> unwrap_json_text(json::Value&& v) {
  if (!v.is_string()) return std::move(v);
  std::string_view t = unicode::trim(v.as_string());
  if (t.size() < 2) return std::move(v);
  const bool bracketed = (t.front() == '[' && t.back() == ']') || (t.front() == '{' && t.back() == '}');
  if (!bracketed) return std::move(v);
  constexpr int kValueMaxDepth = kDocumentMaxDepth - 1;
  Result<json::Value> parsed = json::parse(t, kValueMaxDepth);
  if (parsed.ok()) return std::move(parsed).value();
  if (!well_formed_json(t)) return std::move(v);
  return InvalidValueError{"a JSON text in a value nests deeper than " + std::to_string(kValueMaxDepth) +
                           " levels (the limit of a stored document)"};
}

// The top-level `_key = 'text'` condition that names one node, if any.
const std::string* key_equality(const Cond& c) {
  const auto* cmp = std::get_if<cond::Cmp>(&c.kind);
  if (!cmp || cmp->field != "_key" || cmp->op != CondOp::Eq || !cmp->value.is_string()) return nullptr;
  return &cmp->value.as_string();
}

// [WHERE condition]: the conditions, empty without WHERE.
ParseResult<std::vector<Cond>> parse_optional_where(Parser& p) {
  if (!accept_keyword(p, Keyword::Where)) return std::vector<Cond>();
  return parse_or_condition(p);
}

}  // namespace

ParseResult<InsertRow> build_insert_rows(const std::string& c, const std::vector<std::string>& columns,
                                         std::vector<json::Value>&& values) {
  if (columns.size() != values.size()) return FieldCountMismatchError{columns.size(), values.size()};
  InsertRow row;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    if (!values[i].is_string())
      return InvalidValueError{"_key must be a string, got " + json::to_string(values[i])};
    row.slug = c + "/" + values[i].as_string();
    break;
  }
  // Members are appended in setting order; sealing keeps the last setting
  // of each name, so a column named _collection or _id overrides.
  json::Object doc;
  doc.reserve(columns.size() + 2);
  doc.append_unsorted("_collection", json::Value(c));
  if (!row.slug.empty()) doc.append_unsorted("_id", json::Value(row.slug));
  for (size_t i = 0; i < columns.size(); ++i) {
    if (std::optional<std::vector<float>> numbers = vector_value(values[i])) {
      row.vectors.emplace_back(columns[i], std::move(*numbers));
      continue;
    }
    QD_ASSIGN_OR_RETURN(json::Value value, unwrap_json_text(std::move(values[i])));
    doc.append_unsorted(columns[i], std::move(value));
  }
  doc.seal();
  json::write(json::Value(std::move(doc)), row.payload);
  return row;
}

ParseResult<Statement> parse_insert_values(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Into, "INTO"));
  QD_ASSIGN_OR_RETURN(std::string collection, parse_table_name(p));
  QD_ASSIGN_OR_RETURN(std::vector<std::string> columns, parse_field_list(p));
  QD_TRY(expect_keyword(p, Keyword::Values, "VALUES"));
  // Each row is built as soon as it is read; nothing is sized by a count
  // the text states.
  std::vector<InsertRow> rows;
  do {
    QD_ASSIGN_OR_RETURN(std::vector<json::Value> values, parse_value_row(p, columns.size()));
    if (rows.size() == kMaxInsertRows)
      return InvalidValueError{"INSERT has too many rows (> 1000000)"};
    QD_ASSIGN_OR_RETURN(InsertRow row, build_insert_rows(collection, columns, std::move(values)));
    rows.push_back(std::move(row));
  } while (accept(p, TokenKind::Comma));
  if (rows.size() > 1) return Statement{stmt::InsertMany{std::move(collection), std::move(rows)}};
  InsertRow& row = rows.front();
  return Statement{stmt::InsertOne{std::move(collection), std::move(row.slug), std::move(row.payload),
                                   std::move(row.vectors)}};
}

ParseResult<stmt::Delete> parse_delete_from(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::From, "FROM"));
  QD_ASSIGN_OR_RETURN(std::optional<std::string> source, parse_collection_or_all(p));
  QD_ASSIGN_OR_RETURN(std::vector<Cond> conds, parse_optional_where(p));
  if (source) {
    stmt::Delete d;
    d.steps = compile_where_steps(*source, std::move(conds), d.key_lookup);
    return d;
  }
  std::vector<query::Step> steps;
  steps.reserve(conds.size() + 1);
  steps.push_back(query::Step::All{});
  for (Cond& c : conds) steps.push_back(compile_cond(std::move(c)));
  return stmt::Delete{std::move(steps), std::nullopt};
}

namespace {

// A row's `_key` and `_id` name it (its slug); a member written under
// them would no longer say where the row is filed, so UPDATE refuses them
// before the statement runs or is queued.
ParseStatus check_identity_assignments(const Assignments& sets) {
  for (const auto& [field, value] : sets) {
    if (field != "_key" && field != "_id") continue;
    return InvalidValueError{"cannot UPDATE " + field +
                             " (row identity); INSERT the row under the new key and DELETE the old one instead"};
  }
  return {};
}

}  // namespace

ParseResult<stmt::Update> parse_update_set(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Update, "UPDATE"));
  QD_ASSIGN_OR_RETURN(std::string table, parse_table_name(p));
  QD_TRY(expect_keyword(p, Keyword::Set, "SET"));
  Assignments assignments;
  do {
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    const Token& eq = peek_token(p);
    if (!eq.is(TokenKind::Eq)) return unexpected_token(eq, "=");
    advance_token(p);
    QD_ASSIGN_OR_RETURN(json::Value value, parse_literal_value(p));
    assignments.emplace_back(std::move(field), std::move(value));
  } while (accept(p, TokenKind::Comma));
  QD_TRY(check_identity_assignments(assignments));
  QD_ASSIGN_OR_RETURN(std::vector<Cond> conds, parse_optional_where(p));
  stmt::Update u;
  u.steps = compile_where_steps(table, std::move(conds), u.key_lookup);
  u.assignments = std::move(assignments);
  return u;
}

std::vector<query::Step> compile_where_steps(const std::string& c, std::vector<Cond>&& conds,
                                             std::optional<WhereKey>& key) {
  std::vector<query::Step> steps;
  steps.reserve(conds.size() + 1);
  size_t key_at = conds.size();
  for (size_t i = 0; i < conds.size() && key_at == conds.size(); ++i)
    if (key_equality(conds[i])) key_at = i;
  if (key_at < conds.size()) {
    key = WhereKey{c, *key_equality(conds[key_at])};
    steps.push_back(query::Step::One{seahash(c + "/" + key->key)});
  } else {
    steps.push_back(query::Step::Collection{seahash(c)});
  }
  for (size_t i = 0; i < conds.size(); ++i)
    if (i != key_at) steps.push_back(compile_cond(std::move(conds[i])));
  return steps;
}

}  // namespace quendal::sql
