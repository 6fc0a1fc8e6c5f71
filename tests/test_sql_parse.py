"""SQL text from Python: `prepare` lexes and checks nesting, `explain`
shows the step plan a SELECT lowers to, and every bad text gets its exact
message as IOError."""

import pytest

import quendal

# SeaHash of "users/u1", the node id a `_key` lookup in users starts from.
USERS_U1 = 14481151721330105812

def rows(db, sql):
    import json

    hits = db.explain(sql)
    assert all(h.slug == "" for h in hits)
    payloads = [json.loads(h.payload) for h in hits]
    assert [p["seq"] for p in payloads] == list(range(len(payloads)))
    return [(p["step"], p["detail"]) for p in payloads]


# ---------------------------------------------------------------- prepare


@pytest.mark.parametrize(
    "sql", ["", " ;; -- c\n /* x", "SELECT FROM", "SELECT * FROM t WHERE x = $5"]
)
def test_prepare_only_lexes(db, sql):
    assert type(db.prepare(sql)) is quendal.PreparedQuery


LEXER_ERRORS = [
    ("a!x", "expected =, got `x`"),
    ("a!", "expected =, got `end`"),
    ("a | b", "expected valid SQL token, got `|`"),
    ("@", "expected > after @, got `end`"),
    ("$x", "expected parameter index after $, got `$`"),
    ("$00", "invalid value: parameter index starts at $1, not $0"),
    ("$18446744073709551616", "invalid number: `18446744073709551616`"),
    ("x -1.2.3", "invalid number: `-1.2.3`"),
    ("a\vb", "expected valid SQL token, got `\v`"),
    ("a\u00a0b", "expected valid SQL token, got `\u00a0`"),
    ("SELECT # FROM t", "expected valid SQL token, got `#`"),
]


@pytest.mark.parametrize("method", ["prepare", "explain"])
@pytest.mark.parametrize("sql, message", LEXER_ERRORS)
def test_lexer_errors(db, method, sql, message):
    with pytest.raises(IOError) as info:
        getattr(db, method)(sql)
    assert info.value.args == (message,)


NESTING = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"


@pytest.mark.parametrize("method", ["prepare", "explain"])
def test_bracket_nesting_is_limited_to_256(db, method):
    call = getattr(db, method)
    ok = "SELECT * FROM t WHERE " + "(" * 256 + "a = 1" + ")" * 256
    call(ok)
    for deep in [
        "SELECT * FROM t WHERE " + "(" * 257 + "a = 1" + ")" * 257,
        "(" * 129 + "[" * 128,
        "SELECT * FROM t WHERE " + "([" * 129,
    ]:
        with pytest.raises(IOError) as info:
            call(deep)
        assert info.value.args == (NESTING,)


def test_brackets_in_strings_braces_and_early_closers_do_not_count(db):
    db.prepare("SELECT * FROM t WHERE x = '" + "(" * 300 + "'")
    db.prepare("{" * 300)
    db.prepare(")" * 300 + "(" * 256)
    db.prepare("()" * 300)


# ---------------------------------------------------------------- plans

