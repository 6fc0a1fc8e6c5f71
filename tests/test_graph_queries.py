"""Graph queries end to end over the matcher's fixture: ORDER BY, DISTINCT
and LIMIT of MATCH queries, the graph result, UNIONs, shortest paths with
their notices, and queries over several FROM sources."""

import json

import pytest

import quendal
from test_match import fill


@pytest.fixture(scope="module")
def db():
    d = quendal.DB()
    fill(d)
    yield d
    d.close()


def texts(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


def rows(db, sql):
    return [json.loads(t) for t in texts(db, sql)]


def column(db, sql, key):
    return [r.get(key) for r in rows(db, sql)]


K = "SELECT b.name FROM MATCH (a:people)-[:KNOWS]->(b) "


@pytest.mark.parametrize(
    "sql, expected",
    [
        (K + "ORDER BY b.age", ["Eve", "Bob", "Cid", "Cid", "Cid"]),
        (K + "ORDER BY b.age DESC", ["Cid", "Cid", "Cid", "Bob", "Eve"]),
        (K + "ORDER BY b.age DESC LIMIT 2", ["Cid", "Cid"]),
        (K + "ORDER BY b.age LIMIT 0", []),
        (K + "ORDER BY b.age LIMIT 18446744073709551615", ["Eve", "Bob", "Cid", "Cid", "Cid"]),
        ("SELECT b.name FROM MATCH (a:people)-[:KNOWS]-(b) WHERE a._key = 'cid' ORDER BY b.age",
         ["Dee", "Eve", "Bob", "Ann"]),
        ("SELECT DISTINCT b.name " + K[14:] + "ORDER BY b.name DESC", ["Eve", "Cid", "Bob"]),
        ("SELECT DISTINCT b.name " + K[14:], ["Bob", "Cid", "Eve"]),
        (K + "ORDER BY zzz", ["Bob", "Cid", "Cid", "Eve", "Cid"]),
        # An item that yields the ordered member serves as the key.
        ("SELECT b.name, b.age FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann' ORDER BY b.age DESC",
         ["Cid", "Bob"]),
        # GROUP BY rows are ordered after grouping.
        ("SELECT b.name, COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b) GROUP BY b.name ORDER BY n DESC",
         ["Cid", "Bob", "Eve"]),
    ],
)
def test_order_distinct_limit(db, sql, expected):
    got = rows(db, sql)
    assert [r.get("b.name") for r in got] == expected
    assert not any("__order_key__" in r for r in got)


def test_distinct_compares_every_visible_member(db):
    # Rows that differ only in a member whose name starts with "__" stay apart.
    sql = "SELECT DISTINCT b.age AS __x, b.city AS c FROM MATCH (a:people)-[:KNOWS]->(b)"
    assert rows(db, sql) == [{"__x": 27, "c": "Rome"}, {"__x": 41, "c": "Oslo"}, {"__x": 19, "c": "Oslo"}]
    # The hidden order key plays no part: rows of one city collapse into the
    # first, which keeps its own age for the ordering (Rome 27, Oslo 41).
    assert column(db, "SELECT DISTINCT b.city AS c " + K[14:] + "ORDER BY b.age DESC", "c") == ["Oslo", "Rome"]


@pytest.fixture(scope="module")
def hub():
    d = quendal.DB()
    values = ["ab", "a b", "a", 10, 2.5, None, True]
    d.put("hub/h", '{"_collection":"hub"}')
    for i, v in enumerate(values):
        d.put(f"item/{i}", json.dumps({"_collection": "item", "v": v, "i": i}))
        d.link("hub/h", f"item/{i}", "HAS")
    d.put("item/m", '{"_collection":"item","i":7}')
    d.link("hub/h", "item/m", "HAS")
    yield d
    d.close()


def test_mixed_kinds_order_texts_by_their_bytes(hub):
    sql = "SELECT n.v AS v, n.i AS i FROM MATCH (h:hub)-[:HAS]->(n) ORDER BY v"
    up = rows(hub, sql)
    assert [r["v"] for r in up] == ["a", "a b", "ab", None, None, True, 2.5, 10]
    down = rows(hub, sql + " DESC")
    # The exact reverse, with the two nulls (item 5, then the missing one) in input order.
    assert [r["i"] for r in down] == [3, 4, 6, 5, 7, 0, 1, 2]


A = "SELECT b.name AS n FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'"
W = "SELECT c.name AS n FROM MATCH (a:people)-[:WORKS_AT]->(c)"


@pytest.mark.parametrize(
    "sql, expected",
    [
        (A + " UNION " + W, ["Bob", "Cid", "Acme", "Bolt"]),
        (A + " LIMIT 1 UNION " + W + " ORDER BY n DESC", ["Bob", "Bolt", "Acme"]),
        ("SELECT b.name AS n FROM MATCH (a:people)-[:KNOWS]->(b) UNION "
         "SELECT b.name AS n FROM MATCH (a:people)-[:KNOWS]->(b)", ["Bob", "Cid", "Eve"]),
    ],
)
def test_union(db, sql, expected):
    assert column(db, sql, "n") == expected


def test_graph_result(db):
    [row] = rows(db, "SELECT graph FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'")
    assert list(row) == ["edges", "nodes"]
    assert [n["slug"] for n in row["nodes"]] == ["people/ann", "people/bob", "people/cid"]
    assert all(list(n) == ["collection", "key", "payload", "slug"] for n in row["nodes"])
    assert row["nodes"][1]["collection"] == "people" and row["nodes"][1]["key"] == "bob"
    assert row["nodes"][1]["payload"]["name"] == "Bob"
    assert row["edges"] == [
        {"attrs": {}, "from": "people/ann", "to": "people/bob", "type": "KNOWS"},
        {"attrs": {}, "from": "people/ann", "to": "people/cid", "type": "KNOWS"},
    ]
    [two] = rows(db, "SELECT GRAPH FROM MATCH (a:people)-[:KNOWS*2]->(b) WHERE a._key = 'ann'")
    assert [n["key"] for n in two["nodes"]] == ["ann", "bob", "cid", "eve"]
    assert [(e["from"][7:], e["to"][7:], e["type"]) for e in two["edges"]] == [
        ("ann", "bob", "KNOWS"), ("bob", "cid", "KNOWS"), ("ann", "cid", "KNOWS"), ("cid", "eve", "KNOWS")]
    assert texts(db, "SELECT graph FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'zz'") == [
        '{"edges":[],"nodes":[]}']
    # Attributes come with the edge; an undirected walk lists the stored direction.
    [w] = rows(db, "SELECT graph FROM MATCH (c:companies)-[:WORKS_AT]-(p) WHERE c._key = 'bolt'")
    assert w["edges"][1] == {"attrs": {"role": "intern"}, "from": "people/dee", "to": "companies/bolt", "type": "WORKS_AT"}
    # Start predicates and LIMIT pick the start nodes; other predicates do nothing.
    [lim] = rows(db, "SELECT graph FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a.city = 'Oslo' AND b.age > 100 LIMIT 1")
    assert [n["key"] for n in lim["nodes"]] == ["ann", "bob", "cid"]
    [alone] = rows(db, "SELECT graph FROM MATCH (a:companies)")
    assert ([n["key"] for n in alone["nodes"]], alone["edges"]) == (["acme", "bolt"], [])


SP = "FROM MATCH shortest(a:people)-[p]->(b:people) WHERE a._key = '{}' AND b._key = '{}'"


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT length(p) AS len, nodes(p) AS ns " + SP.format("ann", "eve"),
         ['{"len":2,"ns":["people/ann","people/cid","people/eve"]}']),
        ("SELECT length(p) AS len, nodes(p) AS ns " + SP.format("ann", "ann"), ['{"len":0,"ns":["people/ann"]}']),
        ("SELECT a._key AS s, b._id AS e, length(p) AS len " + SP.format("ann", "eve"),
         ['{"e":"people/eve","len":2,"s":"ann"}']),
        ("SELECT a.name AS s, b._key AS e " + SP.format("ann", "eve"), ['{"e":"eve","s":"Ann"}']),
        ("SELECT relationships(p) AS r FROM MATCH shortest(a:people)-[p]->(b:companies) "
         "WHERE a._key = 'bob' AND b._key = 'acme'",
         ['{"r":[{"attrs":{"role":"ops","since":2021},"from":"people/bob","to":"companies/acme","type":"WORKS_AT"}]}']),
        ("SELECT relationships(p) AS r " + SP.format("bob", "cid"),
         ['{"r":[{"from":"people/bob","to":"people/cid","type":"KNOWS"}]}']),
        ("SELECT length(p) AS len FROM MATCH shortest(a:people)-[p:KNOWS]->(b:companies) "
         "WHERE a._key = 'ann' AND b._key = 'acme'", []),
        ("SELECT length(p) AS len FROM MATCH shortest(a:people)-[p:KNOWS*..1]->(b:people) "
         "WHERE a._key = 'ann' AND b._key = 'eve'", []),
        ("SELECT length(p) AS len FROM MATCH shortest(a:people)-[p:KNOWS*..2]->(b:people) "
         "WHERE a._key = 'ann' AND b._key = 'eve'", ['{"len":2}']),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " AND ALL(n IN nodes(p) WHERE n.age > 18)",
         ['{"len":2}']),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " AND ALL(n IN nodes(p) WHERE n.age > 20)", []),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " AND a.city = 'Oslo'", ['{"len":2}']),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " AND a.city = 'Rome'", []),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " AND b.nick = 'x'", []),
        ("SELECT length(p) AS len " + SP.format("ann", "eve") + " LIMIT 0", []),
    ],
)
def test_shortest_path(db, sql, expected):
    assert texts(db, sql) == expected


