"""SELECT ... FROM MATCH answered by the pattern matcher, over a small
fixture of people and companies: directions, hop ranges, property maps,
WHERE, aggregates, GROUP BY, the WITH route, paths and edges, LIMIT, the
bounds that stop runaway patterns, and field indexes, which never change or
reorder a result."""

import json
import time

import pytest

import quendal

PEOPLE = [
    ("people/ann", {"name": "Ann", "age": 34, "city": "Oslo"}),
    ("people/bob", {"name": "Bob", "age": 27, "city": "Rome"}),
    ("people/cid", {"name": "Cid", "age": 41, "city": "Oslo"}),
    ("people/dee", {"name": "Dee", "city": "Lima"}),
    ("people/eve", {"name": "Eve", "age": 19, "city": "Oslo"}),
]
COMPANIES = [("companies/acme", {"name": "Acme", "city": "Oslo"}), ("companies/bolt", {"name": "Bolt", "city": "Rome"})]
KNOWS = [("ann", "bob"), ("ann", "cid"), ("bob", "cid"), ("dee", "cid"), ("cid", "eve")]
WORKS_AT = [
    ("ann", "acme", {"since": 2019, "role": "dev"}),
    ("bob", "acme", {"since": 2021, "role": "ops"}),
    ("cid", "bolt", {"since": 2015, "role": "ceo"}),
    ("dee", "bolt", {"role": "intern"}),
]


def fill(db):
    nodes = [(slug, json.dumps({"_collection": "people", **body})) for slug, body in PEOPLE]
    nodes += [(slug, json.dumps({"_collection": "companies", **body})) for slug, body in COMPANIES]
    db.put_many(nodes)
    for a, b in KNOWS:
        db.link("people/" + a, "people/" + b, "KNOWS")
    for a, b, meta in WORKS_AT:
        db.link_meta("people/" + a, "companies/" + b, "WORKS_AT", json.dumps(meta))


@pytest.fixture(scope="module")
def db():
    d = quendal.DB()
    fill(d)
    yield d
    d.close()