PLANS = [
    (
        "SELECT name FROM users WHERE _key = 'u1' AND age > 3",
        [("Scan", f"lookup slug hash {USERS_U1}"), ("Index Scan", "age > 3"), ("Project", "name")],
    ),
    (
        "SELECT * FROM users WHERE _key = 5",
        [("Seq Scan", "collection (0 rows)"), ("Index Scan", "_key = 5.0 (index: false)")],
    ),
    (
        "SELECT * FROM users WHERE _key = 'u1' OR a = 1",
        [("Seq Scan", "collection (0 rows)"), ("Filter", "OR (2 branches)")],
    ),
    (
        "SELECT * FROM places WHERE kind = 'cafe' AND ST_DWITHIN(location, POINT(13.4 52.5), 1000)",
        [
            ("Spatial Filter", "ST_DWithin(52.5,13.4,1000m)"),
            ("Index Scan", '_collection = "places" (index: false)'),
            ("Index Scan", 'kind = "cafe" (index: false)'),
        ],
    ),
    (
        "SELECT * FROM docs WHERE a = 1 AND VECTOR_NEAR(emb, [1, 0], 2.7)",
        [
            ("Vector Scan", "emb top-2 nearest"),
            ("Index Scan", '_collection = "docs" (index: false)'),
            ("Index Scan", "a = 1.0 (index: false)"),
        ],
    ),
    (
        "SELECT * FROM ALL WHERE NOT a = 1 AND (b = 2 OR c = 3)",
        [("Seq Scan", "all nodes"), ("Filter", "NOT (...)"), ("Filter", "OR (2 branches)")],
    ),
    ("SELECT * FROM t WHERE (a = 1 AND b = 2)", [("Seq Scan", "collection (0 rows)"), ("Filter", "OR (1 branches)")]),
    (
        "SELECT * FROM t WHERE z = ANY([7]) AND w = ANY([7, 8]) AND tags @> ['red' 'blue']",
        [
            ("Seq Scan", "collection (0 rows)"),
            ("Index Scan", "z = 7.0 (index: false)"),
            ("Index Scan", "w IN (2 values)"),
            ("Filter", "tags @> (2 values)"),
        ],
    ),
    (
        "SELECT * FROM t WHERE HOUR(created) > 3 AND price->'eur'->>'net' IS NULL "
        "HAVING count(DISTINCT tag) > 2",
        [
            ("Seq Scan", "collection (0 rows)"),
            ("Index Scan", "__FUNC__HOUR__created > 3"),
            ("Filter", "__JP_TEXT__price__eur__net IS NULL"),
            ("Having", "filter"),
        ],
    ),
    (
        "SELECT * FROM t WHERE SEARCH('y', typo = -3) AND BM25(body, 'red') >= 1.5",
        [
            ("Seq Scan", "collection (0 rows)"),
            ("Search Filter", "SEARCH('y', typo => 0)"),
            ("BM25 Filter", "body match 'red' score > 1.5"),
        ],
    ),
    (
        "SELECT * FROM t ORDER BY price DESC, name",
        [("Seq Scan", "collection (0 rows)"), ("Sort", "price DESC, name ASC")],
    ),
    (
        "SELECT * FROM t ORDER BY BM25(body, 'x')",
        [("Seq Scan", "collection (0 rows)"), ("Score Sort", "DESC")],
    ),
    (
        "SELECT *, BM25(body, 'x') AS s FROM t ORDER BY s",
        [("Seq Scan", "collection (0 rows)"), ("Score Sort", "ASC"), ("Score Project", "1 projection(s)")],
    ),
    (
        "SELECT * FROM t ORDER BY v <=> [1, 0]",
        [("Seq Scan", "collection (0 rows)"), ("Vector Sort", "v")],
    ),
    ("SELECT * FROM t LIMIT 5 LIMIT 3", [("Seq Scan", "collection (0 rows)"), ("Limit", "3")]),
    ("SELECT * FROM t LIMIT 2.7", [("Seq Scan", "collection (0 rows)"), ("Limit", "2")]),
    (
        "SELECT * FROM t LIMIT 1" + "0" * 30,
        [("Seq Scan", "collection (0 rows)"), ("Limit", "18446744073709551615")],
    ),
    (
        "SELECT * FROM t LIMIT 5 OFFSET 10",
        [("Seq Scan", "collection (0 rows)"), ("Offset", "10"), ("Limit", "5")],
    ),
    (
        "SELECT * FROM t OFFSET 10 LIMIT 5",
        [("Seq Scan", "collection (0 rows)"), ("Offset", "10"), ("Limit", "5")],
    ),
    (
        "SELECT DISTINCT a, COUNT(*) FROM t GROUP BY a HAVING count(*) > 1",
        [
            ("Seq Scan", "collection (0 rows)"),
            ("GroupBy", "a"),
            ("Having", "filter"),
            ("Distinct", "deduplicate"),
            ("Project", "a, __AGG__COUNT__*"),
        ],
    ),
]


@pytest.mark.parametrize("sql, expected", PLANS)
def test_plans(db, sql, expected):
    assert rows(db, sql) == expected


def project(db, sql):
    (step, detail) = rows(db, sql)[-1]
    assert step == "Project"
    return detail


def test_select_item_texts_byte_for_byte(db):
    assert project(db, "SELECT data->a AS x FROM t") == "__AS__x\x01__JP_OBJ__data__a"
    assert project(db, "SELECT t.price, 'unit price', count FROM t") == "price, unit price, count"
    assert project(db, "SELECT CASE WHEN price > 10 THEN 'high' ELSE 'x' ELSE 'low' END AS band FROM t") == (
        '__AS__band\x01__CASE__{"branches":[[{"var":"","field":"price","op":"Gt","val":10.0},"high"]],'
        '"else_val":"low"}'
    )


def test_string_arguments_are_single_literal_pieces(db):
    sql = (
        "SELECT CONCAT(title, 'x__y'), REPLACE(name, 'name', 'b') FROM t "
        "WHERE DATE_TRUNC('month', created) = 'x'"
    )
    plan = rows(db, sql)
    concat, replace = plan[-1][1].split(", ")
    where = plan[1][1].split(" = ")[0]
    for text, pieces in [(concat, 3), (replace, 4), (where, 3)]:
        parts = text[len("__FUNC__"):].split("__")
        assert len(parts) == pieces
        assert all(p.startswith("\x02") for p in parts if p not in ("CONCAT", "REPLACE", "DATE_TRUNC", "title", "name", "created"))
    assert concat == "__FUNC__CONCAT__title__\x02x%5F%5Fy"


