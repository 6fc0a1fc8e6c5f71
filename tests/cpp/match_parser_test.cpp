// The graph query parsers, text to record: hop lists, starts and
// predicates, select items and WITH stages, and the shortest-path and
// several-source records. The records are shown as short texts so that a
// case is one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "sql/query_entry.h"

namespace quendal::sql {
namespace {

using query::MatchArith;
using query::MatchExpr;
using query::MatchQuery;
using query::MatchWhere;
using query::PatternHop;
using query::StartKind;
using query::WithExpr;

// Parses query texts and compares the resulting records with short expected strings. parse_as
// turns a text into one record type, and the *_text helpers print its hops, predicates, starts or
// expressions; names stored as hashes are turned back into words through this table. The
// parameterized suites keep one case per row for hops, starts and select items, while the later
// tests check whole records: stages, unions, shortest paths and several sources. No database is
// involved, so what is tested is where each part of a text ends up.
const char* kNamed[] = {"set", "Set", "SET", "t", "KNOWS", "hub", "Person", "Person/ann", "ann",
                        "people/bob", "users/k1", "users", "u1", "users/u1", "b"};

// Hashes cannot be reversed, so this hashes the known names until one matches. Zero stands for no
// type given. A name missing from kNamed shows up as a number, so a new case with a new type,
// label or slug needs an entry there. Set, set and SET are separate entries because case has to
// survive parsing.
std::string hash_name(uint64_t h) {
  if (h == 0) return "any";
  for (const char* name : kNamed)
    if (seahash(name) == h) return name;
  return std::to_string(h);
}

// Parses the text and takes out the record type the test expects. A parse error is reported here
// with its text. If the text parses to another record type, the caller gets a default Q, and its
// own comparisons have to show the difference.
template <typename Q>
Q parse_as(std::string_view text, std::vector<json::Value> params = {}) {
  auto q = parse_query(text, std::move(params));
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : parse_error_text(q.error()));
  if (!q.ok() || !std::holds_alternative<Q>(*q)) return Q{};
  return std::get<Q>(std::move(*q));
}

MatchQuery match(std::string_view text, std::vector<json::Value> params = {}) {
  return parse_as<MatchQuery>(text, std::move(params));
}

// Prints target, label, edge variable, type, bounds and direction, leaving out label and edge
// variable when unset. For example (a)<-[:KNOWS]-(b:Person) becomes "b:Person KNOWS 1..1 <". The
// backward flag is looked at before the undirected one.
std::string hop_text(const PatternHop& h) {
  std::string s = h.target_var;
  if (h.label) s += ":" + *h.label;
  if (h.edge_var) s += " e=" + *h.edge_var;
  s += " " + hash_name(h.type_hash) + " " + std::to_string(h.min_hops) + ".." + std::to_string(h.max_hops);
  s += h.backward ? " <" : h.undirected ? " -" : " >";
  return s;
}

std::string hops_text(const std::vector<PatternHop>& hops) {
  std::string s;
  for (const PatternHop& h : hops) s += (s.empty() ? "" : "; ") + hop_text(h);
  return s;
}

// Prints predicates in stored order, so the tests can check the order too. A literal appears as
// JSON, which makes numbers doubles (2 becomes 2.0) and puts strings in quotes. A reference to
// another variable appears as & and its name, so b and "b" stay distinct.
std::string preds_text(const std::vector<MatchWhere>& preds) {
  std::string s;
  for (const MatchWhere& w : preds) {
    s += s.empty() ? "" : ", ";
    s += w.var + "." + w.field + " " + std::string(query::cmp_op_name(w.op)) + " ";
    if (auto* lit = std::get_if<query::MatchValue::Lit>(&w.value.kind)) s += json::to_string(lit->value);
    else s += "&" + std::get<query::MatchValue::Ref>(w.value.kind).name;
  }
  return s;
}

// Puts the kind of start before its name. For StartAll the value is left out, since no node or
// collection goes with it.
std::string start_text(StartKind kind, uint64_t value) {
  switch (kind) {
    case StartKind::StartNode: return "node " + hash_name(value);
    case StartKind::StartCollection: return "collection " + hash_name(value);
    case StartKind::StartAll: return "all";
  }
  return "";
}

struct HopCase {
  std::string pattern;
  std::string hops;
};

class HopListTest : public testing::TestWithParam<HopCase> {};

// Each pattern begins with (a), which the select list names. The start itself is not part of the
// hop list, so a lone (a) gives an empty text.
TEST_P(HopListTest, ReadsHops) {
  MatchQuery q = match("SELECT a FROM MATCH " + GetParam().pattern);
  EXPECT_EQ(hops_text(q.hops), GetParam().hops) << GetParam().pattern;
}

// The rows fix how bounds are filled in. A missing lower bound is 1, a missing upper one after a
// comma is 100000, and a bare * or {} means exactly one hop. Bounds in braces after the arrow win
// over those in the brackets: *2 with {1,4} gives 1..4. Unnamed targets are numbered along the
// pattern, and an unnamed edge gets a name when it carries a map, since the map's conditions need
// a variable.
INSTANTIATE_TEST_SUITE_P(
    Patterns, HopListTest,
    testing::Values(HopCase{"(a)-->(b)", "b any 1..1 >"}, HopCase{"(a)<--(b)", "b any 1..1 <"},
                    HopCase{"(a)-[*]->(b)", "b any 1..1 >"}, HopCase{"(a)-[*2]->(b)", "b any 2..2 >"},
                    HopCase{"(a)-[*1..3]-(b)", "b any 1..3 -"},
                    HopCase{"(a)-[r:t*2]->{1,4}(b)", "b e=r t 1..4 >"},
                    HopCase{"(a)-->{3}(b)", "b any 3..3 >"}, HopCase{"(a)-->{2,}(b)", "b any 2..100000 >"},
                    HopCase{"(a)-->{,4}(b)", "b any 1..4 >"}, HopCase{"(a)-->{,}(b)", "b any 1..100000 >"},
                    HopCase{"(a)-->{}(b)", "b any 1..1 >"}, HopCase{"(a)-[*..3]->(b)", "b any 1..3 >"},
                    HopCase{"(a)-[*0..2]->(b)", "b any 0..2 >"},
                    HopCase{"(a)<-[:KNOWS]-(b:Person)", "b:Person KNOWS 1..1 <"},
                    HopCase{"(a)-->()-->()", "__anon_hop0 any 1..1 >; __anon_hop1 any 1..1 >"},
                    HopCase{"(a)-[{w: 1}]->()", "__anon_hop0 e=__anon_edge0 any 1..1 >"},
                    HopCase{"(a)-[:Set]->(b)", "b Set 1..1 >"}, HopCase{"(a)-[:SET]->(b)", "b SET 1..1 >"},
                    HopCase{"(a)-[:set]->(b)", "b set 1..1 >"},
                    HopCase{"(a)-[:'Set']->(b)", "b Set 1..1 >"},
                    HopCase{"(a)", ""}));

// Map conditions go before the WHERE ones. Within a hop the target's map comes before the edge's,
// although the edge is written first. The second query shows that entries of a map may follow each
// other without a comma.
TEST(MatchPredicates, MapsComeFirstInPatternOrder) {
  MatchQuery q = match("SELECT a FROM MATCH (a)-[e {w: 1}]->(b {x: 2}) WHERE b.y = 3");
  EXPECT_EQ(preds_text(q.where_preds), "b.x Eq 2.0, e.w Eq 1.0, b.y Eq 3.0");
  MatchQuery m = match("SELECT a FROM MATCH (a)-[r {a: 1 b: 2}]->(b)");
  EXPECT_EQ(preds_text(m.where_preds), "r.a Eq 1.0, r.b Eq 2.0");
}

// The expected start, its variable ("-" for none) and the predicates that remain once the start
// has been picked. A _key test used for the start must be gone from preds.
struct StartCase {
  std::string text;
  std::string start;
  std::string start_var;
  std::string preds;
  // The default lets rows without $1 leave out the parameters.
  std::vector<json::Value> params = {};
};

class MatchStartTest : public testing::TestWithParam<StartCase> {};

TEST_P(MatchStartTest, PicksStartAndKeepsTheRest) {
  MatchQuery q = match(GetParam().text, GetParam().params);
  EXPECT_EQ(start_text(q.start_kind, q.start_value), GetParam().start) << GetParam().text;
  EXPECT_EQ(q.start_var.value_or("-"), GetParam().start_var) << GetParam().text;
  EXPECT_EQ(preds_text(q.where_preds), GetParam().preds) << GetParam().text;
}

// An unlabelled name is itself the slug, so (hub) starts at node hub, while a label alone starts
// at the collection. A _key equality on the start variable narrows that to one node: label Person
// and key ann give Person/ann, and without a label just ann. A parameter works like the literal in
// both places. A key in the start's map counts wherever it stands in the map, and the other
// entries stay as predicates. BETWEEN 18 AND 30 is split into Gte 18 and Lte 30.
INSTANTIATE_TEST_SUITE_P(
    Starts, MatchStartTest,
    testing::Values(
        StartCase{"SELECT b FROM MATCH (hub)-[:KNOWS]->(b)", "node hub", "hub", ""},
        StartCase{"SELECT a FROM MATCH (a:Person)", "collection Person", "a", ""},
        StartCase{"SELECT b FROM MATCH (:Person)-->(b)", "collection Person", "-", ""},
        StartCase{"SELECT b FROM MATCH ()-->(b)", "all", "-", ""},
        StartCase{"SELECT b FROM MATCH ($1)-->(b)", "node hub", "hub", "", {"hub"}},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a._key = 'ann'", "node Person/ann", "a", ""},
        StartCase{"SELECT b FROM MATCH (a)-->(b) WHERE a._key = 'ann'", "node ann", "a", ""},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a._key = $1", "node Person/ann", "a", "", {"ann"}},
        // Only the first string equality picks; every other _key test stays.
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a._key = 5", "collection Person", "a",
                  "a._key Eq 5.0"},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a._key = 'ann' AND a._key = 'b'",
                  "node Person/ann", "a", "a._key Eq \"b\""},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a._key != 'ann'", "collection Person", "a",
                  "a._key Neq \"ann\""},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE b._key = 'x'", "collection Person", "a",
                  "b._key Eq \"x\""},
        // The first node's map filters, before the hop maps, through the rule.
        StartCase{"SELECT b FROM MATCH (a:people {name: 'Bob', _key: 'bob'})-->(b {x: 1})", "node people/bob",
                  "a", "a.name Eq \"Bob\", b.x Eq 1.0"},
        StartCase{"SELECT b FROM MATCH ({x: 1})-->(b)", "all", "-", "__anon_start.x Eq 1.0"},
        StartCase{"SELECT b FROM MATCH (a:Person)-->(b) WHERE a.age BETWEEN 18 AND 30", "collection Person", "a",
                  "a.age Gte 18.0, a.age Lte 30.0"}));

