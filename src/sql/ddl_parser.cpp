// DDL parsing; see ddl_parser.h.
#include "sql/ddl_parser.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"
#include "sql/literals.h"

namespace quendal::sql {

using schema::FieldDef;
using schema::FieldType;
using schema::GenExpr;
namespace gen = schema::gen;
namespace alter = schema::alter;

namespace {

// The expected part of the error parse_gen_operand gives when an operand starts with anything but
// a string, a parenthesis or an identifier.
constexpr const char* kGeneratedExpected =
    "generated expression (field, string, ||, concat_ws, lower, upper, coalesce)";

// The levels of operation nodes on the deepest path of an expression. The
// parser's own recursion (one level per parenthesis, which the bracket
// scan bounds) bounds this walk.
int operation_levels(const GenExpr& e);

// Siblings do not add up: only the deepest part counts, so lower(a) || upper(b) is 2 levels, one
// for the Concat and one for its deeper part. An empty list gives 0, which makes CONCAT_WS('-') a
// single level.
int deepest_of(const std::vector<GenExpr>& parts) {
  int deepest = 0;
  for (const GenExpr& part : parts) deepest = std::max(deepest, operation_levels(part));
  return deepest;
}

// The visitor of operation_levels. Leaves count 0 and each operation adds 1 to its deepest child.
// std::visit needs an overload for every alternative of GenExpr::kind, so a new node type does not
// compile until it is given a level here.
struct Levels {
  int operator()(const gen::Field&) const { return 0; }
  int operator()(const gen::Lit&) const { return 0; }
  int operator()(const gen::Concat& e) const { return 1 + deepest_of(e.parts); }
  int operator()(const gen::ConcatWs& e) const { return 1 + deepest_of(e.parts); }
  int operator()(const gen::Lower& e) const { return 1 + operation_levels(*e.operand); }
  int operator()(const gen::Upper& e) const { return 1 + operation_levels(*e.operand); }
  int operator()(const gen::Coalesce& e) const { return 1 + deepest_of(e.parts); }
};

int operation_levels(const GenExpr& e) { return std::visit(Levels{}, e.kind); }

// Declared ahead because the grammar is recursive: operands and call arguments hold whole
// expressions, and expressions are made of operands.
ParseResult<GenExpr> parse_gen_expression(Parser& p);

// expression { "," expression } up to (not including) ")".
ParseStatus parse_gen_arguments(Parser& p, std::vector<GenExpr>& out) {
  // The body runs before the first comma test, so at least one argument is required: CONCAT()
  // fails because ")" starts no operand, and so does a comma right before ")".
  do {
    QD_ASSIGN_OR_RETURN(GenExpr arg, parse_gen_expression(p));
    out.push_back(std::move(arg));
  } while (accept(p, TokenKind::Comma));
  return {};
}

// The call of `upper_name` (one of the five functions), the cursor on "(".
ParseResult<GenExpr> parse_gen_call(Parser& p, const std::string& upper_name) {
  QD_TRY(expect_lparen(p));
  GenExpr result;
  // LOWER and UPPER take exactly one argument. In lower(a, b) the comma is not consumed here, and
  // the closing parenthesis check at the end refuses it.
  if (upper_name == "LOWER" || upper_name == "UPPER") {
    QD_ASSIGN_OR_RETURN(GenExpr arg, parse_gen_expression(p));
    if (upper_name == "LOWER") result = GenExpr{gen::Lower{gen::Operand(std::move(arg))}};
    else result = GenExpr{gen::Upper{gen::Operand(std::move(arg))}};
  } else if (upper_name == "CONCAT_WS") {
    gen::ConcatWs ws;
    // The separator is read as a string literal, not as an expression, so it is kept apart from
    // the parts and adds nothing to the nesting count.
    QD_ASSIGN_OR_RETURN(ws.separator, parse_string_literal(p));
    // Each part must be led by a comma, and having no parts is accepted: CONCAT_WS('-') gives an
    // empty list.
    while (accept(p, TokenKind::Comma)) {
      QD_ASSIGN_OR_RETURN(GenExpr arg, parse_gen_expression(p));
      ws.parts.push_back(std::move(arg));
    }
    result = GenExpr{std::move(ws)};
  } else if (upper_name == "CONCAT") {
    gen::Concat concat;
    QD_TRY(parse_gen_arguments(p, concat.parts));
    result = GenExpr{std::move(concat)};
  } else {
    // COALESCE is the fallback branch. It relies on the caller having tested the name with
    // is_gen_function; a function added there without a branch here would be built as a Coalesce.
    gen::Coalesce coalesce;
    QD_TRY(parse_gen_arguments(p, coalesce.parts));
    result = GenExpr{std::move(coalesce)};
  }
  QD_TRY(expect_rparen(p));
  return result;
}

// Expects a name already in upper case. The list has to agree with the branches of parse_gen_call.
bool is_gen_function(const std::string& upper_name) {
  return upper_name == "LOWER" || upper_name == "UPPER" || upper_name == "CONCAT" ||
         upper_name == "COALESCE" || upper_name == "CONCAT_WS";
}

ParseResult<GenExpr> parse_gen_operand(Parser& p) {
  // This reference is still read after advance_token, so the code depends on tokens staying in
  // place while the cursor moves.
  const Token& t = peek_token(p);
  switch (t.kind) {
    case TokenKind::Str:
      advance_token(p);
      return GenExpr{gen::Lit{t.text}};
    case TokenKind::LParen: {
      advance_token(p);
      // Parentheses leave no node of their own, so ((a)) is just the field a. They still shape the
      // tree: (a || b) || c is a Concat inside a Concat, 2 levels, while a || b || c is one flat
      // Concat of 1 level.
      QD_ASSIGN_OR_RETURN(GenExpr inner, parse_gen_expression(p));
      QD_TRY(expect_rparen(p));
      return inner;
    }
    case TokenKind::Ident: {
      advance_token(p);
      std::string upper_name = ascii_uppercase_copy(t.text);
      // A function name counts as one only when "(" follows, so a column called lower can still be
      // used as a field. An unknown name before "(" becomes a field as well, and the "(" left
      // under the cursor is then refused by whoever expects a comma or ")".
      if (peek_token(p).is(TokenKind::LParen) && is_gen_function(upper_name))
        return parse_gen_call(p, upper_name);
      return GenExpr{gen::Field{t.text}};
    }
    default:
      return ExpectedError{kGeneratedExpected, token_debug_text(t)};
  }
}

// operand { "||" operand }: one operand as it is, several as one Concat.
ParseResult<GenExpr> parse_gen_expression(Parser& p) {
  QD_ASSIGN_OR_RETURN(GenExpr first, parse_gen_operand(p));
  // Without this return a lone operand would be wrapped in a Concat and cost one level of nesting.
  if (!peek_token(p).is(TokenKind::Concat)) return first;
  gen::Concat concat;
  concat.parts.push_back(std::move(first));
  while (accept(p, TokenKind::Concat)) {
    QD_ASSIGN_OR_RETURN(GenExpr next, parse_gen_operand(p));
    concat.parts.push_back(std::move(next));
  }
  return GenExpr{std::move(concat)};
}

// For words the parser sees as identifiers rather than keywords, such as GENERATED, ALWAYS and
// STORED. The second argument is given in upper case.
bool ident_is(const Token& t, std::string_view upper_word) {
  return t.is(TokenKind::Ident) && equals_ignore_ascii_case(t.text, upper_word);
}

// The column's time flags, DEFAULT and GENERATED clauses, after its type
// and constraints.
ParseStatus parse_column_tail(Parser& p, FieldDef& f) {
  // Both flags follow from the column's name alone; the type just parsed has no part in it.
  f.is_timestamptz = f.default_now = schema::is_time_column_name(f.name);
  // The order is fixed: DEFAULT is looked for before GENERATED. Written the other way round,
  // DEFAULT stays unread, and in CREATE TABLE the check for ")" refuses it.
  QD_ASSIGN_OR_RETURN(auto defaults, parse_column_default(p));
  f.default_uuid4 = defaults.first;
  f.default_uuid5 = std::move(defaults.second);
  QD_ASSIGN_OR_RETURN(f.generated, parse_generated_clause(p));
  return {};
}

// One column of CREATE TABLE: PRIMARY KEY only after `_key`.
ParseResult<FieldDef> parse_table_column(Parser& p) {
  FieldDef f;
  QD_ASSIGN_OR_RETURN(f.name, parse_identifier(p));
  QD_ASSIGN_OR_RETURN(f.ty, parse_column_type(p));
  // The name is compared exactly. For another column PRIMARY is left unread and ends in an error
  // at the comma or ")" of the column list.
  if (f.name == "_key" && peek_token(p).is_keyword(Keyword::Primary)) {
    QD_TRY(expect_keyword(p, Keyword::Primary, "PRIMARY"));
    QD_TRY(expect_keyword(p, Keyword::Key, "KEY"));
    f.is_primary_key = true;
  }
  QD_TRY(parse_column_tail(p, f));
  return f;
}

// ADD [COLUMN] name type { PRIMARY KEY | NOT [NULL] } [DEFAULT] [GENERATED].
ParseResult<schema::AlterTableOp> parse_add_column(Parser& p) {
  accept_keyword(p, Keyword::Column);
  FieldDef f;
  QD_ASSIGN_OR_RETURN(f.name, parse_identifier(p));
  QD_ASSIGN_OR_RETURN(f.ty, parse_column_type(p));
  // Constraints may come in either order and may repeat. Unlike in CREATE TABLE, PRIMARY KEY is
  // accepted here after a column of any name.
  for (;;) {
    if (accept_keyword(p, Keyword::Primary)) {
      QD_TRY(expect_keyword(p, Keyword::Key, "KEY"));
      f.is_primary_key = true;
    } else if (accept_keyword(p, Keyword::Not)) {
      accept_keyword(p, Keyword::Null);  // NOT NULL has no effect
    } else {
      break;
    }
  }
  QD_TRY(parse_column_tail(p, f));
  return schema::AlterTableOp{alter::AddColumn{std::move(f)}};
}

// DROP [COLUMN] [IF EXISTS] name.
ParseResult<schema::AlterTableOp> parse_drop_column(Parser& p) {
  accept_keyword(p, Keyword::Column);
  alter::DropColumn op;
  if (accept_keyword(p, Keyword::If)) {
    QD_TRY(expect_keyword(p, Keyword::Exists, "EXISTS"));
    op.if_exists = true;
  }
  QD_ASSIGN_OR_RETURN(op.name, parse_identifier(p));
  return schema::AlterTableOp{std::move(op)};
}

// RENAME COLUMN old TO new, or RENAME TO new.
ParseResult<schema::AlterTableOp> parse_rename(Parser& p) {
  // Taken before the two attempts for the error below. A failed accept_keyword consumes nothing,
  // so on that path this is still the current token.
  const Token& t = peek_token(p);
  if (accept_keyword(p, Keyword::Column)) {
    alter::RenameColumn op;
    QD_ASSIGN_OR_RETURN(op.old_name, parse_identifier(p));
    QD_TRY(expect_keyword(p, Keyword::To, "TO"));
    QD_ASSIGN_OR_RETURN(op.new_name, parse_identifier(p));
    return schema::AlterTableOp{std::move(op)};
  }
  if (accept_keyword(p, Keyword::To)) {
    alter::RenameTable op;
    QD_ASSIGN_OR_RETURN(op.new_name, parse_identifier(p));
    return schema::AlterTableOp{std::move(op)};
  }
  return ExpectedError{"COLUMN or TO", token_debug_text(t)};
}

// ALTER [COLUMN] name TYPE type.
ParseResult<schema::AlterTableOp> parse_alter_column(Parser& p) {
  accept_keyword(p, Keyword::Column);
  alter::AlterColumnType op;
  QD_ASSIGN_OR_RETURN(op.name, parse_identifier(p));
  // TYPE is read as an ordinary identifier and compared in upper case; the error carries the word
  // as it was written.
  QD_ASSIGN_OR_RETURN(std::string word, parse_identifier(p));
  if (ascii_uppercase_copy(word) != "TYPE") return ExpectedError{"TYPE", word};
  QD_ASSIGN_OR_RETURN(op.ty, parse_column_type(p));
  return schema::AlterTableOp{std::move(op)};
}

}  // namespace

ParseResult<std::string> parse_table_name(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string first, parse_identifier(p));
  if (!accept(p, TokenKind::Dot)) return first;
  // The second name is read before the qualifier is judged, so a missing name after the dot is
  // reported ahead of an unknown schema. PUBLIC.users gives users, while sales.users is refused
  // naming sales.
  QD_ASSIGN_OR_RETURN(std::string second, parse_identifier(p));
  if (!equals_ignore_ascii_case(first, "public")) return SchemaNotFoundError{std::move(first)};
  return second;
}

