// The SELECT front end through the query entry: text to step plans (shown
// in their JSON form), the lowering of sources and WHERE conditions, the
// tail of the plan, select-item texts, $n binding, and the errors of the
// front end, including every token left after a complete query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash.h"
#include "query/plan/plan_json.h"
#include "sql/query_entry.h"

namespace quendal::sql {
namespace {

// Collection and node hashes of the plans below, shown by name.
const char* kHashed[] = {"docs", "users", "users/u1", "c", "t", "places", "items"};

// Plans hold collections and nodes as decimal hashes; one that belongs to a name in kHashed is
// replaced by H(name), which keeps the expected plans readable. A collection outside that list
// keeps its digits, so a case with a new name needs an entry there first. A node is hashed as
// collection, slash and key in one string: users with _key 'u1' is found as users/u1.
std::string shown(std::string s) {
  for (const char* name : kHashed) {
    std::string h = std::to_string(seahash(name));
    // The position is set by the condition before the body reads it. A round replaces one
    // occurrence and the search starts again from the front, until the number is gone.
    for (size_t at; (at = s.find(h)) != std::string::npos;)
      s.replace(at, h.size(), std::string("H(") + name + ")");
  }
  return s;
}

// Either outcome becomes one string, the plan or the message behind "error: ", so a query that is
// wrongly accepted or refused fails its comparison with both texts visible.
std::string plan(std::string_view text, std::vector<json::Value> params = {}) {
  auto q = parse_query(text, std::move(params));
  if (!q.ok()) return "error: " + parse_error_text(q.error());
  // The step list is read from a PipelineQuery; if the variant holds another alternative, std::get
  // throws std::bad_variant_access, which GoogleTest reports as a failure of that case.
  return shown(query::step_list_json(std::get<PipelineQuery>(*q).plan));
}

// Shared by both fixtures with two readings of expected: the step list for SelectPlanTest, and for
// SelectErrorTest the message without its "error: " prefix.
struct Case {
  std::string text;
  std::string expected;
  // Values for $1, $2 and so on, in order. Where one becomes a string argument of a function it is
  // escaped like a literal: 100% followed by the bytes 0x01 and 0x02 turns into 100%25%01%02. The
  // underscore becomes %5F, so x__y is stored as x%5F%5Fy and cannot be taken for the __ that
  // separates pieces. The percent sign has to be escaped too, or a text that already contains %5F
  // would look the same as an underscore.
  std::vector<json::Value> params = {};
};

// Carries the suites for sources, conditions, the tail and select items. A plain SELECT * adds no
// projection step, while columns and computed items become texts in one Select step: LOWER(name)
// is __FUNC__LOWER__name and COUNT(*) is __AGG__COUNT__*. Score functions go to ScoreProject
// instead, as expression trees with their alias. SUBSTRING cuts its numbers to integers and joins
// them into one escaped piece, so 1.9 and 3.2 end up as 1%5F3.
class SelectPlanTest : public testing::TestWithParam<Case> {};

TEST_P(SelectPlanTest, Lowers) {
  EXPECT_EQ(plan(GetParam().text, GetParam().params), GetParam().expected) << GetParam().text;
}

// The source step is picked from the conditions joined by AND at the top level, and the one that
// supplies it leaves the filters. With age > 3 AND _key = 'u1' AND _key = 'u2', the first key
// becomes One and the second stays as WhereEq. Inside OR, or compared with the number 5, _key is
// an ordinary filter. A spatial or vector source carries no collection, so a _collection test
// follows it directly. FROM ALL needs no such test and keeps the conditions in written order
// behind All. A VECTOR_NEAR count of 2.7 is cut to 2.
INSTANTIATE_TEST_SUITE_P(
    Sources, SelectPlanTest,
    testing::Values(
        Case{"SELECT * FROM docs", R"([{"Collection":H(docs)}])"},
        Case{"SELECT * FROM ALL WHERE a = 1", R"(["All",{"WhereEq":["a",1.0]}])"},
        Case{"SELECT * FROM public.docs", R"([{"Collection":H(docs)}])"},
        Case{"SELECT * FROM PUBLIC.docs", R"([{"Collection":H(docs)}])"},
        Case{"select d.* from docs", R"([{"Collection":H(docs)}])"},
        // A _key equality with a text value is the source; the first one wins.
        Case{"SELECT name FROM users WHERE _key = 'u1' AND age > 3",
             R"([{"One":H(users/u1)},{"WhereGt":["age",3.0]},{"Select":["name"]}])"},
        Case{"SELECT * FROM users WHERE age > 3 AND _key = 'u1' AND _key = 'u2'",
             R"([{"One":H(users/u1)},{"WhereGt":["age",3.0]},{"WhereEq":["_key","u2"]}])"},
        Case{"SELECT * FROM users WHERE _key = $1", R"([{"One":H(users/u1)}])", {"u1"}},
        Case{"SELECT * FROM users WHERE _key = 5",
             R"([{"Collection":H(users)},{"WhereEq":["_key",5.0]}])"},
        Case{"SELECT * FROM users WHERE _key = 'u1' OR a = 1",
             R"([{"Collection":H(users)},{"WhereOr":[[{"WhereEq":["_key","u1"]}],[{"WhereEq":["a",1.0]}]]}])"},
        Case{"SELECT * FROM users WHERE _key != 'u1'",
             R"([{"Collection":H(users)},{"WhereNeq":["_key","u1"]}])"},
        // Spatial distance tests, else VECTOR_NEAR, come before the collection test.
        Case{"SELECT * FROM places WHERE kind = 'cafe' AND ST_DWITHIN(location, POINT(13.4 52.5), 1000)",
             R"([{"StDWithin":[52.5,13.4,1000.0]},{"WhereEq":["_collection","places"]},{"WhereEq":["kind","cafe"]}])"},
        Case{"SELECT * FROM places WHERE VECTOR_NEAR(emb, [1, 0], 2.7) AND ST_DISTANCE(g, POINT(1 2), 5)",
             R"([{"StDistance":["g",2.0,1.0,5.0]},{"WhereEq":["_collection","places"]},{"VectorNear":{"field":"emb","query":[1.0,0.0],"k":2}}])"},
        Case{"SELECT * FROM items WHERE a = 1 AND VECTOR_NEAR(emb, [1, 0], 2)",
             R"([{"VectorNear":{"field":"emb","query":[1.0,0.0],"k":2}},{"WhereEq":["_collection","items"]},{"WhereEq":["a",1.0]}])"},
        Case{"SELECT * FROM ALL WHERE ST_DWITHIN(l, POINT(1 2), 3) AND a = 1",
             R"(["All",{"StDWithin":[2.0,1.0,3.0]},{"WhereEq":["a",1.0]}])"}));

// Conditions joined by AND become separate steps in written order; a parenthesised AND becomes a
// WhereOr with one branch, which means the same. Numbers written in the query print as doubles,
// 7.0, while a parameter keeps its JSON form, 7. ANY over one element is lowered to WhereEq, over
// two to WhereIn. IS NOT NULL is WhereIsNull with the flag true. Points are written longitude
// first and stored latitude first, so the corner 2 1 becomes [1.0,2.0]. A typo value of -3 is held
// at 0.
INSTANTIATE_TEST_SUITE_P(
    Conditions, SelectPlanTest,
    testing::Values(
        Case{"SELECT * FROM t WHERE NOT a = 1 AND (b = 2 OR c = 3)",
             R"([{"Collection":H(t)},{"WhereNot":{"WhereEq":["a",1.0]}},{"WhereOr":[[{"WhereEq":["b",2.0]}],[{"WhereEq":["c",3.0]}]]}])"},
        Case{"SELECT * FROM t WHERE (a = 1 AND b = 2)",
             R"([{"Collection":H(t)},{"WhereOr":[[{"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]}]]}])"},
        Case{"SELECT * FROM t WHERE z = ANY([7]) AND w = ANY([7, 8])",
             R"([{"Collection":H(t)},{"WhereEq":["z",7.0]},{"WhereIn":["w",[7.0,8.0]]}])"},
        Case{"SELECT * FROM t WHERE x = ANY($1)", R"([{"Collection":H(t)},{"WhereEq":["x",7]}])",
             {json::Value(json::Array{7})}},
        Case{"SELECT * FROM t WHERE x = ANY($1)",
             R"([{"Collection":H(t)},{"WhereIn":["x",[7,8]]}])", {json::Value(json::Array{7, 8})}},
        Case{"SELECT * FROM t WHERE n = $1 AND n > $1",
             R"([{"Collection":H(t)},{"WhereEq":["n",3]},{"WhereGt":["n",3]}])", {3}},
        Case{"SELECT * FROM t WHERE a BETWEEN 1 AND 2 AND b NOT IN (1) AND c ILIKE 'x%' AND d IS NOT NULL",
             R"([{"Collection":H(t)},{"WhereBetween":["a",1.0,2.0]},{"WhereNot":{"WhereIn":["b",[1.0]]}},{"Like":["c","x%",true]},{"WhereIsNull":["d",true]}])"},
        Case{"SELECT * FROM t WHERE tags @> ['red' 'blue'] AND SEARCH('y', typo = -3) AND BM25(body, 'red') >= 1.5",
             R"([{"Collection":H(t)},{"ArrayContains":["tags",["red","blue"]]},{"SearchFilter":["y",0]},{"Bm25Filter":["body","red",1.5]}])"},
        Case{"SELECT * FROM t WHERE ST_WITHIN(g, POLYGON((0 0, 2 0, 2 1))) AND ST_AREA(g, 5)",
             R"([{"Collection":H(t)},{"StWithin":[[0.0,0.0],[0.0,2.0],[1.0,2.0]]},{"StArea":["g",5.0]}])"},
        Case{"SELECT * FROM t WHERE ST_CONTAINS(a, POINT(1 2)) AND ST_CONTAINS(a, POLYGON((1 2))) AND "
             "ST_INTERSECTS(g, POLYGON((3 4))) AND ST_LENGTH(r, 1) AND ST_PERIMETER(r, 2)",
             R"([{"Collection":H(t)},{"StContainsPoint":[2.0,1.0]},{"StContains":[[2.0,1.0]]},{"StIntersects":[[4.0,3.0]]},{"StLength":["r",1.0]},{"StPerimeter":["r",2.0]}])"},
        // The comparison operators keep their own order apart from CmpOp's.
        Case{"SELECT * FROM t WHERE a > 1 AND b < 2 AND c >= 3 AND d <= 4 AND e != 5",
             R"([{"Collection":H(t)},{"WhereGt":["a",1.0]},{"WhereLt":["b",2.0]},{"WhereGte":["c",3.0]},{"WhereLte":["d",4.0]},{"WhereNeq":["e",5.0]}])"}));