// BM25 and ST_DWITHIN tests go to filter_fns in text order, and the plain comparison between them
// goes to where_preds.
TEST(MatchWhereFilters, FilterCallsAreKeptApart) {
  MatchQuery q = match(
      "SELECT d FROM MATCH (d:docs) WHERE BM25(d.body, 'graph db') > 1.5 AND d.lang = 'en' AND "
      "ST_DWITHIN(d.loc, POINT(13.4 52.5), 1000)");
  EXPECT_EQ(preds_text(q.where_preds), "d.lang Eq \"en\"");
  ASSERT_EQ(q.filter_fns.size(), 2u);
  auto& bm25 = std::get<query::MatchFilterFn::Bm25>(q.filter_fns[0].kind);
  EXPECT_EQ(bm25.field, "body");
  EXPECT_EQ(bm25.query, "graph db");
  EXPECT_EQ(bm25.threshold, 1.5);
  EXPECT_EQ(bm25.op, query::CmpOp::Gt);
  // POINT takes longitude first, so 13.4 has to land in lon and 52.5 in lat; swapping them would
  // silently move the point.
  auto& near = std::get<query::MatchFilterFn::StDWithin>(q.filter_fns[1].kind);
  EXPECT_EQ(near.lat, 52.5);
  EXPECT_EQ(near.lon, 13.4);
  EXPECT_EQ(near.max_meters, 1000.0);
}