// "(" name { "," name } ")".
ParseResult<std::vector<std::string>> parse_field_list(Parser& p) {
  QD_TRY(expect_lparen(p));
  std::vector<std::string> fields;
  do {
    QD_ASSIGN_OR_RETURN(std::string field, parse_identifier(p));
    fields.push_back(std::move(field));
  } while (accept(p, TokenKind::Comma));
  QD_TRY(expect_rparen(p));
  return fields;
}

ParseResult<FieldType> parse_column_type(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string word, parse_identifier(p));
  const std::string upper = unicode::to_upper(word);
  // BOOL and BOOLEAN share one type, so two words map to the same FieldType. The array's size is
  // spelled out and must grow with a new word, as must the list in the error text below.
  static constexpr std::array<std::pair<std::string_view, FieldType>, 9> kWords = {{
      {"TEXT", FieldType::Text},
      {"INTEGER", FieldType::Integer},
      {"REAL", FieldType::Real},
      {"BOOL", FieldType::Bool},
      {"BOOLEAN", FieldType::Bool},
      {"TIMESTAMPTZ", FieldType::Timestamptz},
      {"GEO", FieldType::Geo},
      {"VECTOR", FieldType::Vector},
      {"JSON", FieldType::Json},
  }};
  for (const auto& [w, ty] : kWords)
    if (upper == w) return ty;
  return ExpectedError{"TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON", word};
}