// Steps come in a fixed order: source, WHERE filters, GroupBy, Having, Distinct, sort, Skip, Take
// and last the projection. Skip therefore precedes Take even when LIMIT is written before OFFSET.
// Of two LIMITs the later one counts. A BM25 call in ORDER BY sorts descending by default, but
// sorting by its alias s is ascending unless DESC is written. A LIMIT of 10^30 is still a finite
// double and saturates at 2^64 - 1, and 2.7 is cut to 2.
INSTANTIATE_TEST_SUITE_P(
    Tail, SelectPlanTest,
    testing::Values(
        Case{"SELECT * FROM t ORDER BY price", R"([{"Collection":H(t)},{"Sort":[["price",true]]}])"},
        Case{"SELECT * FROM t ORDER BY price DESC, name",
             R"([{"Collection":H(t)},{"Sort":[["price",false],["name",true]]}])"},
        Case{"SELECT * FROM t ORDER BY a ASC, b->c DESC, d->>e",
             R"([{"Collection":H(t)},{"Sort":[["a",true],["__JP_OBJ__b__c",false],["__JP_TEXT__d__e",true]]}])"},
        Case{"SELECT * FROM t ORDER BY BM25(body, 'x')",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"x"}},"ascending":false}}])"},
        // One bare distance call sorts nearest first; a similarity, or
        // arithmetic over a distance, highest first; ASC and DESC as written.
        Case{"SELECT * FROM t ORDER BY ST_DISTANCE(g, POINT(1 2))",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"StDistance":{"field":"g","lat":2.0,"lon":1.0}},"ascending":true}}])"},
        Case{"SELECT * FROM t ORDER BY VECTOR_L2(e, [1])",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"VectorL2":{"field":"e","query":[1.0]}},"ascending":true}}])"},
        Case{"SELECT * FROM t ORDER BY (VECTOR_L1(e, [1])) DESC",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"VectorL1":{"field":"e","query":[1.0]}},"ascending":false}}])"},
        Case{"SELECT * FROM t ORDER BY VECTOR_DOT(e, [1])",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"VectorDot":{"field":"e","query":[1.0]}},"ascending":false}}])"},
        Case{"SELECT * FROM t ORDER BY -VECTOR_L1(e, [1])",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Neg":{"VectorL1":{"field":"e","query":[1.0]}}},"ascending":false}}])"},
        Case{"SELECT * FROM t ORDER BY VECTOR_L2(e, [1]) + 0",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Add":[{"VectorL2":{"field":"e","query":[1.0]}},{"Lit":0.0}]},"ascending":false}}])"},
        Case{"SELECT * FROM t ORDER BY -price ASC",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Neg":{"Field":"price"}},"ascending":true}}])"},
        Case{"SELECT *, BM25(body, 'x') AS s FROM t ORDER BY s",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"x"}},"ascending":true}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"x"}},"s"]]}])"},
        Case{"SELECT *, BM25(body, 'x') AS s FROM t ORDER BY s DESC",
             R"([{"Collection":H(t)},{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"x"}},"ascending":false}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"x"}},"s"]]}])"},
        Case{"SELECT *, BM25(body, 'x') FROM t",
             R"([{"Collection":H(t)},{"ScoreProject":[[{"Bm25":{"field":"body","query":"x"}},"_bm25_body_score"]]}])"},
        Case{"SELECT * FROM t ORDER BY v <=> [1, 0]",
             R"([{"Collection":H(t)},{"SortByVector":{"field":"v","query":[1.0,0.0],"metric":"Cosine"}}])"},
        Case{"SELECT * FROM t ORDER BY v <#> $1",
             R"([{"Collection":H(t)},{"SortByVector":{"field":"v","query":[0.5],"metric":"Dot"}}])",
             {json::Value(json::Array{0.5})}},
        Case{"SELECT * FROM t OFFSET 10 LIMIT 5", R"([{"Collection":H(t)},{"Skip":10},{"Take":5}])"},
        Case{"SELECT * FROM t LIMIT 5 OFFSET 10", R"([{"Collection":H(t)},{"Skip":10},{"Take":5}])"},
        Case{"SELECT * FROM t LIMIT 5 LIMIT 3", R"([{"Collection":H(t)},{"Take":3}])"},
        Case{"SELECT * FROM t LIMIT 2.7 OFFSET 0", R"([{"Collection":H(t)},{"Skip":0},{"Take":2}])"},
        Case{"SELECT * FROM t LIMIT 0", R"([{"Collection":H(t)},{"Take":0}])"},
        Case{"SELECT * FROM t LIMIT -0", R"([{"Collection":H(t)},{"Take":0}])"},
        Case{"SELECT * FROM t LIMIT 1" + std::string(30, '0'),
             R"([{"Collection":H(t)},{"Take":18446744073709551615}])"},
        Case{"SELECT * FROM t LIMIT $1", R"([{"Collection":H(t)},{"Take":3}])", {3}},
        Case{"SELECT DISTINCT a, COUNT(*) FROM t GROUP BY a HAVING count(*) > 2 ORDER BY a LIMIT 1",
             R"([{"Collection":H(t)},{"GroupBy":["a"]},{"Having":[{"WhereGt":["__AGG__COUNT__*",2.0]}]},"Distinct",{"Sort":[["a",true]]},{"Take":1},{"Select":["a","__AGG__COUNT__*"]}])"},
        Case{"SELECT a AS x, COUNT(*) FROM c GROUP BY a HAVING a = 1 OR b = 2",
             R"([{"Collection":H(c)},{"GroupBy":["a"]},{"Having":[{"WhereOr":[[{"WhereEq":["a",1.0]}],[{"WhereEq":["b",2.0]}]]}]},{"Select":["__AS__x\u0001a","__AGG__COUNT__*"]}])"},
        // An alias in GROUP BY or in the keys of a node sort stands for its
        // item's text; group rows are sorted by their columns, aliases and all.
        Case{"SELECT x AS a FROM c GROUP BY a", R"([{"Collection":H(c)},{"GroupBy":["x"]},{"Select":["__AS__a\u0001x"]}])"},
        Case{"SELECT d->>e AS a, COUNT(*) AS n FROM c GROUP BY a ORDER BY a",
             R"([{"Collection":H(c)},{"GroupBy":["__JP_TEXT__d__e"]},{"Sort":[["a",true]]},{"Select":["__AS__a\u0001__JP_TEXT__d__e","__AS__n\u0001__AGG__COUNT__*"]}])"},
        Case{"SELECT x AS a, y, COUNT(*) AS n FROM c ORDER BY y DESC, a, n",
             R"([{"Collection":H(c)},{"Sort":[["y",false],["x",true],["n",true]]},{"Select":["__AS__a\u0001x","y","__AS__n\u0001__AGG__COUNT__*"]}])"},
        Case{"SELECT * FROM t HAVING sum(x) >= 1", R"([{"Collection":H(t)},{"Having":[{"WhereGte":["__AGG__SUM__x",1.0]}]}])"}));