// A field is stored as the key "b.score", while a computed order is stored as a score expression
// and leaves the key unset. In BM25(...) * 2 the product is the top of that expression. Order is
// ascending unless DESC is given.
TEST(MatchOrderBy, KeyOrScore) {
  MatchQuery q = match("SELECT b FROM MATCH (a)-->(b) ORDER BY b.score DESC LIMIT 3");
  EXPECT_EQ(q.order_key.value_or("-"), "b.score");
  EXPECT_FALSE(q.order_asc);
  EXPECT_EQ(q.limit.value_or(0), 3u);
  MatchQuery s = match("SELECT b FROM MATCH (a)-->(b) ORDER BY BM25(b.body, 'x') * 2");
  EXPECT_FALSE(s.order_key.has_value());
  ASSERT_TRUE(s.order_score.has_value());
  EXPECT_TRUE(std::holds_alternative<query::ScoreExpr::Mul>(s.order_score->kind));
  EXPECT_TRUE(s.order_asc);
}

// Indexed by the position of the alternative held in MatchExpr's kind, so the order must follow
// that variant. For example COUNT(*) holds alternative 4, CountAll. A new alternative needs its
// name at the same position, or the names after it shift.
const char* kExprNames[] = {"VarField", "WholeVar", "CountDistinct", "Sum", "CountAll", "Avg", "Min", "Max",
                            "PathAvg", "PathSum", "PathMin", "PathMax", "PathProduct", "PathFirst",
                            "PathLast", "Case", "AgeDays", "AgeHours", "Now", "JsonArrayLength", "PathFn",
                            "Text", "CountValues"};

