"""Graph query forms from Python: `explain` shows the one summary row of
each form, every malformed graph query fails with its exact message, and a
well-formed one that has no runner yet is refused by the planner."""

import json

import pytest

import quendal


@pytest.fixture
def db():
    with quendal.DB() as d:
        yield d


def raises(exc, call, *args):
    with pytest.raises(exc) as info:
        call(*args)
    return str(info.value)


WITH_QUERY = (
    "SELECT c.name, n FROM MATCH (a:people)-[:KNOWS]->(b) WITH b, COUNT(*) AS n MATCH (b)-[:KNOWS]->(c)"
)
SHORTEST = "SELECT length(p) FROM MATCH shortest(a:people)-[p:KNOWS*..6]->(b:people) WHERE a._key = 'ann' AND b._key = 'eve'"


@pytest.mark.parametrize(
    "sql, row",
    [
        (
            "SELECT b.name, COUNT(*) FROM MATCH (a:people)-[:KNOWS]->(b)-[:WORKS_AT]->(c) GROUP BY b.name",
            '{"detail":"hops: 2, returns: 2, group_by: 1","step":"MATCH Aggregate"}',
        ),
        (
            "SELECT graph FROM MATCH (a:people)-[:KNOWS*1..3]->(b)",
            '{"detail":"hops: 1, returns: 0, group_by: 0","step":"MATCH Aggregate"}',
        ),
        # WITH lists and later UNION members may hold commas at depth 0.
        (WITH_QUERY, '{"detail":"hops: 1, returns: 2, group_by: 0","step":"MATCH Aggregate"}'),
        (
            "SELECT a.name FROM MATCH (a:people) UNION SELECT b.name, b.age FROM MATCH (b:people)",
            '{"detail":"arms: 2","step":"MATCH Aggregate UNION"}',
        ),
        (SHORTEST, '{"step":"Shortest Path"}'),
        ("SELECT a.name, c.name FROM people AS a, companies AS c", '{"step":"Multi-FROM Join"}'),
        ("SELECT a.name, b.name FROM posts AS p, MATCH (a:people)-->(b) WHERE a._key = 'ann'", '{"step":"Multi-FROM Join"}'),
    ],
)
def test_explain_row(db, sql, row):
    hits = db.explain(sql)
    assert [(h.slug, h.payload) for h in hits] == [("", row)]


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT a.name FROM MATCH (a:people) UNION SELECT b.name FROM MATCH (b:people)",
        SHORTEST,
        "SELECT a.name, c.name FROM people AS a, companies AS c",
    ],
)
def test_well_formed_graph_queries_run_on_every_path(db, sql):
    expected = [h.payload for h in db.query(sql)]
    assert [h.payload for h in db.query_prepared(db.prepare(sql))] == expected
    assert json.loads(db.explain(sql, True)[-1].payload)["rows"] == len(expected)


END = "expected end of query, got "
ITEM = (
    "expected field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
    "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH), got "
)
M = "SELECT b.name FROM MATCH "
S = "SELECT a.name FROM MATCH shortest"