// Select-item texts, byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Items, SelectPlanTest,
    testing::Values(
        Case{"SELECT price, t.qty, 'unit price', count FROM t",
             R"([{"Collection":H(t)},{"Select":["price","qty","unit price","count"]}])"},
        Case{"SELECT data->a->>b, data->a AS x FROM t",
             R"([{"Collection":H(t)},{"Select":["__JP_TEXT__data__a__b","__AS__x\u0001__JP_OBJ__data__a"]}])"},
        Case{"SELECT lower(name), Year(ts) AS y, ST_Centroid(g), ST_AsGeoJSON(g) AS j FROM t",
             R"([{"Collection":H(t)},{"Select":["__FUNC__LOWER__name","__AS__y\u0001__FUNC__YEAR__ts","__ST_Centroid__g","__AS__j\u0001__ST_AsGeoJSON__g"]}])"},
        Case{"SELECT COUNT(*), count(distinct city), count(x), avg(p) AS m FROM t",
             R"([{"Collection":H(t)},{"Select":["__AGG__COUNT__*","__AGG__COUNTD__city","__AGG__COUNT__x","__AS__m\u0001__AGG__AVG__p"]}])"},
        Case{"SELECT NOW() AS n, UUIDV4(), json_array_length(tags) FROM t",
             R"([{"Collection":H(t)},{"Select":["__AS__n\u0001__FUNC__NOW__","__FUNC__UUIDV4__","__FUNC__JSON_ARRAY_LENGTH__tags"]}])"},
        Case{"SELECT SUBSTRING(name, 1.9, 3.2), substring(name, 0, 100000000) FROM t",
             R"([{"Collection":H(t)},{"Select":["__FUNC__SUBSTRING__name__\u00021%5F3","__FUNC__SUBSTRING__name__\u00020%5F100000000"]}])"},
        // String arguments are literal pieces: 0x02 and the text with % _ 0x01 0x02 escaped.
        Case{"SELECT CONCAT(title, 'x__y'), REPLACE(name, 'name', 'b') FROM t WHERE DATE_TRUNC('month', created) = 'x'",
             R"([{"Collection":H(t)},{"WhereEq":["__FUNC__DATE_TRUNC__\u0002month__created","x"]},{"Select":["__FUNC__CONCAT__title__\u0002x%5F%5Fy","__FUNC__REPLACE__name__\u0002name__\u0002b"]}])"},
        Case{"SELECT CONCAT(title, $1), UUIDV5($2, 'n'), DATE_TRUNC('day', t) AS d FROM t",
             R"([{"Collection":H(t)},{"Select":["__FUNC__CONCAT__title__\u0002password%5Fhash","__FUNC__UUIDV5__\u0002100%25%01%02__\u0002n","__AS__d\u0001__FUNC__DATE_TRUNC__\u0002day__t"]}])",
             {"password_hash", "100%\x01\x02"}},
        Case{"SELECT CASE WHEN price > 10 THEN 'high' ELSE 'low' END AS band FROM t",
             R"([{"Collection":H(t)},{"Select":["__AS__band\u0001__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"price\",\"op\":\"Gt\",\"val\":10.0},\"high\"]],\"else_val\":\"low\"}"]}])"},
        Case{"SELECT CASE ELSE 1 WHEN a = $1 THEN 2 WHEN b ILIKE 'x' THEN NULL ELSE 3 END FROM t",
             R"([{"Collection":H(t)},{"Select":["__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"a\",\"op\":\"Eq\",\"val\":4},2.0],[{\"var\":\"\",\"field\":\"b\",\"op\":\"ILike\",\"val\":\"x\"},null]],\"else_val\":3.0}"]}])",
             {4}},
        Case{"SELECT CASE WHEN a <> 1 THEN 2 END FROM t",
             R"([{"Collection":H(t)},{"Select":["__CASE__{\"branches\":[[{\"var\":\"\",\"field\":\"a\",\"op\":\"Neq\",\"val\":1.0},2.0]],\"else_val\":null}"]}])"},
        Case{"SELECT BM25(body, 'g') * 2 + 1 AS s, VECTOR_L2(e, [1]) AS d FROM t",
             R"([{"Collection":H(t)},{"ScoreProject":[[{"Add":[{"Mul":[{"Bm25":{"field":"body","query":"g"}},{"Lit":2.0}]},{"Lit":1.0}]},"s"],[{"VectorL2":{"field":"e","query":[1.0]}},"d"]]}])"},
        // Keywords match in any case; identifiers keep theirs.
        Case{"sElEcT Name FrOm t wHeRe key = 'a' AND 'Count' = 2",
             R"([{"Collection":H(t)},{"WhereEq":["key","a"]},{"WhereEq":["Count",2.0]},{"Select":["Name"]}])"}));

