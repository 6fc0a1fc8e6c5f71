"""Prepared MATCH queries against the text path: a prepared statement whose
parameters only fill predicate values keeps its parsed query and binds
each run's strings into a copy, so every run must give what db.query gives
for the same text and parameters, answers and errors alike, whatever the
parameters are and whatever changed in the database between runs."""

import json
import threading

import pytest

import quendal

PEOPLE = {"p0": 25, "p1": 61, "p2": 70, "p3": 33, "p4": 65, "p/5": 80, "": 40, "é": 62}
FOLLOWS = [("p0", "p1"), ("p0", "p2"), ("p0", "p3"), ("p1", "p2"), ("p1", "p4"), ("p2", "p0"),
           ("p3", "p4"), ("p3", "p/5"), ("p4", "p0"), ("p/5", ""), ("", "é"), ("é", "p0")]


def fill(d):
    d.put_many([(f"people/{k}", json.dumps({"_collection": "people", "name": k, "age": a}))
                for k, a in PEOPLE.items()])
    d.link_many([(f"people/{a}", f"people/{b}", "follows") for a, b in FOLLOWS])


@pytest.fixture
def db():
    with quendal.DB() as d:
        fill(d)
        yield d


def outcome(call, *args):
    """The payloads of a call's hits, or its exception type and message."""
    try:
        return [(h.slug, h.payload) for h in call(*args)]
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e).__name__, str(e))


def same_as_text(d, stmt, sql, params):
    prepared = outcome(d.query_prepared, stmt, params)
    assert prepared == outcome(d.query, sql, params), (sql, params)
    return prepared


QUERIES = [
    "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1",
    "SELECT COUNT(DISTINCT b._key) AS n FROM MATCH (a:people)-[:follows*1..2]->(b) "
    "WHERE a._key = $1 AND b._key != $1",
    "SELECT DISTINCT c._key FROM MATCH (a:people)-[:follows]->(b)-[:follows]->(c) "
    "WHERE a._key = $1 AND c.age > 60",
    "SELECT b.name AS n FROM MATCH (a:people {_key: $1})-[:follows]->(b) ORDER BY b.name",
    # $2 read before $1, a pattern map on the target, and a string literal
    # in the text.
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b {name: $2}) WHERE a._key = $1",
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 AND b.name BETWEEN $2 AND 'p3'",
    # The `_key` rule takes only the first equality: the second is a filter.
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 AND a._key = $2",
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE b._key = $1",
    # Forms that keep no parsed query: an unlabelled start, a WITH stage,
    # a LIMIT parameter, a UNION.
    "SELECT b._key AS k FROM MATCH (a)-[:follows]->(b) WHERE a._key = $1",
    "SELECT c._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 "
    "WITH b MATCH (b)-[:follows]->(c) WHERE c.name != $2",
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 LIMIT $2",
    "SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 "
    "UNION SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $2",
]

PARAMS = [
    ["p0", "p1"], ["p3", "p4"], ["p1", "p1"], ["people/p0", "people/p3"], ["p/5", ""], ["", "é"], ["é", "p0"], ["missing", "p2"],
    ["p0"], [], ["p0", "p1", "extra"],
    [1, "p1"], ["p0", 2], [None, "p1"], ["p0", None], [True, "p1"], [["p0"], "p1"],
    [{"k": "p0"}, "p1"], [1.5, 2.5], ["p1", 1],
]


@pytest.mark.parametrize("sql", QUERIES)
def test_prepared_runs_answer_and_fail_as_the_text_does(db, sql):
    stmt = db.prepare(sql)
    seen = [same_as_text(db, stmt, sql, params) for params in PARAMS]
    # The table reaches both answers and errors for every query.
    assert any(isinstance(s, list) and s for s in seen)
    assert any(isinstance(s, tuple) for s in seen)


def test_parameter_errors_keep_their_text(db):
    stmt = db.prepare(QUERIES[1])
    assert outcome(db.query_prepared, stmt, []) == (
        "OSError", "parameter $1 out of range (only 0 parameter(s) provided)")
    stmt = db.prepare("SELECT b._key AS k FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $2")
    assert outcome(db.query_prepared, stmt, ["p0"]) == (
        "OSError", "parameter $2 out of range (only 1 parameter(s) provided)")
    assert outcome(db.query_prepared, stmt, ["x", "p0"]) == [("", '{"k":"p1"}'), ("", '{"k":"p2"}'),
                                                            ("", '{"k":"p3"}')]
    # A number is no key: the start is every person and the test fails for each.
    assert outcome(db.query_prepared, stmt, ["x", 0]) == []