ParseResult<std::pair<bool, std::optional<std::pair<std::string, std::string>>>>
parse_column_default(Parser& p) {
  using Defaults = std::pair<bool, std::optional<std::pair<std::string, std::string>>>;
  if (!accept_keyword(p, Keyword::Default)) return Defaults{false, std::nullopt};
  const Token& t = peek_token(p);
  // The token stays under the cursor for the caller. After DEFAULT 5 in CREATE TABLE, the 5 is no
  // GENERATED clause either, so the check for ")" refuses it.
  if (!t.is(TokenKind::Ident)) return Defaults{false, std::nullopt};
  const std::string upper = unicode::to_upper(t.text);
  if (upper == "UUIDV4") {
    advance_token(p);
    QD_TRY(expect_lparen(p));
    QD_TRY(expect_rparen(p));
    return Defaults{true, std::nullopt};
  }
  if (upper == "UUIDV5") {
    advance_token(p);
    QD_TRY(expect_lparen(p));
    std::pair<std::string, std::string> v5;
    QD_ASSIGN_OR_RETURN(v5.first, parse_string_literal(p));
    QD_TRY(expect_comma(p));
    QD_ASSIGN_OR_RETURN(v5.second, parse_string_literal(p));
    QD_TRY(expect_rparen(p));
    return Defaults{false, std::move(v5)};
  }
  return Defaults{false, std::nullopt};
}