def rows(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def names(db, sql, key="b.name"):
    return [r.get(key) for r in rows(db, sql)]


def texts(db, sql):
    return [h.payload for h in db.query(sql)]


B = "SELECT b.name FROM MATCH "


@pytest.mark.parametrize(
    "sql, expected",
    [
        (B + "(a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'", ["Bob", "Cid"]),
        (B + "(a:people)<-[:KNOWS]-(b) WHERE a._key = 'cid'", ["Ann", "Bob", "Dee"]),
        (B + "(a:people)-[:KNOWS]-(b) WHERE a._key = 'cid'", ["Eve", "Ann", "Bob", "Dee"]),
        (B + "(a:people)-->(b) WHERE a._key = 'ann'", ["Bob", "Cid", "Acme"]),
        (B + "(a)-[:KNOWS]->(b) WHERE a._key = 'people/dee'", ["Cid"]),
        (B + "('people/dee')-[:KNOWS]->(b)", ["Cid"]),
        (B + "(x:people)-[:KNOWS]->()-[:KNOWS]->(b)", ["Cid", "Eve", "Eve", "Eve"]),
        # Hop ranges from ann.
        (B + "(a:people)-[:KNOWS*1..2]->(b) WHERE a._key = 'ann'", ["Bob", "Cid", "Cid", "Eve"]),
        (B + "(a:people)-[:KNOWS*..2]->(b) WHERE a._key = 'ann'", ["Bob", "Cid", "Cid", "Eve"]),
        (B + "(a:people)-[:KNOWS*2]->(b) WHERE a._key = 'ann'", ["Cid", "Eve"]),
        (B + "(a:people)-[:KNOWS]->{2}(b) WHERE a._key = 'ann'", ["Cid", "Eve"]),
        (B + "(a:people)-[:KNOWS*2..3]->(b) WHERE a._key = 'ann'", ["Cid", "Eve", "Eve"]),
        (B + "(a:people)-[:KNOWS*0..1]->(b) WHERE a._key = 'ann'", ["Bob", "Cid"]),
        (B + "(a:people)-[:KNOWS*0]->(b) WHERE a._key = 'ann'", []),
        # Property maps.
        (B + "(a:people)-[:KNOWS]->(b {city: 'Oslo'}) WHERE a._key = 'ann'", ["Cid"]),
        (B + "(a:people)-[:WORKS_AT {role: 'ops'}]->(b)", ["Acme"]),
        (B + "(a:people)-[:WORKS_AT {since: 2015}]->(b)", ["Bolt"]),
        (B + "(a:people {name: 'Bob'})-[:KNOWS]->(b)", ["Cid"]),
        (B + "({name: 'Bob'})-[:KNOWS]->(b)", ["Cid"]),
    ],
)
def test_walks(db, sql, expected):
    assert names(db, sql) == expected


P = "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE "


@pytest.mark.parametrize(
    "where, expected",
    [
        ("b.age > 30", [("Ann", "Cid"), ("Bob", "Cid"), ("Dee", "Cid")]),
        ("b.age BETWEEN 19 AND 27", [("Ann", "Bob"), ("Cid", "Eve")]),
        ("a.age != 34", [("Bob", "Cid"), ("Cid", "Eve")]),
        ("b.name ILIKE 'c%'", [("Ann", "Cid"), ("Bob", "Cid"), ("Dee", "Cid")]),
        ("a._key = 5", []),
        ("a._key = 'ann' AND a._key = 'bob'", []),
        ("b._key = 'cid'", [("Ann", "Cid"), ("Bob", "Cid"), ("Dee", "Cid")]),
        ("b.age = NULL", []),
    ],
)
def test_where(db, where, expected):
    assert [(r["a.name"], r["b.name"]) for r in rows(db, P + where)] == expected


def test_where_on_a_labelled_target_by_key(db):
    sql = "SELECT a.name, b.name FROM MATCH (a:people)-[:KNOWS]->(b:people) WHERE b._key = 'cid'"
    assert [(r["a.name"], r["b.name"]) for r in rows(db, sql)] == [("Ann", "Cid"), ("Bob", "Cid"), ("Dee", "Cid")]


C = "SELECT COUNT(*) AS n FROM MATCH "


@pytest.mark.parametrize(
    "sql, expected",
    [
        (C + "(a:people)-[:KNOWS]->(b)", ['{"n":5}']),
        (C + "(a:people)-[:KNOWS]->(b)-[:KNOWS]->(c)", ['{"n":4}']),
        (C + "(a:people)-[:KNOWS*1..2]->(b)", ['{"n":9}']),
        (C + "(a:people)-[:LIKES]->(b)", ['{"n":0}']),
        (C + "(a:people)-[:KNOWS]->(b) WHERE b.age > 100", ['{"n":0}']),
        (C + "(a:people)-[:KNOWS]->(b) LIMIT 0", []),
        (C + "(a:people)-[:KNOWS]->(b) LIMIT 1", ['{"n":5}']),
        (C + "(a:nobody)-[:KNOWS]->(b)", ['{"n":0}']),
        (
            "SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS av, MIN(b.age) AS lo, MAX(b.age) AS hi "
            "FROM MATCH (a:people)-[:KNOWS]->(b)",
            ['{"av":33.8,"hi":41.0,"lo":19.0,"n":5,"s":169.0}'],
        ),
        (
            "SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS av, MIN(b.age) AS lo "
            "FROM MATCH (a:people)-[:LIKES]->(b)",
            ['{"av":null,"lo":null,"n":0,"s":0.0}'],
        ),
        ("SELECT SUM(b.age + 1 * 2) AS s FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'", ['{"s":72.0}']),
        (
            "SELECT COUNT(*) AS n, COUNT(b.age) AS na, AVG(b.age) AS av, MIN(b.age) AS lo "
            "FROM MATCH (a:people)-[:KNOWS]-(b) WHERE a._key = 'cid'",
            ['{"av":26.666666666666668,"lo":19.0,"n":4,"na":3}'],
        ),
        (
            "SELECT COUNT(*) AS n, SUM(w.since) AS s, MIN(w.since) AS lo, MAX(w.since) AS hi "
            "FROM MATCH (a:people)-[w:WORKS_AT]->(c)",
            ['{"hi":2021.0,"lo":2015.0,"n":4,"s":6055.0}'],
        ),
        ("SELECT AVG(w.since) AS av FROM MATCH (a:people)-[w:WORKS_AT]->(c)", ['{"av":2018.3333333333333}']),
        ("SELECT COUNT(DISTINCT b.city) AS n FROM MATCH (a:people)-[:KNOWS]->(b)", ['{"n":2}']),
    ],
)
def test_aggregates(db, sql, expected):
    assert texts(db, sql) == expected


G = "FROM MATCH (a:people)-[:KNOWS]->(b) "


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a.city, COUNT(*) AS n " + G + "GROUP BY a.city",
         [{"a.city": "Oslo", "n": 3}, {"a.city": "Rome", "n": 1}, {"a.city": "Lima", "n": 1}]),
        ("SELECT b.name, COUNT(*) AS n " + G + "GROUP BY b.name",
         [{"b.name": "Bob", "n": 1}, {"b.name": "Cid", "n": 3}, {"b.name": "Eve", "n": 1}]),
        ("SELECT a.city, SUM(b.age) AS s " + G + "GROUP BY a.city",
         [{"a.city": "Oslo", "s": 87.0}, {"a.city": "Rome", "s": 41.0}, {"a.city": "Lima", "s": 41.0}]),
        ("SELECT a.city, b.city, COUNT(*) AS n " + G + "GROUP BY a.city, b.city",
         [{"a.city": "Oslo", "b.city": "Rome", "n": 1}, {"a.city": "Oslo", "b.city": "Oslo", "n": 2},
          {"a.city": "Rome", "b.city": "Oslo", "n": 1}, {"a.city": "Lima", "b.city": "Oslo", "n": 1}]),
        ("SELECT a.city, COUNT(*) AS n " + G + "WHERE b.age > 100 GROUP BY a.city", []),
    ],
)
def test_group_by(db, sql, expected):
    assert rows(db, sql) == expected