@pytest.mark.parametrize(
    "spelling", ["select name from users where age > 3", "SeLeCt name FrOm users WhErE age > 3"]
)
def test_keywords_match_in_any_case(db, spelling):
    assert rows(db, spelling) == rows(db, "SELECT name FROM users WHERE age > 3")


def test_keywords_as_names_and_quoted_names(db):
    assert rows(db, "SELECT count FROM t WHERE key = 'a' AND 'Count' = 2")[1:] == [
        ("Index Scan", 'key = "a" (index: false)'),
        ("Index Scan", "Count = 2.0 (index: false)"),
        ("Project", "count"),
    ]


def test_strings_have_no_escapes(db):
    assert rows(db, "SELECT * FROM t WHERE a = 'x\\y' AND b = \"it's\"")[1:] == [
        ("Index Scan", 'a = "x\\\\y" (index: false)'),
        ("Index Scan", 'b = "it\'s" (index: false)'),
    ]


# ---------------------------------------------------------------- errors

SCORE = (
    "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
    "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses), got "
)
CMP = "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE), got "
END = "expected end of query, got "
UNION = (
    "expected end of query, got `UNION — plain `SELECT … UNION SELECT …` is not supported; use "
    "`SELECT … FROM MATCH … UNION SELECT … FROM MATCH …`, or run the two SELECTs separately and merge`"
)

ERRORS = [
    ("", "unexpected end of input, expected SELECT"),
    ("FROM t", "expected SELECT, got `Kw(From)`"),
    ("SELECT * FROM t WHERE x", "unexpected end of input, expected comparison operator"),
    ("SELECT * FROM t WHERE a-1 = 2", CMP + "`Num(-1.0)`"),
    ("SELECT * FROM t WHERE x NOT LIKE 'a%'", "expected IN, got `Kw(Like)`"),
    ("SELECT * FROM t WHERE BM25(body, 'red') = 1.5", "expected > or >= after BM25(...), got `Eq`"),
    ("SELECT * FROM t ORDER BY count * 2", SCORE + "`Kw(Count)`"),
    ("SELECT * FROM t LIMIT -1", "invalid value: expected non-negative integer, got -1"),
    ("SELECT * FROM other.docs", 'schema "other" does not exist'),
    ("SELECT a, b FROM c GROUP BY a", 'column "b" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT *, title FROM t", "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"),
    ("SELECT SUBSTRING(n, 0, 100000001) FROM t", "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"),
    ("SELECT CASE ELSE 1 END FROM t", "invalid value: CASE requires at least one WHEN branch"),
    ("SELECT * FROM t WHERE VECTOR_NEAR(v, [1], 1000001)", "invalid value: VECTOR_NEAR k too large (> 1000000)"),
    ("SELECT * FROM t WHERE x = $1", "parameter $1 out of range (only 0 parameter(s) provided)"),
    ("SELECT * FROM t WHERE x = $18446744073709551615", "parameter $18446744073709551615 out of range (only 0 parameter(s) provided)"),
    ("SELECT $1 FROM t", "expected identifier, got `Param(1)`"),
    # Forms without a step plan.
    ("MATCH (a) RETURN a", "expected SELECT ... FROM MATCH (...), got `bare MATCH statement — write it as `SELECT ... FROM MATCH (...)``"),
    ("SELECT * FROM a UNION SELECT * FROM b", UNION),
    # Nothing may follow a complete query.
    ("SELECT a FROM c LIMIT 5 WHERE b = 1", END + "`Kw(Where)`"),
    ("SELECT * FROM t WHRE x = 1", END + '`Ident("WHRE")`'),
    ("SELECT * FROM t WHERE a = 1 b = 2", END + '`Ident("b")`'),
    ("SELECT * FROM t WHERE x = 1)", END + "`RParen`"),
    ("SELECT * FROM t WHERE x > 1e5", END + '`Ident("e5")`'),
    ("SELECT * FROM t WHERE x = 3-2", END + "`Num(-2.0)`"),
    ("SELECT * FROM t WHERE name = 'it''s'", END + '`Str("s")`'),
    ("SELECT * FROM t ORDER BY v <=> [1, 0] DESC LIMIT 3", END + "`Kw(Desc)`"),
    ("SELECT * FROM t; SELECT * FROM u", END + "`Kw(Select)`"),
    ("SELECT * FROM t WITH x", END + "`Kw(With)`"),
    # Ordering comparisons need numbers.
    ("SELECT * FROM t WHERE price > 'abc'", 'expected number, got `Str("abc")`'),
    ("SELECT * FROM t WHERE price >= TRUE", "expected number, got `Kw(True)`"),
    ("SELECT * FROM t WHERE price <= [1, 2]", "expected number, got `LBracket`"),
    ("SELECT * FROM t HAVING count(*) > 'x'", 'expected number, got `Str("x")`'),
]


@pytest.mark.parametrize("sql, message", ERRORS)
def test_parse_errors(db, sql, message):
    with pytest.raises(IOError) as info:
        db.explain(sql)
    assert info.value.args == (message,)


def test_now_stays_a_number_for_ordering_comparisons(db):
    (step, detail) = rows(db, "SELECT * FROM t WHERE created > NOW()")[1]
    assert step == "Index Scan"
    assert detail.startswith("created > ") and detail[len("created > "):].isdigit()
    assert len(detail) - len("created > ") == 13


def test_plain_form_edge_cases_stay_plain(db):
    assert rows(db, "SELECT * FROM a WHERE x IN (1, 2)")[1] == ("Index Scan", "x IN (2 values)")
    assert rows(db, "SELECT * FROM a ORDER BY x, y")[1] == ("Sort", "x ASC, y ASC")


TOO_DEEP = "invalid value: expression nesting too deep (> 256 levels)"


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM t WHERE " + "NOT " * 100000 + "a = 1",
        "SELECT * FROM t ORDER BY " + "- " * 100000 + "x",
        "SELECT * FROM t ORDER BY x" + " + x" * 100000,
        "SELECT BM25(b, 'q')" + " + x" * 100000 + " AS s FROM t",
        "SELECT * FROM t WHERE " + "(NOT " * 200 + "a = 1" + ")" * 200,
    ],
)
def test_deep_expressions_fail_without_a_crash(db, sql):
    with pytest.raises(IOError) as info:
        db.explain(sql)
    assert info.value.args == (TOO_DEEP,)


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM t WHERE " + "NOT " * 20 + "a = 1",
        "SELECT * FROM t WHERE " + "(NOT " * 50 + "a = 1" + ")" * 50,
        "SELECT * FROM t ORDER BY x" + " + x" * 99,
    ],
)
def test_moderate_nesting_parses(db, sql):
    assert len(rows(db, sql)) == 2