ParseResult<std::optional<GenExpr>> parse_generated_clause(Parser& p) {
  // Without GENERATED nothing is consumed and the result is an empty optional. Once the word is
  // taken the clause is committed, and what follows must be complete.
  if (!ident_is(peek_token(p), "GENERATED")) return std::optional<GenExpr>();
  advance_token(p);
  if (ident_is(peek_token(p), "ALWAYS")) advance_token(p);
  QD_TRY(expect_keyword(p, Keyword::As, "AS"));
  QD_TRY(expect_lparen(p));
  QD_ASSIGN_OR_RETURN(GenExpr expr, parse_gen_expression(p));
  QD_TRY(expect_rparen(p));
  if (ident_is(peek_token(p), "STORED")) advance_token(p);
  // Measured on the finished tree, so syntax errors are reported first. The limit itself is
  // allowed: 32 nested lower calls pass and 33 are refused. The number in the message is written
  // by hand and has to follow kMaxGenExprNesting.
  if (operation_levels(expr) > schema::kMaxGenExprNesting)
    return InvalidValueError{"generated expression nesting too deep (> 32 levels)"};
  return std::optional<GenExpr>(std::move(expr));
}

ParseResult<IndexKind> parse_index_kind(Parser& p) {
  QD_ASSIGN_OR_RETURN(std::string word, parse_identifier(p));
  std::string lower = unicode::to_lower(word);
  // Walks the enum by number, which needs the IndexKind values to run from 0 to kIndexKindCount -
  // 1 without gaps. The words in the error text are a separate list to keep in step.
  for (int i = 0; i < kIndexKindCount; ++i)
    if (lower == index_kind_word(static_cast<IndexKind>(i))) return static_cast<IndexKind>(i);
  return ExpectedError{"btree, hash, gin, gist, bm25, spatial, hnsw, or search", std::move(lower)};
}