def test_group_items_now_and_whole_variable(db):
    [row] = rows(db, "SELECT a.city, NOW() AS t, COUNT(*) AS n " + G + "WHERE a._key = 'ann' GROUP BY a.city")
    assert isinstance(row["t"], int) and abs(row["t"] - time.time()) < 5
    got = rows(db, "SELECT b, COUNT(*) AS n " + G + "GROUP BY b._key")
    assert [(r["b"]["_id"], r["b"]["age"], r["n"]) for r in got[:2]] == [("people/bob", 27, 1), ("people/cid", 41, 3)]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a.name FROM MATCH (a:people) WHERE a.age > 30", [{"a.name": "Ann"}, {"a.name": "Cid"}]),
        ("SELECT COUNT(*) AS n FROM MATCH (a:people) WHERE a.age > 100", [{"n": 0}]),
        ("SELECT COUNT(*) AS n FROM MATCH (a:people) WHERE a.age > 100 LIMIT 0", []),
        ("SELECT c.name, n " + G + "WITH b, COUNT(*) AS n MATCH (b)-[:KNOWS]->(c)",
         [{"c.name": "Cid", "n": 1}, {"c.name": "Eve", "n": 3}]),
        ("SELECT c.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann' WITH b MATCH (b)<-[:KNOWS]-(c)",
         [{"c.name": n} for n in ["Ann", "Ann", "Bob", "Dee"]]),
        ("SELECT c.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann' WITH b "
         "MATCH (b)<-[:KNOWS]-(c) WHERE c.age > 30", [{"c.name": "Ann"}, {"c.name": "Ann"}]),
        ("SELECT d.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann' WITH b AS x "
         "MATCH (x)-[:KNOWS]->(d) WHERE d.age > 30", [{"d.name": "Cid"}]),
        ("SELECT b.name, total " + G + "WITH b, SUM(b.age) AS total MATCH ('people/ann')",
         [{"b.name": "Bob", "total": 27.0}, {"b.name": "Cid", "total": 123.0}, {"b.name": "Eve", "total": 19.0}]),
        ("SELECT COUNT(*) AS n " + G + "WITH b MATCH (b)-[:NONE]->(c)", [{"n": 0}]),
        ("SELECT c.name " + G + "WITH b.age AS g MATCH (g)-[:KNOWS]->(c)", []),
        ("SELECT w.role AS r FROM MATCH (a:people) WHERE a._key = 'bob' WITH a MATCH (a)-[w:WORKS_AT]->(c)",
         [{"r": "ops"}]),
    ],
)
def test_with_route(db, sql, expected):
    assert rows(db, sql) == expected


def test_parameters_bind_starts_ranges_and_numbers(db):
    sql = "SELECT SUM($1) AS s, COUNT(b) AS n FROM MATCH ($2)-[:KNOWS*1..$3]->(b)"
    assert rows(db, sql, [2.5, "people/ann", 2]) == [{"n": 4, "s": 10.0}]
    prepared = db.prepare(sql)
    assert [h.payload for h in db.query_prepared(prepared, [1, "people/cid", 1])] == ['{"n":1,"s":1.0}']