PARSE_ERRORS = [
    # A parse error comes before the planner's refusal.
    ("SELECT p FROM MATCH shortest((a)-[*]->(b))", "expected identifier, got `LParen`"),
    (M + "(a)-[*1..100001]->(b)", "invalid value: graph hop depth exceeds the maximum (100000)"),
    (M + "(a)-[*5000000000]->(b)", "invalid value: graph hop depth exceeds the maximum (100000)"),
    (M + "(a)-[*3..1]->(b)", "invalid value: graph hop range invalid: min 3 > max 1"),
    (M + "(a)-->{5,2}(b)", "invalid value: graph hop range invalid: min 5 > max 2"),
    (M + "(a)-[*2..]->(b)", "expected number, got `RBracket`"),
    (M + "(a)-[*..]->(b)", "expected number, got `RBracket`"),
    (M + "(a)-[:KNOWS]>(b)", "expected -> or -, got `Gt (expected `->` for a directed hop or `-` for an undirected `-[…]-` hop)`"),
    (M + "(a)<-[:KNOWS]->(b)", "expected -, got `Arrow (expected `-` to close backward `<-[…]-` hop)`"),
    (M + "(a)-(b)", "expected [ or `->` to close `-->`, got `LParen`"),
    (M + "(a)<-(b)", "expected [ or `-` to close `<--`, got `LParen`"),
    (M + "(a {name: 'x'", "unexpected end of input, expected }"),
    (M + "(a {name 'x'})", 'expected :, got `Str("x")`'),
    (M + "(a)-->{2(b)", "expected }, got `LParen`"),
    (M + "(a)-[r:KNOWS junk]->(b)", 'expected ], got `Ident("junk")`'),
    (M + "(a)-[r:KNOWS WHERE r.w > 1]->(b)", "expected ], got `Kw(Where)`"),
    (M + "(a)-->(b) WHERE b.name LIKE 'x%'", "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`"),
    (M + "(a)-->(b) WHERE b.name", "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`"),
    (M + "(a)-->(b) WHERE", "unexpected end of input, expected identifier"),
    (M + "(a)-->(b) WHERE b.x = c", 'expected value, got `Ident("c")`'),
    ("SELECT 'x' FROM MATCH (a)", ITEM + '`Str("x")`'),
    ("SELECT * FROM MATCH (a)", ITEM + "`Star`"),
    ("SELECT a.x, * FROM people AS a, companies AS c", ITEM + "`Star`"),
    ("SELECT PATH_MEDIAN(p.w) FROM MATCH (a)", "expected known PATH_* or time function, got `PATH_MEDIAN`"),
    ("SELECT PATH_MEDIAN(p) FROM MATCH (a)", "expected ., got `RParen`"),
    ("SELECT UPPER(a.x) FROM MATCH (a)", "expected FROM, got `LParen`"),
    ("SELECT LOWER(UPPER(a.x)) FROM MATCH (a)", "expected var.field or a string function, got `UPPER`"),
    ("SELECT CONCAT() FROM MATCH (a)", "expected string expression (var.field, 'literal', concat_ws, lower, coalesce), got `RParen`"),
    ("SELECT SUM('x') FROM MATCH (a)", 'expected number, var.field, or (expr), got `Str("x")`'),
    ("SELECT CASE WHEN a.x = 1 'y' END FROM MATCH (a)", 'expected THEN, got `Str("y")`'),
    ("SELECT a.name, COUNT(*) FROM MATCH (a:people) GROUP BY a.city",
     'column "a.name" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT p.name FROM MATCH p = (a:people)-->(b)",
     "invalid value: path variable 'p' is read only via length(p) / nodes(p) / relationships(p), not dotted field access"),
    ("SELECT length(p) FROM MATCH p = (a:people)-->(b) WHERE p.x = 1",
     "invalid value: path variable 'p' is read only via length(p) / nodes(p) / relationships(p), not dotted field access"),
    (M + "(a)-->(b) WITH COUNT(*) MATCH (b)-->(c)", "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"),
    (M + "(a)-->(b) WITH b.x * 2 MATCH (b)-->(c)", "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"),
    (M + "(a)-->(b) WITH COUNT(b) AS n MATCH (b)-->(c)", 'expected ), got `Ident("b")`'),
    (M + "(a)-->(b) WITH b.x + ) AS n MATCH (b)", "expected number, identifier, or ( in WITH expression, got `RParen`"),
    (M + "(a)-->(b) WITH b MATCH (u:users WHERE x = [1]) ", "expected literal or row reference in WHERE, got `LBracket`"),
    (M + "(a)-->(b) WITH b MATCH () ", "expected identifier, got `RParen`"),
    (M + "(a)-->(b) WITH b RETURN b", "expected MATCH, got `Kw(Return)`"),
    # Nothing after a complete graph query is ignored.
    (M + "(a)-->(b) LIMIT 2 WHERE b.age = 1", END + "`Kw(Where)`"),
    (M + "(a)-->(b) ORDER BY b.age, b.name", END + "`Comma`"),
    (M + "(a)-->(b) WHRE b.age = 1", END + '`Ident("WHRE")`'),
    (M + "(a)-->(b) UNION SELECT c FROM MATCH (c) LIMIT 1 2", END + "`Num(2.0)`"),
    ("SELECT a.name FROM people a, companies c", END + '`Ident("a")`'),
    ("SELECT a.name FROM MATCH (a:people)-->(b) WHERE a._key = 'u1', posts AS p", END + "`Comma`"),
    ("SELECT a.name FROM people AS a, companies AS c LIMIT 1 OFFSET 2", END + "`Kw(Offset)`"),
    # The shortest form reads everything written.
    (S + "(a)-[p]->(b) WHERE a._key = 'x'", "unexpected end of input, expected end node _key condition"),
    (S + "(a)-[p]->(b) WHERE b._key = 'x'", "unexpected end of input, expected start node _key condition"),
    (S + "(a)-[p]->(b) WHERE a._key = 5 AND b._key = 'y'", "unexpected end of input, expected start node _key condition"),
    (S + "(a)<-[p]-(b) WHERE a._key = 'x' AND b._key = 'y'", "expected -, got `BackArrow`"),
    (S + "(a)-[p]-(b) WHERE a._key = 'x' AND b._key = 'y'", "expected ->, got `Dash`"),
    (S + "(a)-[p {w: 1}]->(b) WHERE a._key = 'x' AND b._key = 'y'", "expected ], got `LBrace`"),
    (S + "(a)-[p*2..4]->(b) WHERE a._key = 'x' AND b._key = 'y'", "invalid value: shortest path hop range must start at 0 or 1, got 2"),
    (S + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND c.age = 3",
     "invalid value: shortest-path WHERE can only name the start and end variables, not `c`"),
    (S + "(a)-[p]->(b) WHERE a.age > 3", "expected =, got `Gt`"),
    (S + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' AND ANY(n IN edges(p) WHERE n.x = 1)",
     "expected nodes(path_var), got `edges`"),
    ("SELECT p.name FROM MATCH shortest(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y'",
     "invalid value: path variable 'p' is read only via length(p) / nodes(p) / relationships(p), not dotted field access"),
    (S + "(a)-[p]->(b) WHERE a._key = 'x' AND b._key = 'y' LIMIT 1 ORDER BY a.x", END + "`Kw(Order)`"),
    # Several FROM sources.
    ("SELECT a.x FROM t AS a, 'x'", 'expected MATCH or collection name, got `Str("x")`'),
    ("SELECT a.x FROM t AS a,", "expected MATCH or collection name, got `Eof`"),
    ("SELECT a.x FROM t AS p, MATCH (a)-->(b) WHERE b.age > 1", "expected =, got `Gt`"),
    ("SELECT a.x FROM t AS p, MATCH shortest(a)-[r]->(b) WHERE a._key = 'x'", "unexpected end of input, expected end _key"),
    ("SELECT a.x FROM t AS p, MATCH shortest(a)-[r]->(b)", "unexpected end of input, expected WHERE"),
]