ParseResult<schema::TableSchema> parse_create_table(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Table, "TABLE"));
  QD_ASSIGN_OR_RETURN(std::string name, parse_table_name(p));
  QD_TRY(expect_lparen(p));
  std::vector<FieldDef> declared;
  do {
    QD_ASSIGN_OR_RETURN(FieldDef f, parse_table_column(p));
    declared.push_back(std::move(f));
  } while (accept(p, TokenKind::Comma));
  QD_TRY(expect_rparen(p));
  // The columns are passed on just as declared, in written order; the built-in columns are added
  // by create_table_schema, not by this parser.
  return schema::create_table_schema(std::move(name), std::move(declared));
}

ParseResult<stmt::CreateIndex> parse_create_index(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Index, "INDEX"));
  stmt::CreateIndex out;
  // The index name is optional: when ON comes at once, out.name keeps its default value.
  if (!peek_token(p).is_keyword(Keyword::On)) {
    QD_ASSIGN_OR_RETURN(out.name, parse_identifier(p));
  }
  QD_TRY(expect_keyword(p, Keyword::On, "ON"));
  QD_ASSIGN_OR_RETURN(out.table, parse_table_name(p));
  QD_TRY(expect_keyword(p, Keyword::Using, "USING"));
  QD_ASSIGN_OR_RETURN(out.kind, parse_index_kind(p));
  QD_ASSIGN_OR_RETURN(out.fields, parse_field_list(p));
  return out;
}

ParseResult<stmt::AlterTable> parse_alter_table(Parser& p) {
  QD_TRY(expect_keyword(p, Keyword::Table, "TABLE"));
  stmt::AlterTable out;
  QD_ASSIGN_OR_RETURN(out.table, parse_table_name(p));
  const Token& action = peek_token(p);
  // Starts out as the error for an unknown action, so the chain below needs no final else. Its
  // text is built before any keyword is accepted, while the action is still the current token.
  ParseResult<schema::AlterTableOp> op = ExpectedError{"ADD, DROP, RENAME, or ALTER", token_debug_text(action)};
  if (accept_keyword(p, Keyword::Add)) op = parse_add_column(p);
  else if (accept_keyword(p, Keyword::Drop)) op = parse_drop_column(p);
  else if (accept_keyword(p, Keyword::Rename)) op = parse_rename(p);
  else if (accept_keyword(p, Keyword::Alter)) op = parse_alter_column(p);
  // Reached both by an unknown action and by a failure inside one of the four readers; either
  // error is handed on unchanged.
  if (!op.ok()) return std::move(op).error();
  out.op = std::move(op).value();
  return out;
}

}  // namespace quendal::sql
