"""SELECT end to end: DB.query, prepare / query_prepared and EXPLAIN ANALYZE
over a small users collection, each case checked against the exact Hit
texts."""

import json
import re

import pytest

import quendal

USERS = [
    ("users/u1", {"name": "Ann", "age": 34, "city": "Oslo", "score": 1.5}),
    ("users/u2", {"name": "Bob", "age": 27, "city": "Rome", "score": 2.0}),
    ("users/u3", {"name": "Cid", "age": 41, "city": "Oslo"}),
    ("users/u4", {"name": "Dee", "age": 27, "city": "Lima", "nick": None}),
    ("users/u5", {"name": "Eve", "age": 19, "city": "Oslo"}),
]


@pytest.fixture
def db():
    with quendal.DB() as d:
        d.put_many([(slug, json.dumps(dict(doc, _collection="users"))) for slug, doc in USERS])
        yield d


def rows(db, sql, params=None):
    return [(h.slug, h.payload) for h in db.query(sql, params)]


def payloads(db, sql, params=None):
    return [p for _, p in rows(db, sql, params)]


def names(db, sql, params=None):
    return [json.loads(p)["name"] for p in payloads(db, sql, params)]


def raises(exc, call, *args):
    with pytest.raises(exc) as info:
        call(*args)
    return str(info.value)


# ---------------------------------------------------------------- plain rows


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        (
            "SELECT name, age FROM users WHERE age > $1 ORDER BY age",
            [30],
            [("users/u1", '{"age":34,"name":"Ann"}'), ("users/u3", '{"age":41,"name":"Cid"}')],
        ),
        # A member the node lacks is left out; a member holding null shows null.
        (
            "SELECT name, nick FROM users WHERE age = 27 ORDER BY name",
            None,
            [("users/u2", '{"name":"Bob"}'), ("users/u4", '{"name":"Dee","nick":null}')],
        ),
        ("SELECT score FROM users WHERE name = 'Bob'", None, [("users/u2", '{"score":2.0}')]),
        # Later items with the same output name win.
        ("SELECT name, city AS name FROM users WHERE age = 34", None, [("users/u1", '{"name":"Oslo"}')]),
        ("SELECT UPPER(name), age AS a FROM users WHERE age < 20", None,
         [("users/u5", '{"__FUNC__UPPER__name":"EVE","a":19}')]),
        ("SELECT name FROM users WHERE age > 100", None, []),
    ],
)
def test_plain_rows(db, sql, params, expected):
    assert rows(db, sql, params) == expected


def test_select_star_is_the_whole_stored_payload(db):
    hits = db.query("SELECT * FROM users ORDER BY age DESC LIMIT 2")
    assert [h.slug for h in hits] == ["users/u3", "users/u1"]
    for h in hits:
        stored = json.loads(db.get(h.slug))
        assert h.payload == json.dumps(stored, separators=(",", ":"), sort_keys=True)
        assert stored["_collection"] == "users" and stored["_key"] == h.slug.split("/")[1]


@pytest.mark.parametrize(
    "order, expected",
    [
        ("age DESC, name DESC", ["Cid", "Ann", "Dee", "Bob", "Eve"]),
        # Nodes without score sort last descending, first ascending, in
        # stored order.
        ("score DESC", ["Bob", "Ann", "Cid", "Dee", "Eve"]),
        ("score", ["Cid", "Dee", "Eve", "Ann", "Bob"]),
    ],
)
def test_order_by(db, order, expected):
    assert names(db, "SELECT name FROM users ORDER BY " + order) == expected


@pytest.mark.parametrize(
    "tail, expected",
    [
        ("LIMIT 2.7", ["Ann", "Bob"]),
        ("LIMIT 5 LIMIT 1", ["Ann"]),
        ("OFFSET 4 LIMIT 18446744073709551615", ["Eve"]),
        ("OFFSET 18446744073709551615", []),
        ("LIMIT 0", []),
    ],
)
def test_limit_and_offset(db, tail, expected):
    assert names(db, "SELECT name FROM users " + tail) == expected


@pytest.mark.parametrize("tail", ["LIMIT 1", "LIMIT 7", "LIMIT 63", "LIMIT 64", "LIMIT 65", "LIMIT 700",
                                  "OFFSET 5 LIMIT 10", "OFFSET 300 LIMIT 40"])
