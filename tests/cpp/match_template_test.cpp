// The MATCH template of a prepared query: which texts keep one, and that
// binding strings into it gives the record the parser gives for the same
// strings (the start, its key and hash, and every predicate), while values
// that do not fit it are left to the parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "sql/lexer.h"
#include "sql/match_template.h"
#include "sql/select_parser.h"

namespace quendal::sql {
namespace {

std::vector<Token> tokens_of(std::string_view text) {
  auto tokens = tokenize(text);
  EXPECT_TRUE(tokens.ok()) << text;
  return tokens.ok() ? *tokens : std::vector<Token>{Token::of(TokenKind::Eof)};
}

// What of a record the parameters can reach, as one text.
std::string record_text(const query::MatchQuery& q) {
  std::string s = std::to_string(static_cast<int>(q.start_kind)) + ":" + std::to_string(q.start_value);
  if (q.start_key) s += " key " + q.start_key->label + "/" + q.start_key->key;
  for (const query::MatchWhere& w : q.where_preds) {
    s += " | " + w.var + "." + w.field + " " + std::string(query::cmp_op_name(w.op)) + " ";
    if (auto* lit = std::get_if<query::MatchValue::Lit>(&w.value.kind)) s += json::to_string(lit->value);
    else s += "&" + std::get<query::MatchValue::Ref>(w.value.kind).name;
  }
  s += " hops " + std::to_string(q.hops.size()) + " items " + std::to_string(q.items.size());
  return s;
}

std::string parsed_text(const std::vector<Token>& tokens, const std::vector<json::Value>& params) {
  auto parsed = parse_select(std::span<const Token>(tokens), params);
  if (!parsed.ok()) return "error " + parse_error_text(parsed.error());
  return record_text(std::get<query::MatchQuery>(*parsed));
}

struct KeepCase {
  const char* text;
  bool kept;
};

class MatchTemplateKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(MatchTemplateKeeps, OnlyWhenEveryParameterFillsAPredicateValue) {
  EXPECT_EQ(MatchTemplate::make(tokens_of(GetParam().text)).has_value(), GetParam().kept) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MatchTemplateKeeps,
    ::testing::Values(
        KeepCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1", true},
        KeepCase{"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b)", true},
        KeepCase{"SELECT b.name FROM MATCH (a:people {_key: $1})-[:f]->(b {name: $2})", true},
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE a._key = $1 AND b._key != $1", true},
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE b.age BETWEEN $1 AND $2", true},
        // The start's hash comes from an unlabelled key, which no
        // predicate keeps.
        KeepCase{"SELECT b._key FROM MATCH (a)-[:f]->(b) WHERE a._key = $1", false},
        KeepCase{"SELECT b._key FROM MATCH ($1)-[:f]->(b)", false},
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE a._key = $1 LIMIT $2", false},
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE BM25(b.t, $1) > 1", false},
        KeepCase{"SELECT c._key FROM MATCH (a:p)-[:f]->(b) WHERE a._key = $1 WITH b MATCH (b)-[:f]->(c)", false},
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) UNION SELECT b._key FROM MATCH (a:q)-[:f]->(b)", false},
        KeepCase{"SELECT name FROM people WHERE _key = $1", false},
        // A literal that equals the marker of $1 is found twice.
        KeepCase{"SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE a._key = $1 AND b._key = '\x1f$1\x1fquendal-param'",
                 false}));

struct BindCase {
  const char* text;
  std::vector<json::Value> params;
  bool bound;  // false: the values do not fit and the parser answers
};

class MatchTemplateBinds : public ::testing::TestWithParam<BindCase> {};

TEST_P(MatchTemplateBinds, AsTheParserReads) {
  const BindCase& c = GetParam();
  std::vector<Token> tokens = tokens_of(c.text);
  std::optional<MatchTemplate> t = MatchTemplate::make(tokens);
  ASSERT_TRUE(t.has_value()) << c.text;
  std::optional<query::MatchQuery> bound = t->bind(c.params);
  ASSERT_EQ(bound.has_value(), c.bound) << c.text;
  EXPECT_EQ(t->fits(c.params), c.bound) << c.text;
  if (!bound) return;
  EXPECT_EQ(record_text(*bound), parsed_text(tokens, c.params)) << c.text;
  // A record bound before with other strings is rebound in place.
  query::MatchQuery reused = t->record();
  t->bind_into(std::vector<json::Value>(c.params.size(), json::Value("other")), reused);
  t->bind_into(c.params, reused);
  EXPECT_EQ(record_text(reused), record_text(*bound)) << c.text;
}

using V = json::Value;
const char* kOneHop = "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1";
const char* kTwoUses = "SELECT b._key FROM MATCH (a:p)-[:f]->(b) WHERE a._key = $1 AND b._key != $1 AND b.n = $2";
const char* kMaps = "SELECT b.name FROM MATCH (a:people {_key: $2})-[:f]->(b {name: $1}) WHERE b.x BETWEEN $1 AND 'z'";

INSTANTIATE_TEST_SUITE_P(
    Values, MatchTemplateBinds,
    ::testing::Values(BindCase{kOneHop, {V("p1")}, true}, BindCase{kOneHop, {V("")}, true},
                      BindCase{kOneHop, {V("a/b")}, true}, BindCase{kOneHop, {V("p1"), V(3.0)}, true},
                      BindCase{kOneHop, {}, false}, BindCase{kOneHop, {V(1.0)}, false},
                      BindCase{kOneHop, {V(nullptr)}, false}, BindCase{kTwoUses, {V("k"), V("n")}, true},
                      BindCase{kTwoUses, {V("k"), V(2.0)}, false}, BindCase{kTwoUses, {V("k")}, false},
                      BindCase{kMaps, {V("x"), V("y")}, true}, BindCase{kMaps, {V("y"), V("x")}, true},
                      BindCase{kMaps, {V(true), V("x")}, false}));

}  // namespace
}  // namespace quendal::sql