struct ItemCase {
  std::string item;
  std::string kind;
  std::string alias;
};

class MatchItemTest : public testing::TestWithParam<ItemCase> {};

// The size check is an ASSERT because the lines after it read the first item.
TEST_P(MatchItemTest, KindAndAlias) {
  MatchQuery q = match("SELECT " + GetParam().item + " FROM MATCH (n)");
  ASSERT_EQ(q.items.size(), 1u);
  EXPECT_EQ(kExprNames[q.items[0].expr.kind.index()], GetParam().kind) << GetParam().item;
  EXPECT_EQ(q.items[0].alias, GetParam().alias) << GetParam().item;
}

// Without AS, a field keeps its variable in the alias (n.name), n.* gives n, and a function gives
// its name in lower case however it was written. Joining text with || or with the concat functions
// gives "text". length, nodes and relationships share the kind PathFn and differ here by alias.
// COUNT(DISTINCT *) is read as plain COUNT(*), while COUNT over a variable or field is a kind of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Items, MatchItemTest,
    testing::Values(ItemCase{"n", "VarField", "n"}, ItemCase{"n.*", "WholeVar", "n"},
                    ItemCase{"n.name", "VarField", "n.name"}, ItemCase{"n.name AS who", "VarField", "who"},
                    ItemCase{"n.name AS count", "VarField", "count"},
                    ItemCase{"COUNT(*)", "CountAll", "count"}, ItemCase{"COUNT(DISTINCT *)", "CountAll", "count"},
                    ItemCase{"COUNT(n)", "CountValues", "count"}, ItemCase{"COUNT(n.age)", "CountValues", "count"},
                    ItemCase{"COUNT(DISTINCT n.age)", "CountDistinct", "count"},
                    ItemCase{"COUNT(DISTINCT n)", "CountDistinct", "count"},
                    ItemCase{"SUM(n.x)", "Sum", "sum"}, ItemCase{"avg(n.x)", "Avg", "avg"},
                    ItemCase{"MIN(n.x)", "Min", "min"}, ItemCase{"MAX(n.x)", "Max", "max"},
                    ItemCase{"path_sum(p.w)", "PathSum", "path_sum"},
                    ItemCase{"PATH_PRODUCT(p.w)", "PathProduct", "path_product"},
                    ItemCase{"PATH_LAST(p.w)", "PathLast", "path_last"},
                    ItemCase{"CASE WHEN n.x > 5 THEN 'big' ELSE 'small' END", "Case", "case"},
                    ItemCase{"AGE_DAYS(n.born)", "AgeDays", "age_days"},
                    ItemCase{"age_hours(n.born)", "AgeHours", "age_hours"}, ItemCase{"Now()", "Now", "now"},
                    ItemCase{"JSON_ARRAY_LENGTH(n.tags)", "JsonArrayLength", "json_array_length"},
                    ItemCase{"length(p)", "PathFn", "length"}, ItemCase{"nodes(p)", "PathFn", "nodes"},
                    ItemCase{"RELATIONSHIPS(p)", "PathFn", "relationships"},
                    ItemCase{"n.first || ' ' || n.last", "Text", "text"},
                    ItemCase{"concat(n.x, 'y')", "Text", "text"},
                    ItemCase{"CONCAT_WS(', ', n.a || n.b, n.c)", "Text", "text"},
                    ItemCase{"LOWER(n.x || 'Y') AS l", "Text", "l"}));