NOTICE = "MATCH SHORTEST: {} node '{}' not found \u2014 did you specify the collection? e.g. ({}:collection)\n"


@pytest.mark.parametrize(
    "start, end, err",
    [
        ("zz", "eve", NOTICE.format("start", "people/zz", "a")),
        ("zz", "yy", NOTICE.format("start", "people/zz", "a")),
        ("ann", "zz", NOTICE.format("end", "people/zz", "b")),
        ("eve", "ann", ""),
    ],
)
def test_shortest_path_notices(db, capfd, start, end, err):
    capfd.readouterr()
    for items in ["length(p) AS len", "nodes(p) AS ns"]:
        assert texts(db, f"SELECT {items} " + SP.format(start, end)) == []
        assert capfd.readouterr().err == err


M = "SELECT {} FROM "


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a.name AS an, c.name AS cn FROM people AS a, companies AS c WHERE a.city = 'Rome'",
         [("Bob", "Acme"), ("Bob", "Bolt")]),
        ("SELECT a.name AS an, c.name AS cn FROM people AS a, companies AS c ORDER BY an DESC LIMIT 3",
         [("Eve", "Acme"), ("Eve", "Bolt"), ("Dee", "Acme")]),
        ("SELECT b.name AS an, c.name AS cn FROM companies AS c, MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'",
         [("Bob", "Acme"), ("Cid", "Acme"), ("Bob", "Bolt"), ("Cid", "Bolt")]),
        ("SELECT b.name AS an, c.name AS cn FROM companies AS c, MATCH (a:people)-[:KNOWS]->(b) WHERE c.city = 'Rome'",
         [("Bob", "Bolt"), ("Cid", "Bolt"), ("Cid", "Bolt"), ("Eve", "Bolt"), ("Cid", "Bolt")]),
        ("SELECT b.name AS an, c.name AS cn FROM companies AS c, MATCH (a:people)-[:KNOWS]->(b {city: 'Rome'})",
         [("Bob", "Acme"), ("Bob", "Bolt")]),
        ("SELECT a.name AS an, c.name AS cn FROM companies AS c, MATCH (a:people) WHERE a._key = 'bob'",
         [("Bob", "Acme"), ("Bob", "Bolt")]),
        ("SELECT length(p) AS an, c.name AS cn FROM companies AS c, "
         "MATCH shortest(a:people)-[p]->(b:people) WHERE a._key = 'ann' AND b._key = 'eve'",
         [(2, "Acme"), (2, "Bolt")]),
        # The query's WHERE after a last shortest source, whose own WHERE ends without AND.
        ("SELECT length(p) AS an, c.name AS cn FROM companies AS c, "
         "MATCH shortest(a:people)-[p]->(b:people) WHERE a._key = 'ann' AND b._key = 'eve' WHERE c.city > 'P'",
         [(2, "Bolt")]),
        ("SELECT a.name AS an, c.name AS cn FROM people AS a, nowhere AS c", []),
        ("SELECT a.name AS an, w.role AS cn FROM MATCH (a:people)-[w:WORKS_AT]->(c) WHERE a._key = 'bob'",
         [("Bob", "ops")]),
        ("SELECT a.name AS an, c.name AS cn FROM people AS a, companies AS c WHERE x.y = 1", []),
        ("SELECT a.name AS an, c.name AS cn FROM people AS a, companies AS c LIMIT 0", []),
    ],
)
def test_multi_source(db, sql, expected):
    assert [(r.get("an"), r.get("cn")) for r in rows(db, sql)] == expected