def test_a_filtered_scan_under_a_limit_keeps_the_first_matches(tail):
    # Enough members that the filter reads payloads in batches, which a
    # limit makes small at first.
    db = quendal.DB()
    db.put_many([(f"u/{i:04}", json.dumps({"_collection": "u", "n": i, "s": "ab" if i % 3 else "cd"}))
                 for i in range(1000)])
    for where in ("n > 500", "s = 'cd'", "s LIKE 'c%'"):
        every = [h.slug for h in db.query(f"SELECT n FROM u WHERE {where}")]
        start, count = (int(tail.split()[1]), int(tail.split()[3])) if tail.startswith("OFFSET") \
            else (0, int(tail.split()[1]))
        assert [h.slug for h in db.query(f"SELECT n FROM u WHERE {where} {tail}")] == every[start:start + count]


# ---------------------------------------------------------------- aggregates


@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            "SELECT COUNT(*) AS n, SUM(age) AS s, AVG(age) AS a, MIN(age) AS lo, MAX(age) AS hi FROM users",
            ['{"a":29.6,"hi":41.0,"lo":19.0,"n":5,"s":148.0}'],
        ),
        # Over no node every aggregate still has its column.
        ("SELECT COUNT(*) AS n, SUM(age) AS s, MAX(age) AS hi FROM users WHERE age > 100", ['{"hi":null,"n":0,"s":0.0}']),
        ("SELECT AVG(age) AS a, MIN(name) AS lo, name FROM users WHERE age > 100", ['{"a":null,"lo":null}']),
        # LIMIT and OFFSET cut the one aggregate row, not the nodes.
        ("SELECT COUNT(*) FROM users LIMIT 2", ['{"count":5}']),
        ("SELECT COUNT(*) FROM users LIMIT 1 OFFSET 1", []),
        ("SELECT SUM(age) AS s FROM users ORDER BY age LIMIT 1", ['{"s":148.0}']),
        # A non-aggregate item takes the first node's value.
        ("SELECT COUNT(*) AS n, name FROM users WHERE age < 30", ['{"n":3,"name":"Bob"}']),
        # COUNT(field) counts present, non-null values; the later item wins.
        ("SELECT COUNT(*), COUNT(nick) FROM users", ['{"count":0}']),
        ("SELECT COUNT(nick), COUNT(*) FROM users", ['{"count":5}']),
        ("SELECT COUNT(score) AS s, COUNT(DISTINCT city) AS c FROM users", ['{"c":3,"s":2}']),
        ("SELECT MIN(name) AS lo, MAX(city) AS hi FROM users", ['{"hi":"Rome","lo":"Ann"}']),
        ("SELECT COUNT(*) AS n, MAX(age) AS hi FROM ALL", ['{"hi":41.0,"n":5}']),
        ("SELECT _collection, COUNT(*) AS n FROM ALL GROUP BY _collection", ['{"_collection":"users","n":5}']),
    ],
)
def test_aggregates(db, sql, expected):
    assert rows(db, sql) == [("", p) for p in expected]


@pytest.fixture
def mixed():
    """v holds 3, "x", 10, true, null, nothing, [1] and "b"; group g=2 holds
    only the non-numbers."""
    values = [3, "x", 10, True, None, "missing", [1], "b"]
    with quendal.DB() as d:
        pairs = []
        for i, v in enumerate(values):
            doc = {"_collection": "c", "g": 1}
            if v != "missing":
                doc["v"] = v
            pairs.append((f"c/{i}", json.dumps(doc)))
        for i, v in enumerate([True, None, "missing", [1], "b"]):
            doc = {"_collection": "c", "g": 2}
            if v != "missing":
                doc["v"] = v
            pairs.append((f"c/g{i}", json.dumps(doc)))
        d.put_many(pairs)
        yield d


AGGS = "COUNT(v) AS n, COUNT(DISTINCT v) AS d, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi"


def test_aggregates_over_mixed_kinds(mixed):
    expected_g1 = {"n": 6, "d": 6, "s": 13.0, "a": 6.5, "lo": 3.0, "hi": "x"}
    expected_g2 = {"n": 3, "d": 3, "s": 0.0, "a": None, "lo": "b", "hi": "b"}
    one = payloads(mixed, f"SELECT {AGGS} FROM c WHERE g = 1")
    assert [json.loads(p) for p in one] == [expected_g1]
    grouped = payloads(mixed, f"SELECT g, {AGGS} FROM c GROUP BY g ORDER BY g")
    assert [json.loads(p) for p in grouped] == [dict(expected_g1, g=1), dict(expected_g2, g=2)]
    # MIN keeps a number as a float, MAX a text as a text.
    assert '"lo":3.0' in one[0] and '"hi":"x"' in one[0]