// Puts parentheses around each operation, so the text shows how the tree is grouped and not just
// the order of its operands. The field "*" stands for a whole variable and is printed as the
// variable alone.
std::string arith_text(const MatchArith& a) {
  if (auto* f = std::get_if<MatchArith::Field>(&a.kind)) return f->var + (f->field == "*" ? "" : "." + f->field);
  if (auto* l = std::get_if<MatchArith::Lit>(&a.kind)) return json::f64_text(l->value);
  auto bin = [](const char* op, const auto& b) {
    return std::string("(") + arith_text(*b.left) + op + arith_text(*b.right) + ")";
  };
  if (auto* b = std::get_if<MatchArith::Mul>(&a.kind)) return bin("*", *b);
  if (auto* b = std::get_if<MatchArith::Add>(&a.kind)) return bin("+", *b);
  if (auto* b = std::get_if<MatchArith::Sub>(&a.kind)) return bin("-", *b);
  // Division is the one alternative left at this point; std::get would throw on anything else.
  return bin("/", std::get<MatchArith::Div>(a.kind));
}

// The counterpart of arith_text for WITH items, which can also hold a bare name such as total.
std::string with_text(const WithExpr& e) {
  if (auto* f = std::get_if<WithExpr::Field>(&e.kind)) return f->var + "." + f->field;
  if (auto* n = std::get_if<WithExpr::Name>(&e.kind)) return n->name;
  if (auto* l = std::get_if<WithExpr::Lit>(&e.kind)) return json::f64_text(l->value);
  auto bin = [](const char* op, const auto& b) {
    return std::string("(") + with_text(*b.left) + op + with_text(*b.right) + ")";
  };
  if (auto* b = std::get_if<WithExpr::Mul>(&e.kind)) return bin("*", *b);
  if (auto* b = std::get_if<WithExpr::Add>(&e.kind)) return bin("+", *b);
  if (auto* b = std::get_if<WithExpr::Sub>(&e.kind)) return bin("-", *b);
  return bin("/", std::get<WithExpr::Div>(e.kind));
}

// Grouping matters for the value: with 10, 4 and 3, (a-b)-c is 3 but a-(b-c) would be 9. In the
// third item the parameter has become the literal 2.5, and the written parentheses override the
// precedence of division.
TEST(MatchArithmetic, ProductsBindTighterAndChainsGroupLeft) {
  MatchQuery q = match("SELECT SUM(a.x + b.y * 2) AS s, SUM(a - b - c) AS t, AVG(($1 + a) / 2) FROM MATCH (a)",
                       {json::Value(2.5)});
  ASSERT_EQ(q.items.size(), 3u);
  EXPECT_EQ(arith_text(std::get<MatchExpr::Sum>(q.items[0].expr.kind).arith), "(a.x+(b.y*2.0))");
  EXPECT_EQ(arith_text(std::get<MatchExpr::Sum>(q.items[1].expr.kind).arith), "((a-b)-c)");
  EXPECT_EQ(arith_text(std::get<MatchExpr::Avg>(q.items[2].expr.kind).arith), "((2.5+a)/2.0)");
}