def test_multi_source_spreads_whole_variables(db):
    got = rows(db, "SELECT c.*, a.name AS an FROM people AS a, companies AS c WHERE a._key = 'eve' AND c._key = 'bolt'")
    assert [(r["an"], r["name"], r["city"]) for r in got] == [("Eve", "Bolt", "Rome")]


@pytest.mark.parametrize(
    "where, expected",
    [("", '{"n":10}'), ("WHERE a.city = 'Lima' ", '{"n":2}'), ("WHERE a.city = 'Nowhere' ", '{"n":0}')],
)
def test_multi_source_aggregates_give_one_row(db, where, expected):
    assert texts(db, "SELECT COUNT(*) AS n FROM people AS a, companies AS c " + where) == [expected]


def test_multi_source_aggregates_fold_every_item(db):
    sql = ("SELECT COUNT(*) AS n, SUM(a.age) AS s, AVG(a.age) AS av, MIN(a.age) AS lo, COUNT(a.age) AS na, "
           "COUNT(DISTINCT a.city) AS nc, c.name AS first FROM people AS a, companies AS c")
    assert rows(db, sql) == [{"n": 10, "s": 242.0, "av": 30.25, "lo": 19.0, "na": 8, "nc": 3, "first": "Acme"}]


def test_multi_source_product_is_bounded():
    with quendal.DB() as d:
        d.put_many([(f"big/{i}", json.dumps({"_collection": "big", "i": i})) for i in range(200)])
        with pytest.raises(IOError) as info:
            d.query("SELECT a.i AS x FROM big AS a, big AS b, big AS c")
        assert str(info.value) == "invalid value: multi-source query exceeds 4000000 combined rows"
        got = rows(d, "SELECT a.i AS x, b.i AS y, c.i AS z FROM big AS a, big AS b, big AS c "
                      "WHERE a.i = 1 AND b.i = 2 LIMIT 5")
        assert got == [{"x": 1, "y": 2, "z": z} for z in range(5)]
        assert texts(d, "SELECT COUNT(*) AS n FROM big") == ['{"n":200}']


@pytest.mark.parametrize(
    "sql, count",
    [
        (A + " UNION " + W, 4),
        ("SELECT length(p) AS len " + SP.format("ann", "eve"), 1),
        ("SELECT a.name AS an FROM people AS a, companies AS c", 10),
        (K + "ORDER BY b.age LIMIT 3", 3),
    ],
)
def test_explain_analyze_runs_every_graph_form(db, sql, count):
    hits = db.explain(sql, True)
    assert len(hits) == 2
    last = json.loads(hits[1].payload)
    assert (last["step"], last["rows"]) == ("Actual Results", count) == ("Actual Results", len(db.query(sql)))