# ---------------------------------------------------------------- grouping

GROUPED = "SELECT city, COUNT(*) AS n, SUM(age) AS total FROM users GROUP BY city"
LIMA = '{"city":"Lima","n":1,"total":27.0}'
OSLO = '{"city":"Oslo","n":3,"total":94.0}'
ROME = '{"city":"Rome","n":1,"total":27.0}'


@pytest.mark.parametrize(
    "tail, expected",
    [
        ("ORDER BY city", [LIMA, OSLO, ROME]),
        ("ORDER BY n DESC, city", [OSLO, LIMA, ROME]),
        ("ORDER BY city LIMIT 1 OFFSET 1", [OSLO]),
        ("ORDER BY city OFFSET 3", []),
        # Without ORDER BY, groups come in the order of their first node.
        ("", [OSLO, ROME, LIMA]),
        ("HAVING n > 1", [OSLO]),
        ("HAVING city LIKE 'O%'", [OSLO]),
        ("HAVING COUNT(*) > 1", [OSLO]),
        ("HAVING n BETWEEN 1 AND 1 ORDER BY city", [LIMA, ROME]),
        ("HAVING city IN ('Lima', 'Rome') ORDER BY city", [LIMA, ROME]),
        ("HAVING NOT n > 1 ORDER BY city", [LIMA, ROME]),
        ("HAVING SUM(age) < 30 ORDER BY city", [LIMA, ROME]),
        ("HAVING MAX(name) = 'Eve'", [OSLO]),
        ("HAVING n > 1 OR city = 'Rome' ORDER BY n", [ROME, OSLO]),
    ],
)
def test_group_by(db, tail, expected):
    assert rows(db, f"{GROUPED} {tail}") == [("", p) for p in expected]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT city, COUNT(*), COUNT(nick) FROM users GROUP BY city ORDER BY city",
         ['{"city":"Lima","count":0}', '{"city":"Oslo","count":0}', '{"city":"Rome","count":0}']),
        ("SELECT city, MIN(age) AS m FROM users GROUP BY city ORDER BY city LIMIT 2",
         ['{"city":"Lima","m":27.0}', '{"city":"Oslo","m":19.0}']),
        # Nodes lacking the group field and a null one form one group; its
        # column comes from the first node, which lacks the member.
        ("SELECT nick, COUNT(*) AS n FROM users GROUP BY nick", ['{"n":5}']),
        ("SELECT city AS c, COUNT(*) AS n FROM users GROUP BY city HAVING n = 3", ['{"c":"Oslo","n":3}']),
        ("SELECT age, city, COUNT(*) AS n FROM users GROUP BY age, city ORDER BY age DESC LIMIT 2",
         ['{"age":41,"city":"Oslo","n":1}', '{"age":34,"city":"Oslo","n":1}']),
    ],
)
def test_group_rows(db, sql, expected):
    assert payloads(db, sql) == expected


def test_group_by_star_gives_each_groups_first_payload(db):
    hits = db.query("SELECT * FROM users GROUP BY city")
    assert [h.slug for h in hits] == ["", "", ""]
    assert [h.payload for h in hits] == [
        json.dumps(json.loads(db.get(s)), separators=(",", ":"), sort_keys=True)
        for s in ("users/u1", "users/u2", "users/u4")]
    assert payloads(db, "SELECT city FROM users GROUP BY city ORDER BY city") == [
        '{"city":"Lima"}', '{"city":"Oslo"}', '{"city":"Rome"}']


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT COUNT(*) FROM users HAVING count > 10", []),
        ("SELECT COUNT(*) FROM users HAVING count > 3", ['{"count":5}']),
        ("SELECT COUNT(*) AS n FROM users HAVING SUM(age) > 100", ['{"n":5}']),
        ("SELECT COUNT(*) AS n FROM users HAVING AVG(age) > 100", []),
    ],
)
def test_having_without_group_by(db, sql, expected):
    assert payloads(db, sql) == expected


def test_having_needs_grouping_or_an_aggregate(db):
    assert raises(IOError, db.query, "SELECT name FROM users HAVING name = 'Ann'") == (
        "invalid value: HAVING needs GROUP BY or an aggregate in the select list")