// A single stage that uses many forms at once. Without AS, a WITH item takes the field name alone
// (score), unlike a select item, which would be b.score. COUNT(*) and COUNT() carry no expression,
// shown as "-". In the start pattern's own WHERE, names without a variable belong to u, and the
// unquoted b in owner = b becomes a reference to the earlier variable.
TEST(MatchWithStages, ItemsAliasesAndStageStarts) {
  MatchQuery q = match(
      "SELECT c.name FROM MATCH (a:people)-[:KNOWS]->(b) WITH b.score, b.name AS n, total, a + b * c AS r, "
      "SUM(b.x * 2) AS s, COUNT(*) AS k, COUNT() AS k2 MATCH (u:users WHERE active = TRUE AND _key = 'k1' AND "
      "owner = b)-[:t]->(c {x: 1}) WHERE c.age > 30 AND u._key = 'k2'");
  ASSERT_TRUE(q.with_stages.has_value());
  ASSERT_EQ(q.with_stages->size(), 1u);
  const query::WithStage& st = q.with_stages->front();
  std::vector<std::string> aliases, exprs;
  for (const auto& item : st.items) {
    aliases.push_back(item.alias);
    exprs.push_back(item.expr ? with_text(*item.expr) : "-");
  }
  EXPECT_EQ(aliases, (std::vector<std::string>{"score", "n", "total", "r", "s", "k", "k2"}));
  EXPECT_EQ(exprs, (std::vector<std::string>{"b.score", "b.name", "total", "(a+(b*c))", "(b.x*2.0)", "-", "-"}));
  // The key written inside the start pattern picks the node, so u._key = 'k2' from the outer WHERE
  // remains a predicate.
  EXPECT_EQ(start_text(st.start_kind, st.start_value), "node users/k1");
  EXPECT_EQ(st.start_var.value_or("-"), "u");
  EXPECT_EQ(st.start_label.value_or("-"), "users");
  // Stage WHERE, then the start pattern's conditions, then the hop maps.
  EXPECT_EQ(preds_text(st.where_preds),
            "c.age Gt 30.0, u._key Eq \"k2\", u.active Eq true, u.owner Eq &b, c.x Eq 1.0");
  // A stage keeps the key test that picked its start in a separate list, where the first MATCH of
  // a query just drops it from its predicates.
  EXPECT_EQ(preds_text(st.start_key_conds), "u._key Eq \"k1\"");
  EXPECT_EQ(hops_text(st.hops), "c t 1..1 >");
}

// A quoted slug is a start without variable or label. In the second stage b has no label, so its
// key is used as the whole slug, u1. Stages stand in text order, and each holds the MATCH that
// follows its WITH.
TEST(MatchWithStages, StartsOfOtherShapes) {
  MatchQuery q = match(
      "SELECT f FROM MATCH (a) WITH a MATCH ('users/k1')-[:t]->(f) WITH f MATCH (b)<--(g) WHERE b._key = 'u1' "
      "AND g.owner = f");
  ASSERT_EQ(q.with_stages->size(), 2u);
  const auto& first = (*q.with_stages)[0];
  EXPECT_EQ(start_text(first.start_kind, first.start_value), "node users/k1");
  EXPECT_FALSE(first.start_var.has_value());
  EXPECT_FALSE(first.start_label.has_value());
  const auto& second = (*q.with_stages)[1];
  EXPECT_EQ(start_text(second.start_kind, second.start_value), "node u1");
  EXPECT_EQ(preds_text(second.where_preds), "g.owner Eq &f");
  EXPECT_EQ(preds_text(second.start_key_conds), "b._key Eq \"u1\"");
  EXPECT_FALSE(second.start_label.has_value());
}

// Three selects give three arms side by side, not a nested pair, and each arm keeps its own select
// list and start.
TEST(MatchUnion, ArmsInTextOrder) {
  auto u = parse_as<MatchUnionQuery>(
      "SELECT a.name FROM MATCH (a:users) UNION SELECT b.name, b.age FROM MATCH (b:people) UNION SELECT c "
      "FROM MATCH (c)");
  ASSERT_EQ(u.arms.size(), 3u);
  EXPECT_EQ(u.arms[1].items.size(), 2u);
  EXPECT_EQ(u.arms[2].start_var.value_or("-"), "c");
}

// The first _key equality on each endpoint becomes its slug, prefixed by the label. The later
// a._key = 'z' stays as an endpoint condition, and the ALL test over the nodes goes to its own
// list. The false in order_by means descending.
TEST(ShortestRecord, EdgeTypeRangeAndConditions) {
  auto q = parse_as<query::ShortestPathQuery>(
      "SELECT length(p) FROM MATCH shortest(a:users)-[p:KNOWS*..6]->(b:users) WHERE a._key = 'x' AND "
      "b.active = true AND b._key = 'y' AND a._key = 'z' AND ALL(n IN nodes(p) WHERE n.age > 18) "
      "ORDER BY a.name DESC LIMIT 2");
  EXPECT_EQ(q.start_slug, "users/x");
  EXPECT_EQ(q.end_slug, "users/y");
  EXPECT_EQ(q.path_var.value_or("-"), "p");
  EXPECT_EQ(hash_name(q.type_hash), "KNOWS");
  EXPECT_EQ(q.max_hops.value_or(0), 6u);
  EXPECT_EQ(preds_text(q.endpoint_conds), "b.active Eq true, a._key Eq \"z\"");
  ASSERT_EQ(q.path_conds.size(), 1u);
  EXPECT_EQ(q.path_conds[0].quantifier, query::PathQuantifier::All);
  EXPECT_EQ(q.path_conds[0].field, "age");
  EXPECT_EQ(q.order_by, (std::pair<std::string, bool>{"a.name", false}));
  EXPECT_EQ(q.limit.value_or(0), 2u);
  // Without labels the keys are the slugs themselves. A bare * sets no upper bound here, although
  // the same * in a plain pattern means one hop.
  auto any = parse_as<query::ShortestPathQuery>(
      "SELECT a._key FROM MATCH SHORTEST(a)-[*]->(b) WHERE a._key = 'x' AND b._key = 'y'");
  EXPECT_EQ(any.start_slug, "x");
  EXPECT_EQ(any.type_hash, 0u);
  EXPECT_FALSE(any.max_hops.has_value());
}