def test_whole_variable_spreads_its_members(db):
    [row] = rows(db, "SELECT a.*, a.age AS name FROM MATCH (a:people) WHERE a._key = 'bob'")
    assert "a" not in row and row["_id"] == "people/bob" and row["city"] == "Rome" and row["name"] == 27


def test_paths_and_edges(db):
    got = rows(db, "SELECT length(p) AS len, nodes(p) AS ns FROM MATCH p = (a:people)-[:KNOWS*1..2]->(b) "
                   "WHERE a._key = 'ann'")
    assert got == [
        {"len": 1, "ns": ["people/ann", "people/bob"]},
        {"len": 1, "ns": ["people/ann", "people/cid"]},
        {"len": 2, "ns": ["people/ann", "people/bob", "people/cid"]},
        {"len": 2, "ns": ["people/ann", "people/cid", "people/eve"]},
    ]
    assert texts(db, "SELECT relationships(p) AS r FROM MATCH p = (a:people)-[:WORKS_AT]->(c) WHERE a._key = 'ann'") == [
        '{"r":[{"attrs":{"role":"dev","since":2019},"from":"people/ann","to":"companies/acme","type":"WORKS_AT"}]}'
    ]
    assert texts(db, "SELECT w.role AS role, w.since AS since FROM MATCH (a:people)-[w:WORKS_AT]->(c) "
                     "WHERE a._key = 'bob'") == ['{"role":"ops","since":2021}']
    back = rows(db, "SELECT relationships(p) AS r FROM MATCH p = (a:people)<-[:KNOWS*1..2]-(b) WHERE a._key = 'eve'")
    assert [[(e["from"], e["to"]) for e in r["r"]] for r in back] == [
        [("people/cid", "people/eve")],
        [("people/cid", "people/eve"), ("people/ann", "people/cid")],
        [("people/cid", "people/eve"), ("people/bob", "people/cid")],
        [("people/cid", "people/eve"), ("people/dee", "people/cid")],
    ]


def test_parallel_edges_are_told_apart():
    with quendal.DB() as d:
        d.put("x/a", '{"_collection":"x"}')
        d.put("x/b", '{"_collection":"x"}')
        d.link_meta("x/a", "x/b", "T", '{"w":5}')
        d.link("x/a", "x/b", "T")
        assert texts(d, "SELECT e.w AS w FROM MATCH (a:x)-[e:T]->(b)") == ['{"w":5}', '{"w":null}']


@pytest.mark.parametrize("n, expected", [(1, ["Acme"]), (2, ["Acme", "Acme"]), (3, ["Acme", "Acme", "Bolt"]), (9, ["Acme", "Acme", "Bolt"])])
def test_limit_keeps_the_first_rows_of_the_full_expansion(db, n, expected):
    sql = f"SELECT c.name FROM MATCH (a:people)-[:KNOWS]-(b)-[:WORKS_AT]->(c) WHERE a._key = 'cid' LIMIT {n}"
    assert names(db, sql, "c.name") == expected


@pytest.fixture(scope="module")
def loop():
    d = quendal.DB()
    d.put("loop/a", '{"_collection":"loop"}')
    d.put("loop/b", '{"_collection":"loop"}')
    for a, b in [("loop/a", "loop/b"), ("loop/b", "loop/a")]:
        d.link(a, b, "E")
        d.link(a, b, "E")
    yield d
    d.close()


def test_walk_counts_are_exact_and_never_wrap(loop):
    assert texts(loop, "SELECT COUNT(*) AS n FROM MATCH (a:loop)-[:E*1..60]->(b)") == ['{"n":4611686018427387900}']
    with pytest.raises(IOError) as info:
        loop.query("SELECT COUNT(*) AS n FROM MATCH (a:loop)-[:E*1..70]->(b)")
    assert str(info.value) == "invalid value: walk count exceeds 18446744073709551615"


def test_runaway_expansion_fails_and_the_db_still_answers(loop):
    start = time.time()
    with pytest.raises(IOError) as info:
        loop.query("SELECT b._key FROM MATCH (a:loop)-[:E*1..40]->(b)")
    assert str(info.value) == "invalid value: graph pattern expansion exceeds 4000000 rows"
    assert time.time() - start < 30
    assert texts(loop, "SELECT COUNT(*) AS n FROM MATCH (a:loop)-[:E]->(b)") == ['{"n":4}']