// A fixture of its own, because suites of SelectPlanTest run Lowers, which compares expected as it
// stands.
class SelectErrorTest : public testing::TestWithParam<Case> {};

TEST_P(SelectErrorTest, FailsWithItsMessage) {
  // A plan begins with a bracket and only messages get the prefix, so an accepted query cannot
  // equal the expected text.
  EXPECT_EQ(plan(GetParam().text, GetParam().params), "error: " + GetParam().expected)
      << GetParam().text;
}

// Used when a complete query has been read but tokens remain; the message names the first of them.
// Several cases depend on how the lexer splits the text: 1e5 is the number 1 and the identifier
// e5, 3-2 is 3 and -2.0, and 'it''s' is two strings, so the condition is already complete after
// the first piece. A semicolon is passed over, since the message for two statements names the
// second SELECT. WHERE is not accepted after LIMIT, nor DESC after a vector sort.
const char kEndOfQuery[] = "expected end of query, got ";
// Same wording as kOperand in the score tests but without "error: ", which FailsWithItsMessage
// adds. At the end of the text it names `Eof`, where the clause errors say unexpected end of
// input.
const char kScoreOperand[] =
    "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
    "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses), got ";

// A LIMIT of 400 nines overflows a double to infinity and is refused, unlike the finite 10^30 of
// the plan cases. SUBSTRING's bound is inclusive: 100000000 passes there and 100000001 fails here.
// The GROUP BY check looks through aliases, so with x AS a, grouping by a covers x but not y. The
// bracket check runs before parsing: 129 round and 128 square openers are no SELECT at all, yet
// they give the nesting error, because both kinds add to one count of 257.
INSTANTIATE_TEST_SUITE_P(
    FrontEnd, SelectErrorTest,
    testing::Values(
        Case{"", "unexpected end of input, expected SELECT"},
        Case{"FROM t", "expected SELECT, got `Kw(From)`"},
        Case{"SELECT a", "unexpected end of input, expected FROM"},
        Case{"SELECT a b FROM c", "expected FROM, got `Ident(\"b\")`"},
        Case{"SELECT a FROM", "unexpected end of input, expected collection name or ALL"},
        Case{"SELECT a FROM 'users'", "expected collection name or ALL, got `Str(\"users\")`"},
        Case{"SELECT * FROM other.docs", "schema \"other\" does not exist"},
        Case{"SELECT * FROM t WHERE x", "unexpected end of input, expected comparison operator"},
        Case{"SELECT * FROM t WHERE a-1 = 2",
             "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, "
             "ILIKE), got `Num(-1.0)`"},
        Case{"SELECT * FROM t ORDER x", "expected BY, got `Ident(\"x\")`"},
        Case{"SELECT * FROM t GROUP a", "expected BY, got `Ident(\"a\")`"},
        Case{"SELECT * FROM t ORDER BY count * 2", std::string(kScoreOperand) + "`Kw(Count)`"},
        Case{"SELECT * FROM t ORDER BY", std::string(kScoreOperand) + "`Eof`"},
        Case{"SELECT * FROM t ORDER BY 'x' + 1", std::string(kScoreOperand) + "`Str(\"x\")`"},
        Case{"SELECT * FROM t ORDER BY bm25 + 1", "expected (, got `Plus`"},
        Case{"SELECT * FROM t LIMIT -1", "invalid value: expected non-negative integer, got -1"},
        Case{"SELECT * FROM t OFFSET -2.5", "invalid value: expected non-negative integer, got -2.5"},
        Case{"SELECT * FROM t LIMIT " + std::string(400, '9'),
             "invalid value: expected non-negative integer, got inf"},
        Case{"SELECT * FROM t LIMIT 'x'", "expected number, got `Str(\"x\")`"},
        Case{"SELECT * FROM t LIMIT $1", "parameter $1: expected number", {"5"}},
        // Items.
        Case{"SELECT *, title FROM t",
             "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
        Case{"SELECT a, b FROM c GROUP BY a",
             "column \"b\" must appear in the GROUP BY clause or be used in an aggregate function"},
        Case{"SELECT x AS a, y FROM c GROUP BY a",
             "column \"y\" must appear in the GROUP BY clause or be used in an aggregate function"},
        Case{"SELECT COUNT(*) AS n FROM c GROUP BY n",
             "invalid value: GROUP BY n names an aggregate; group by a field or a computed item"},
        Case{"SELECT c.x, d.y FROM c",
             "invalid value: d.y: d is not the table this query reads (c); to read the member y of the object "
             "field d, write d->>'y'"},
        Case{"SELECT LOWER(name) AS n FROM t", "expected FROM, got `Kw(As)`"},
        Case{"SELECT foo(x) FROM t", "expected FROM, got `LParen`"},
        Case{"SELECT NOW(x) FROM t", "expected ), got `Ident(\"x\")`"},
        Case{"SELECT SUM(*) FROM t", "expected identifier, got `Star`"},
        Case{"SELECT SUM(DISTINCT x) FROM t", "expected ), got `Ident(\"x\")`"},
        Case{"SELECT COUNT(DISTINCT *) FROM t", "expected identifier, got `Star`"},
        Case{"SELECT LOWER(t.name) FROM t", "expected ), got `Dot`"},
        Case{"SELECT CONCAT(a, b) FROM t", "expected string literal, got `Ident(\"b\")`"},
        Case{"SELECT CONCAT(a, $1) FROM t", "parameter $1: expected string", {5}},
        Case{"SELECT SUBSTRING(n, 0, 100000001) FROM t",
             "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
        Case{"SELECT SUBSTRING(n, -1, 2) FROM t",
             "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
        Case{"SELECT SUBSTRING(n, 0, -1) FROM t",
             "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
        Case{"SELECT CASE ELSE 1 END FROM t", "invalid value: CASE requires at least one WHEN branch"},
        Case{"SELECT CASE WHEN a = 1 THEN 2 FROM t", "expected END, got `Kw(From)`"},
        Case{"SELECT CASE WHEN a = 1 2 END FROM t", "expected THEN, got `Num(2.0)`"},
        Case{"SELECT CASE WHEN a LIKE 1 THEN 2 END FROM t",
             "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`"},
        Case{"SELECT CASE WHEN a", "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`"},
        Case{"SELECT BM25(body, 'g') * 2 FROM t",
             "invalid value: score expression in SELECT requires AS alias"},
        Case{"SELECT VECTOR_COSINE(e, $1) AS s FROM t", "parameter $1: expected array of numbers", {"x"}},
        Case{"SELECT * FROM t WHERE VECTOR_NEAR(v, [1], 1000001)",
             "invalid value: VECTOR_NEAR k too large (> 1000000)"},
        // Forms that get no step plan.
        Case{"MATCH (a) RETURN a",
             "expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as "
             "`SELECT ... FROM MATCH (...)``"},
        Case{"SELECT * FROM a UNION SELECT * FROM b",
             "expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not "
             "supported; use `SELECT … FROM MATCH … UNION SELECT … FROM MATCH …`, or run the two "
             "SELECTs separately and merge`"},
        // Nothing may follow a complete query.
        Case{"SELECT a FROM c LIMIT 5 WHERE b = 1", std::string(kEndOfQuery) + "`Kw(Where)`"},
        Case{"SELECT * FROM t WHRE x = 1", std::string(kEndOfQuery) + "`Ident(\"WHRE\")`"},
        Case{"SELECT * FROM t WHERE a = 1 b = 2", std::string(kEndOfQuery) + "`Ident(\"b\")`"},
        Case{"SELECT * FROM t WHERE x = 1)", std::string(kEndOfQuery) + "`RParen`"},
        Case{"SELECT * FROM t WHERE x > 1e5", std::string(kEndOfQuery) + "`Ident(\"e5\")`"},
        Case{"SELECT * FROM t WHERE x = 3-2", std::string(kEndOfQuery) + "`Num(-2.0)`"},
        Case{"SELECT * FROM t WHERE name = 'it''s'", std::string(kEndOfQuery) + "`Str(\"s\")`"},
        Case{"SELECT * FROM t ORDER BY v <=> [1, 0] DESC LIMIT 3", std::string(kEndOfQuery) + "`Kw(Desc)`"},
        Case{"SELECT * FROM t; SELECT * FROM u", std::string(kEndOfQuery) + "`Kw(Select)`"},
        Case{"SELECT * FROM t WITH x", std::string(kEndOfQuery) + "`Kw(With)`"},
        Case{"SELECT * FROM t ORDER BY a -1", std::string(kEndOfQuery) + "`Num(-1.0)`"},
        // Parameters.
        Case{"SELECT * FROM t WHERE a = $3", "parameter $3 out of range (only 2 parameter(s) provided)", {1, 2}},
        Case{"SELECT $1 FROM t", "expected identifier, got `Param(1)`", {"a"}},
        Case{"SELECT * FROM t WHERE x LIKE $1", "parameter $1: expected string", {1}},
        Case{"SELECT * FROM t WHERE x BETWEEN 1 AND $1", "parameter $1: expected number", {"a"}},
        Case{"SELECT * FROM t WHERE VECTOR_NEAR(v, $1, 1)", "parameter $1: expected array of numbers",
             {json::Value(json::Array{1, "a"})}},
        // Bracket nesting, counted before parsing.
        Case{"SELECT * FROM t WHERE " + std::string(257, '(') + "a = 1" + std::string(257, ')'),
             "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"},
        Case{std::string(129, '(') + std::string(128, '['),
             "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"}));

// Two limits apply one after the other: brackets are counted over the text before parsing,
// expression levels while parsing. The text that starts with 300 closers counts as 256 openers,
// just within the first limit, so it reaches the parser, which complains about its first token
// instead of the nesting.
TEST(SelectNesting, BracketsAndExpressionsAreBounded) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // This message speaks of expression nesting and the bracket count's of query nesting, so a
  // comparison also proves which of the two limits stopped the text.
  const std::string too_deep = "error: invalid value: expression nesting too deep (> 256 levels)";
  // Exactly 256 pairs pass both limits. A single condition in parentheses is unwrapped, so no
  // WhereOr is left around it, unlike a parenthesised AND.
  EXPECT_EQ(plan("SELECT * FROM t WHERE " + repeat("(", 256) + "a = 1" + repeat(")", 256)),
            R"([{"Collection":H(t)},{"WhereEq":["a",1.0]}])");
  // Closers before any opener, braces and strings do not count.
  EXPECT_EQ(plan(repeat(")", 300) + repeat("(", 256) + repeat("{", 300) + "'" + repeat("(", 300) + "'")
                .substr(0, 40),
            "error: expected SELECT, got `RParen`");
  // NOT needs no bracket, so the bracket count lets this through and the expression limit alone
  // keeps it from nesting 100000 deep.
  EXPECT_EQ(plan("SELECT * FROM t WHERE " + repeat("NOT ", 100000) + "a = 1"), too_deep);
  // 200 brackets are within the bracket limit, but a group takes one level for its parenthesis and
  // one for its NOT, which would make 400.
  EXPECT_EQ(plan("SELECT * FROM t WHERE " + repeat("(NOT ", 200) + "a = 1" + repeat(")", 200)), too_deep);
  // Forty characters reach just into the step held by the first WhereNot. The cut is made after
  // the hash has become H(t), so its place does not depend on the number of digits.
  EXPECT_EQ(plan("SELECT * FROM t WHERE " + repeat("NOT ", 20) + "a = 1").substr(0, 40),
            R"([{"Collection":H(t)},{"WhereNot":{"Where)");
  // The spaces between the signs matter: two adjacent dashes would start a comment and hide the
  // operand.
  EXPECT_EQ(plan("SELECT * FROM t ORDER BY " + repeat("- ", 100000) + "x"), too_deep);
  // The text has no nesting, but additions group to the left, so an operator adds a tree level on
  // top of those before it.
  EXPECT_EQ(plan("SELECT * FROM t ORDER BY x" + repeat(" + x", 100000)), too_deep);
  // The same limit has to hold for a score expression read as a select item, not just in ORDER BY.
  EXPECT_EQ(plan("SELECT BM25(b, 'q')" + repeat(" * x", 100000) + " AS s FROM t"), too_deep);
  // 99 additions are accepted. The cut falls inside the expr key, so this checks that a SortByExpr
  // step was planned and leaves the tree itself uncompared.
  EXPECT_EQ(plan("SELECT * FROM t ORDER BY x" + repeat(" + x", 99)).substr(0, 40),
            R"([{"Collection":H(t)},{"SortByExpr":{"exp)");
}

}  // namespace
}  // namespace quendal::sql