// Prints like preds_text, but the value of a condition here is printed straight as JSON, with no
// form for references.
std::string conditions_text(const query::MultiSourceQuery& q) {
  std::string s;
  for (const auto& c : q.conditions) {
    s += s.empty() ? "" : ", ";
    s += c.alias + "." + c.field + " " + std::string(query::cmp_op_name(c.op)) + " " + json::to_string(c.value);
  }
  return s;
}

// A collection without AS goes by its own name, so orders is its alias. The select list may say
// o.total even though no source is called o: the parse succeeds without matching the names.
TEST(MultiSourceRecord, CollectionsAndAliases) {
  auto q = parse_as<query::MultiSourceQuery>(
      "SELECT u.name, o.total FROM users AS u, orders WHERE u.age > 3 AND orders.total = 5 ORDER BY u.age DESC "
      "LIMIT 10");
  ASSERT_EQ(q.sources.size(), 2u);
  EXPECT_EQ(std::get<query::FromSource::Collection>(q.sources[0].kind).alias, "u");
  EXPECT_EQ(hash_name(std::get<query::FromSource::Collection>(q.sources[0].kind).collection_hash), "users");
  EXPECT_EQ(std::get<query::FromSource::Collection>(q.sources[1].kind).alias, "orders");
  EXPECT_EQ(conditions_text(q), "u.age Gt 3.0, orders.total Eq 5.0");
  EXPECT_EQ(q.order_key.value_or("-"), "u.age");
  EXPECT_FALSE(q.order_asc);
  EXPECT_EQ(q.limit.value_or(0), 10u);
}

// Map conditions stay inside the pattern's own query, while WHERE conditions go to the outer one,
// even those on the pattern's variable a. The exception is the first a._key equality, which picks
// the inner start. The second one, 'u2', is an ordinary outer condition.
TEST(MultiSourceRecord, PatternSourceKeepsMapsAndHandsWhereToTheQuery) {
  auto q = parse_as<query::MultiSourceQuery>(
      "SELECT p.title, b.name FROM posts AS p, MATCH (a:users {name: 'Ann'})-->(b {x: 1}) WHERE "
      "p.hidden = false AND a._key = 'u1' AND a._key = 'u2'");
  ASSERT_EQ(q.sources.size(), 2u);
  const MatchQuery& m = std::get<query::FromSource::Match>(q.sources[1].kind).query;
  EXPECT_EQ(start_text(m.start_kind, m.start_value), "node users/u1");
  EXPECT_EQ(preds_text(m.where_preds), "a.name Eq \"Ann\", b.x Eq 1.0");
  EXPECT_EQ(conditions_text(q), "p.hidden Eq false, a._key Eq \"u2\"");
}

TEST(MultiSourceRecord, ShortestSourceConditionsOnOtherNamesGoToTheQuery) {
  auto q = parse_as<query::MultiSourceQuery>(
      "SELECT a.name FROM posts AS p, MATCH shortest(a:users)-[r:KNOWS]->(b:users) WHERE a._key = 'u1' AND "
      "b._key = 'u2' AND p.hidden = false AND b.x = 1");
  const auto& s = std::get<query::FromSource::Shortest>(q.sources[1].kind).query;
  EXPECT_EQ(s.start_slug, "users/u1");
  EXPECT_EQ(s.end_slug, "users/u2");
  EXPECT_EQ(s.path_var.value_or("-"), "r");
  EXPECT_EQ(preds_text(s.endpoint_conds), "b.x Eq 1.0");
  EXPECT_EQ(conditions_text(q), "p.hidden Eq false");
}

}  // namespace
}  // namespace quendal::sql