# ---------------------------------------------------------------- DISTINCT


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT DISTINCT city FROM users WHERE city <> 'Lima' ORDER BY city LIMIT 2",
         [("users/u1", '{"city":"Oslo"}'), ("users/u2", '{"city":"Rome"}')]),
        ("SELECT DISTINCT city FROM users ORDER BY city LIMIT 2 OFFSET 1",
         [("users/u1", '{"city":"Oslo"}'), ("users/u2", '{"city":"Rome"}')]),
        ("SELECT DISTINCT city FROM users LIMIT 3",
         [("users/u1", '{"city":"Oslo"}'), ("users/u2", '{"city":"Rome"}'), ("users/u4", '{"city":"Lima"}')]),
        ("SELECT DISTINCT COUNT(*) AS n FROM users GROUP BY city ORDER BY n LIMIT 2", [("", '{"n":1}'), ("", '{"n":3}')]),
        # Rows that hold nothing are one row.
        ("SELECT DISTINCT missing FROM users", [("users/u1", "{}")]),
        ("SELECT DISTINCT age FROM users ORDER BY age DESC OFFSET 3",
         [("users/u5", '{"age":19}')]),
    ],
)
def test_distinct_before_the_slice(db, sql, expected):
    assert rows(db, sql) == expected


# ---------------------------------------------------------------- parameters


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT name FROM users WHERE age > $1", [30], ["Ann", "Cid"]),
        ("SELECT name FROM users WHERE score > $1", [1.6], ["Bob"]),
        ("SELECT name FROM users WHERE city = $1", ["Rome"], ["Bob"]),
        ("SELECT name FROM users WHERE nick = $1", [None], ["Dee"]),
        ("SELECT name FROM users WHERE age = ANY($1)", [[27, 41]], ["Bob", "Cid", "Dee"]),
        ("SELECT name FROM users WHERE age = ANY($1)", [(27, 41)], ["Bob", "Cid", "Dee"]),
        ("SELECT name FROM users WHERE age = $1", (34,), ["Ann"]),
        ("SELECT name FROM users LIMIT $1", [2], ["Ann", "Bob"]),
        ("SELECT name FROM users ORDER BY age OFFSET $1 LIMIT $2", [1, 1], ["Bob"]),
    ],
)
def test_parameters_bind(db, sql, params, expected):
    assert sorted(names(db, sql, params)) == sorted(expected)


def test_boolean_parameter_matches_json_true_only():
    with quendal.DB() as d:
        d.put_many([("c/t", '{"_collection":"c","active":true}'), ("c/one", '{"_collection":"c","active":1}')])
        assert [h.slug for h in d.query("SELECT active FROM c WHERE active = $1", [True])] == ["c/t"]


def test_case_values_from_parameters_keep_their_kinds(db):
    sql = "SELECT name, CASE WHEN age > $1 THEN $2 ELSE $3 END AS band FROM users ORDER BY age LIMIT 2"
    assert payloads(db, sql, [20, "old", 0]) == ['{"band":0,"name":"Eve"}', '{"band":"old","name":"Bob"}']


@pytest.mark.parametrize("params", [None, []])
def test_no_parameters_omitted_none_or_empty(db, params):
    sql = "SELECT name FROM users ORDER BY name"
    assert payloads(db, sql, params) == payloads(db, sql) and len(db.query(sql)) == 5


def test_the_callers_parameter_list_is_unchanged(db):
    params = [30, ["x"][0], [1.5, 2.5]]
    before = [30, "x", [1.5, 2.5]]
    db.query("SELECT name FROM users WHERE age > $1 AND city <> $2", params)
    assert params == before