# ---------------------------------------------------------------- calls


def test_explain_analyze_must_be_a_bool(db):
    with pytest.raises(TypeError) as info:
        db.explain("SELECT * FROM t", analyze=1)
    assert str(info.value).startswith("argument 'analyze': ")


def test_explain_analyze_appends_the_result_row(db):
    hits = db.explain("SELECT * FROM t", analyze=True)
    assert [h.payload for h in hits[:-1]] == [h.payload for h in db.explain("SELECT * FROM t")]
    assert hits[-1].slug == ""
    assert hits[-1].payload.startswith('{"rows":0,"step":"Actual Results","time_ms":"')


@pytest.mark.parametrize("method", ["prepare", "explain"])
def test_closed_db(method):
    db = quendal.DB()
    db.close()
    with pytest.raises(IOError) as info:
        getattr(db, method)("SELECT * FROM t")
    assert info.value.args == ("DB is closed",)


def test_signatures_and_docs():
    assert quendal.DB.prepare.__text_signature__ == "($self, sql)"
    assert quendal.DB.explain.__text_signature__ == "($self, sql, analyze=False)"
    assert quendal.DB.prepare.__doc__.startswith("Compile a query once")
    assert quendal.DB.explain.__doc__.startswith("Return the query plan")


# ---------------------------------------------------------------- parameters


@pytest.mark.parametrize(
    "sql, params, message",
    [
        ("SELECT * FROM t WHERE a = $3", [1, 2], "parameter $3 out of range (only 2 parameter(s) provided)"),
        ("SELECT * FROM t WHERE a LIKE $1", [1], "parameter $1: expected string"),
        ("SELECT CONCAT(a, $1) FROM t", [1], "parameter $1: expected string"),
        ("SELECT * FROM t WHERE a BETWEEN $1 AND 2", ["x"], "parameter $1: expected number"),
        ("SELECT * FROM t WHERE a > $1", ["x"], "parameter $1: expected number"),
        ("SELECT * FROM t WHERE VECTOR_NEAR(v, $1, 2)", ["a"], "parameter $1: expected array of numbers"),
    ],
)
def test_parameter_errors_through_query(db, sql, params, message):
    with pytest.raises(IOError) as info:
        db.query(sql, params)
    assert info.value.args == (message,)