def test_a_run_binds_its_own_values_not_the_last_ones(db):
    stmt = db.prepare(QUERIES[0])
    counts = {k: json.loads(db.query(QUERIES[0], [k])[0].payload)["n"] for k in PEOPLE}
    assert counts == {"p0": 3, "p1": 2, "p2": 1, "p3": 2, "p4": 1, "p/5": 1, "": 1, "é": 1}
    for _ in range(2):
        for k, n in counts.items():
            assert json.loads(db.query_prepared(stmt, [k])[0].payload)["n"] == n
    # A value equal to the literal in the text binds only where $n stands.
    stmt = db.prepare(QUERIES[5])
    assert outcome(db.query_prepared, stmt, ["p0", "p3"]) == outcome(db.query, QUERIES[5], ["p0", "p3"])


CHANGES = [
    # a member of people filed under another slug: the key lookup becomes a filter
    lambda d: d.put("misc/x", json.dumps({"_collection": "people", "_key": "p9", "name": "p9", "age": 90})),
    lambda d: d.link("misc/x", "people/p1", "follows"),
    # the node at people/p0 leaves the collection
    lambda d: d.put("people/p0", json.dumps({"_collection": "others", "name": "p0", "age": 25})),
    lambda d: d.execute("CREATE INDEX ON people USING btree (age)"),
    lambda d: d.unlink("people/p1", "people/p2", "follows"),
    lambda d: d.remove("people/p4"),
    lambda d: d.execute("DELETE FROM people WHERE age > 60"),
]


def test_runs_follow_every_change_between_them(db):
    stmts = [(db.prepare(sql), sql) for sql in QUERIES[:6]]
    keys = [["p0", "p1"], ["p9", "p2"], ["p1", "p9"], ["p3", "p0"]]
    for change in [lambda d: None] + CHANGES:
        change(db)
        for stmt, sql in stmts:
            for params in keys:
                same_as_text(db, stmt, sql, params)


def test_a_statement_runs_on_other_databases(db):
    stmt = db.prepare(QUERIES[2])
    other = quendal.DB()
    other.put_many([("people/p0", '{"_collection":"people","age":1}'), ("people/q", '{"_collection":"people","age":99}'),
                    ("people/r", '{"_collection":"people","age":99}')])
    other.link_many([("people/p0", "people/r", "follows"), ("people/r", "people/q", "follows")])
    assert outcome(other.query_prepared, stmt, ["p0"]) == [("", '{"c._key":"q"}')]
    assert outcome(db.query_prepared, stmt, ["p0"]) == outcome(db.query, QUERIES[2], ["p0"])
    other.close()
    assert outcome(other.query_prepared, stmt, ["p0"]) == ("OSError", "DB is closed")


def test_one_statement_from_several_threads(db):
    stmts = [db.prepare(sql) for sql in QUERIES[:4]]
    expected = {(i, k): outcome(db.query, QUERIES[i], [k]) for i in range(4) for k in PEOPLE}
    failures = []

    def worker(seed):
        for r in range(200):
            i = (seed + r) % 4
            k = list(PEOPLE)[(seed * 7 + r) % len(PEOPLE)]
            got = outcome(db.query_prepared, stmts[i], [k])
            if got != expected[(i, k)]:
                failures.append((i, k, got))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_text_run_again_with_parameters_answers_as_it_did_first(db):
    # db.query keeps the texts it runs with parameters; a kept text must
    # answer each database and each change as a fresh parse would, and a
    # text that does not lex or parse fails the same way every time.
    other = quendal.DB()
    fill(other)
    other.link("people/p4", "people/p3", "follows")
    sql = QUERIES[0]
    counts = lambda d: [json.loads(d.query(sql, [k])[0].payload)["n"] for k in ("p0", "p4", "p9")]
    assert counts(db) == [3, 1, 0] and counts(other) == [3, 2, 0]
    db.put("misc/x", json.dumps({"_collection": "people", "_key": "p9", "name": "p9", "age": 90}))
    db.link("misc/x", "people/p1", "follows")
    assert counts(db) == [3, 1, 1] and counts(other) == [3, 2, 0]
    for bad in ["SELECT b FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 AND",
                "SELECT 'unclosed FROM MATCH (a)"]:
        first = outcome(db.query, bad, ["p0"])
        assert isinstance(first, tuple) and outcome(db.query, bad, ["p0"]) == first
    assert outcome(db.query, sql, [1]) == outcome(db.query, sql, [1]) == [("", '{"n":0}')]
    assert outcome(db.query, sql, []) == ("OSError", "parameter $1 out of range (only 0 parameter(s) provided)")
    # More texts than are kept: each still answers.
    for i in range(300):
        assert db.query(f"SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1 AND b.age > {i}",
                        ["p0"])
    assert counts(db) == [3, 1, 1]
    other.close()