@pytest.mark.parametrize(
    "params, exc, message",
    [
        ([{"a": 1}], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
        ([[1, "a"]], TypeError, "parameter must be str, int, float, bool, None, or list[float]"),
        ([1], IOError, "parameter $2 out of range (only 1 parameter(s) provided)"),
    ],
)
def test_parameter_failures(db, params, exc, message):
    assert raises(exc, db.query, "SELECT name FROM users WHERE age > $1 AND city = $2", params) == message


@pytest.mark.parametrize("params", ["30", {"a": 1}])
def test_params_must_be_a_sequence(db, params):
    assert raises(TypeError, db.query, "SELECT name FROM users", params).startswith("argument 'params': ")


def test_limit_parameter_must_be_a_number(db):
    assert raises(IOError, db.query, "SELECT name FROM users LIMIT $1", ["2"]) == "parameter $1: expected number"


# ---------------------------------------------------------------- prepared


def test_prepare_only_lexes_and_every_run_parses(db):
    stmt = db.prepare("SELECT name FROM users WHERE")
    assert type(stmt) is quendal.PreparedQuery
    for _ in range(2):
        assert raises(IOError, db.query_prepared, stmt) == "unexpected end of input, expected identifier"


def test_prepared_runs_with_new_parameters_on_any_db(db):
    sql = "SELECT name FROM users WHERE age > $1 ORDER BY name"
    stmt = db.prepare(sql)
    for p in ([30], [20]):
        assert [h.payload for h in db.query_prepared(stmt, p)] == payloads(db, sql, p)
    assert names(db, sql, [20]) == ["Ann", "Bob", "Cid", "Dee"]
    other = quendal.DB()
    other.put("users/z", '{"_collection":"users","name":"Zed","age":50}')
    db.close()
    assert [h.slug for h in other.query_prepared(stmt, [30])] == ["users/z"]
    assert raises(IOError, other.query_prepared, stmt, []) == (
        "parameter $1 out of range (only 0 parameter(s) provided)")
    assert raises(TypeError, other.query_prepared, sql).startswith("argument 'stmt': ")


# ---------------------------------------------------------------- explain


def test_explain_analyze(db):
    sql = "SELECT name FROM users WHERE age > 20 ORDER BY age"
    plain = db.explain(sql)
    hits = db.explain(sql, analyze=True)
    assert all(h.slug == "" for h in hits)
    assert [h.payload for h in hits[:-1]] == [h.payload for h in plain]
    last = json.loads(hits[-1].payload)
    assert last["rows"] == len(db.query(sql)) == 4
    assert last["step"] == "Actual Results"
    assert re.fullmatch(r"\d+\.\d{3}", last["time_ms"])
    assert json.loads(plain[0].payload)["detail"] == "collection (5 rows)"
    assert raises(TypeError, db.explain, sql, 1).startswith("argument 'analyze': ")
    assert raises(IOError, db.explain, "SELECT name FROM users WHERE age > $1", True) == (
        "parameter $1 out of range (only 0 parameter(s) provided)")


# ---------------------------------------------------------------- errors


def nested(depth):
    return "SELECT name FROM users WHERE " + "(" * depth + "age > 30" + ")" * depth


NESTING = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"


def test_nesting_limit(db):
    assert names(db, nested(256)) == ["Ann", "Cid"]
    assert names(db, nested(256), []) == ["Ann", "Cid"]
    for call in (lambda s: db.query(s), lambda s: db.query(s, [1]), db.prepare, db.explain):
        assert raises(IOError, call, nested(257)) == NESTING


@pytest.mark.parametrize(
    "method, args",
    [
        ("query", ("SELECT name FROM users",)),
        ("query", ("SELECT name FROM users", [1])),
        ("prepare", ("SELECT name FROM users",)),
        ("explain", ("SELECT name FROM users", True)),
    ],
)
def test_closed_db(method, args):
    d = quendal.DB()
    stmt = d.prepare("SELECT 1 FROM users")
    d.close()
    assert raises(IOError, getattr(d, method), *args) == "DB is closed"
    assert raises(IOError, d.query_prepared, stmt) == "DB is closed"
    # Arguments are converted first.
    assert raises(TypeError, d.query, "SELECT name FROM users", [{}]) == (
        "parameter must be str, int, float, bool, None, or list[float]")


@pytest.mark.parametrize(
    "sql, params, message",
    [
        ("SELECT name FROM users LIMIT -1", None, "invalid value: expected non-negative integer, got -1"),
        ("SELECT name FROM users WHERE NOT VECTOR_NEAR(v, [1.0, 2.0], 3)", None, "invalid value: step `VectorNear` cannot be used inside NOT, OR or HAVING"),
    ],
)
def test_refusals(db, sql, params, message):
    assert raises(IOError, db.query, sql, params) == message
    # EXPLAIN ANALYZE runs the query, so it refuses alike.
    assert raises(IOError, db.explain, sql, True) == message


def test_show_with_parameters_is_parsed_as_a_query(db):
    assert raises(IOError, db.query, "SHOW TABLES", []).startswith("expected SELECT")


def test_signatures_docs_and_registration_order():
    assert quendal.DB.query.__text_signature__ == "($self, sql, params=None)"
    assert quendal.DB.query_prepared.__text_signature__ == "($self, stmt, params=None)"
    assert quendal.DB.query.__doc__ == "Execute a SQL query. Returns a list of :class:`Hit`."
    assert quendal.DB.query_prepared.__doc__.startswith("Run a prepared statement (from :meth:`prepare`)")
    methods = [name for name in vars(quendal.DB) if name in ("edges_between", "query", "prepare", "query_prepared", "explain")]
    assert methods == ["edges_between", "query", "prepare", "query_prepared", "explain"]