@pytest.mark.parametrize("sql, message", PARSE_ERRORS)
def test_parse_error(db, sql, message):
    assert raises(IOError, db.explain, sql) == message
    assert raises(IOError, db.query, sql) == message


@pytest.mark.parametrize(
    "sql, params, message",
    [
        ("SELECT b.name FROM MATCH ($1)-->(b)", [5], "parameter $1: expected string"),
        ("SELECT b.name FROM MATCH ($3)-->(b)", ["a", "b"], "parameter $3 out of range (only 2 parameter(s) provided)"),
        ("SELECT SUM($1) FROM MATCH (a)-->(b)", ["x"], "parameter $1: expected number"),
        ("SELECT b.name FROM MATCH (a)-->(b) WITH $1 AS v MATCH (b)-->(c)", ["ten"], "parameter $1: expected number"),
        ("SELECT b.name FROM MATCH (a)-->(b) WITH b MATCH ($1)-->(c)", [1], "parameter $1: expected string"),
        ("SELECT b.name FROM MATCH (a)-[*$1]->(b)", ["x"], "parameter $1: expected number"),
    ],
)
def test_parameters(db, sql, params, message):
    assert raises(IOError, db.query, sql, params) == message


DEEP = "invalid value: expression nesting too deep (> 256 levels)"


@pytest.mark.parametrize(
    "template",
    [
        "SELECT SUM({}) AS s FROM MATCH (a)-->(b)",
        "SELECT c.x FROM MATCH (a)-->(b) WITH {} AS v MATCH (b)-->(c)",
        "SELECT {} FROM MATCH (a)-->(b)",
    ],
)
def test_long_chains_hit_the_nesting_budget(db, template):
    def chain(n, term, op):
        return op.join([term] * n)

    term, op = ("b.s", " || ") if template.startswith("SELECT {}") else ("b.age", " + ")
    assert raises(IOError, db.explain, template.format(chain(300, term, op))) == DEEP
    [hit] = db.explain(template.format(chain(100, term, op)))
    assert '"MATCH Aggregate"' in hit.payload