def test_explain_analyze_counts_the_rows(db):
    hits = db.explain("SELECT b.name FROM MATCH (a:people)-[:KNOWS]->(b)", True)
    assert json.loads(hits[0].payload) == {"detail": "hops: 1, returns: 1, group_by: 0", "step": "MATCH Aggregate"}
    last = json.loads(hits[1].payload)
    assert (last["step"], last["rows"]) == ("Actual Results", 5)


def test_with_start_comes_from_the_node_not_its_payload():
    with quendal.DB() as d:
        fill(d)
        d.put("x/own", '{"_collection":"people","_key":"mine","name":"Own"}')
        d.link("x/own", "people/ann", "T")
        assert texts(d, "SELECT c._key AS k FROM MATCH (a:people) WHERE a.name = 'Own' WITH a MATCH (a)-[:T]->(c)") == [
            '{"k":"ann"}'
        ]


def test_a_signal_handler_ends_a_long_query():
    import signal

    d = quendal.DB()
    d.put_many([(f"ring/{i}", '{"_collection":"ring"}') for i in range(200)])
    for i in range(200):
        d.link(f"ring/{i}", f"ring/{(i + 1) % 200}", "E")

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            d.query("SELECT COUNT(*) AS n FROM MATCH (a:ring)-[:E*1..100000]->(b)")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert texts(d, "SELECT COUNT(*) AS n FROM MATCH (a:ring)-[:E]->(b)") == ['{"n":200}']
    d.close()


def test_labelled_start_by_key_is_the_member_with_that_key():
    with quendal.DB() as d:
        d.put("c/k1", '{"_collection":"d","name":"filed under c, member of d"}')
        d.put("x/9", '{"_collection":"c","_key":"k9","name":"member of c"}')
        d.put("t/1", '{"_collection":"t","name":"target"}')
        d.put("plain/p1", '{"_collection":"plain","name":"plain"}')
        for src in ["c/k1", "x/9", "plain/p1"]:
            d.link(src, "t/1", "t")
        q = "SELECT a.name AS n FROM MATCH (a:{})-[:t]->(b) WHERE a._key = '{}'"
        assert texts(d, q.format("c", "k1")) == []
        assert texts(d, q.format("c", "k9")) == ['{"n":"member of c"}']
        assert texts(d, q.format("plain", "p1")) == ['{"n":"plain"}']
        assert texts(d, "SELECT COUNT(*) AS n FROM MATCH (a:c)-[:t]->(b) WHERE a._key = 'k9'") == ['{"n":1}']
        assert texts(d, "SELECT a.name AS n FROM MATCH (a:c) WHERE a._key = 'k9'") == ['{"n":"member of c"}']
        # Without a label the key is the slug.
        assert texts(d, "SELECT a.name AS n FROM MATCH (a)-[:t]->(b) WHERE a._key = 'c/k1'") == [
            '{"n":"filed under c, member of d"}'
        ]


@pytest.fixture(scope="module")
def indexed():
    d = quendal.DB()
    fill(d)
    for table, field in [("people", "age"), ("people", "city"), ("companies", "city")]:
        d.execute(f"CREATE INDEX ON {table} USING btree ({field})")
    yield d
    d.close()


@pytest.mark.parametrize(
    "sql",
    [P + w for w in ["b.age > 30", "b.age BETWEEN 19 AND 27", "a.age != 34", "b.age = NULL", "b.age < 30",
                     "b.city = 'Oslo' AND b.age >= 34", "b.city ILIKE 'o%'", "b.city > 'M'"]]
    + ["SELECT a.name, c.name FROM MATCH (a:people)-->(c) WHERE c.city = 'Oslo'",
       "SELECT a.name, c.name FROM MATCH (a:people)-->(c) WHERE c.age < 30",
       "SELECT a.name, b.name FROM MATCH (a:people)<-[:KNOWS]-(b) WHERE b.age < 30",
       C + "(a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.age > 20",
       "SELECT b.city, COUNT(*) AS n " + G + "WHERE b.age >= 19 GROUP BY b.city",
       "SELECT a.city, COUNT(*) AS n " + G + "GROUP BY a.city",
       "SELECT b.city, c.city, COUNT(*) AS n FROM MATCH (a:people)-->(b)-->(c) WHERE c.age > 1 GROUP BY b.city, c.city",
       "SELECT COUNT(*) AS n, AVG(b.age) AS av " + G + "WHERE b.city = 'Oslo'"],
)
def test_indexes_never_change_or_reorder_a_result(db, indexed, sql):
    assert texts(indexed, sql) == texts(db, sql)
