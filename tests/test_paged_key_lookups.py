"""Lookups by `_key` on a paged handle: WHERE _key = K, _key IN / = ANY, a
MATCH from a key, DELETE and UPDATE by key, and the member an INSERT of a
key replaces give a full open's answers, also where members hold a `_key`
their slug does not name, and reach the node by its slug hash: after the first lookup of a collection (which checks
its members' keys once, as a full open does at its open) a lookup reads the
same few payloads whatever the collection's size. A LIKE over a field with
a trigram index brings the index up on the paged handle and EXPLAIN names
it."""
import json
import shutil

import pytest

from compacted_twins import compacted_twins, stamps_out

probe = pytest.importorskip("_quendal_probe")
PagedDB = type(probe.new_db())


def person(i, **extra):
    return json.dumps(dict({"_collection": "p", "name": f"name {i}", "title": f"item {i}"}, **extra))


def fill(db, n=40):
    db.execute("CREATE INDEX ON p USING gin (title)")
    db.put_many([(f"p/n{i}", person(i)) for i in range(n)])
    # Members a slug lookup alone would miss or get wrong: a second holder
    # of n5, one filed under another prefix, one with a number for `_key`,
    # and p/n6 whose own `_key` is another.
    db.put("p/x1", person(100, _key="n5"))
    db.put("other/y", person(101, _key="n7"))
    db.put("p/z", person(102, _key=42))
    db.put("p/n6", person(6, _key="six"))
    db.link_many([(f"p/n{i}", f"p/n{(i + k) % n}", "R") for i in range(n) for k in (1, 2)])
    db.link("p/x1", "p/n1", "R")


def plain_fill(db):
    db.execute("CREATE INDEX ON p USING gin (title)")
    db.put_many([(f"p/n{i}", person(i)) for i in range(40)])
    db.link_many([(f"p/n{i}", f"p/n{(i + 1) % 40}", "R") for i in range(40)])


def logged_writes(db):
    """Writes after the checkpoint, which a paged open keeps in its overlay."""
    db.put("p/w1", person(200, _key="n9"))
    db.remove("p/n8")
    db.put("p/n3", person(3, _key="three"))
    db.put("p/n40", person(40))


QUERIES = [
    "SELECT _key, name FROM p WHERE _key = 'n5'",
    "SELECT _key, name FROM p WHERE _key = 'n7'",
    "SELECT _key, name FROM p WHERE _key = 'n6'",
    "SELECT _key, name FROM p WHERE _key = 'six'",
    "SELECT _key, name FROM p WHERE _key = 'y'",
    "SELECT _key, name FROM p WHERE _key = 'n1'",
    "SELECT _key, name FROM p WHERE _key = 'n3'",
    "SELECT _key, name FROM p WHERE _key = 'three'",
    "SELECT _key, name FROM p WHERE _key = 'n8'",
    "SELECT _key, name FROM p WHERE _key = 'n9'",
    "SELECT _key, name FROM p WHERE _key = 'nope'",
    "SELECT _key, name FROM p WHERE _key = 'n2' AND name = 'name 3'",
    "SELECT _key, name FROM p WHERE _key IN ('n9', 'n5', 'n7', 'n1', 'nope', 'n40')",
    "SELECT _key, name FROM p WHERE name != 'x' AND _key = ANY(['n2', 'n6', 'six', 'three'])",
    "SELECT _key FROM p WHERE _key IN (42, 'n0')",
    "SELECT b._key AS k FROM MATCH (a:p)-[:R]->(b) WHERE a._key = 'n5'",
    "SELECT b._key AS k FROM MATCH (a:p)-[:R]->(b) WHERE a._key = 'n2'",
    "SELECT a._key AS k FROM MATCH (a:p)-[:R]->(b:p) WHERE b._key = 'n1'",
    "SELECT _key FROM p WHERE title LIKE '%item 1_'",
    "SELECT _key FROM p WHERE title ILIKE 'ITEM 3%'",
]
STATEMENTS = [
    "DELETE FROM p WHERE _key = 'n5'",
    "DELETE FROM p WHERE _key IN ('n7', 'n2', 'n9')",
    "UPDATE p SET name = 'renamed' WHERE _key = 'six'",
    "UPDATE p SET name = 'renamed' WHERE _key = ANY(['n1', 'n4'])",
]


def rows(db, q):
    return [(h.slug, stamps_out(h.payload)) for h in db.query(q)]


def answers(db):
    return {q: rows(db, q) for q in QUERIES}


def after_statements(db):
    """The statements' counts and the rows left (sorted: a paged handle
    moves a rewritten row to the end of its collection's list)."""
    counts = [db.execute(s) for s in STATEMENTS]
    return counts, sorted(rows(db, "SELECT _key, name FROM p"), key=repr)


@pytest.fixture(params=[fill, plain_fill], ids=["odd keys", "plain keys"])
def twins(tmp_path, request):
    a, b = compacted_twins(tmp_path, request.param, PagedDB)
    for path in (a, b):
        with PagedDB(path) as db:
            logged_writes(db)
    return a, b


def test_key_lookups_answer_as_a_full_open(twins):
    full_dir, paged_dir = twins
    with PagedDB(full_dir) as db:
        expected = answers(db)
        expected_writes = after_statements(db)
    assert expected["SELECT _key, name FROM p WHERE _key = 'n1'"]
    with PagedDB.open_paged(paged_dir) as db:
        probe.refuse_topology_load(db, True)
        got = answers(db)
        for q in QUERIES:
            assert got[q] == expected[q], q
        assert after_statements(db) == expected_writes
        assert probe.refuse_topology_load(db, False) == 0
        assert probe.topology_mapped(db)


def reads_of(db, run, calls):
    """The payload reads of run(call) for each call, in turn."""
    out = []
    for call in calls:
        before = probe.payload_reads(db)
        run(call)
        out.append(probe.payload_reads(db) - before)
    return out


def lookup_reads(path, queries):
    """The payload reads of each query on a paged handle, after one run of
    every query."""
    with PagedDB.open_paged(path) as db:
        for q in queries:
            db.query(q)
        out = reads_of(db, db.query, queries)
        assert probe.topology_mapped(db)
        return out


def sized(tmp_path, n, odd_key=None):
    """A compacted directory of n linked members p/n0... and, with
    odd_key, p/odd holding that `_key`."""
    path = str(tmp_path / f"d{n}")
    with PagedDB(path) as db:
        db.put_many([(f"p/n{i}", person(i)) for i in range(n)])
        if odd_key:
            db.put("p/odd", person(0, _key=odd_key))
        db.link_many([(f"p/n{i}", f"p/n{(i + 1) % n}", "R") for i in range(n)])
        db.compact()
    return path


@pytest.mark.parametrize("odd", [False, True], ids=["plain keys", "odd keys"])
def test_lookup_work_does_not_grow_with_the_collection(tmp_path, odd):
    queries = [
        "SELECT name FROM p WHERE _key = 'n5'",
        "SELECT name FROM p WHERE _key IN ('n5', 'n77', 'n301')",
        "SELECT b._key AS k FROM MATCH (a:p)-[:R]->(b) WHERE a._key = 'n5'",
    ]
    reads = []
    for n in (500, 4000):
        reads.append(lookup_reads(sized(tmp_path, n, "n77" if odd else None), queries))
    assert reads[0] == reads[1]
    assert max(reads[1]) <= 8


def insert_history(db):
    """INSERTs whose keys sit at table/key, only elsewhere, at two members
    of both layers, or nowhere; each count, then the rows (which member an
    INSERT replaced shows in the slug that holds its value)."""
    db.remove("p/n7")  # n7 is left to other/y, filed elsewhere
    db.put("p/q7", person(300, _key="n7"))
    statements = [
        "INSERT INTO p (_key, name) VALUES ('n5', 'i1')",
        "INSERT INTO p (_key, name) VALUES ('n7', 'i2')",
        "INSERT INTO p (_key, name) VALUES ('n7', 'i3')",
        "INSERT INTO p (_key, name) VALUES ('six', 'i4')",
        "INSERT INTO p (_key, name) VALUES ('three', 'i5')",
        "INSERT INTO p (_key, name) VALUES ('n8', 'i6')",
        "INSERT INTO p (_key, name) VALUES ('fresh', 'i7'), ('n9', 'i8'), ('n1', 'i9'), ('n7', 'i10')",
    ]
    counts = [db.execute(s) for s in statements]
    return counts, sorted(rows(db, "SELECT _key, name FROM p"), key=repr)


def test_insert_replaces_the_member_a_full_open_replaces(twins):
    full_dir, paged_dir = twins
    with PagedDB(full_dir) as db:
        expected = insert_history(db)
    with PagedDB.open_paged(paged_dir) as db:
        probe.refuse_topology_load(db, True)
        assert insert_history(db) == expected
        assert probe.refuse_topology_load(db, False) == 0


def test_insert_key_work_does_not_grow_with_the_collection(tmp_path):
    statements = [
        "INSERT INTO p (_key, name) VALUES ('new1', 'x')",
        "INSERT INTO p (_key, name) VALUES ('new2', 'x'), ('new3', 'x'), ('new4', 'x')",
        "INSERT INTO p (_key, name) VALUES ('n5', 'x')",
        "INSERT INTO p (_key, name) VALUES ('far', 'x')",
    ]
    reads = []
    for n in (500, 4000):
        with PagedDB.open_paged(sized(tmp_path, n, "far")) as db:
            # The first key lookup checks the files' member keys once.
            db.execute("INSERT INTO p (_key, name) VALUES ('warm', 'x')")
            reads.append(reads_of(db, db.execute, statements))
            assert [(h.slug, json.loads(h.payload)) for h in db.query("SELECT name FROM p WHERE _key = 'far'")] == [
                ("p/odd", {"name": "x"})]
            assert probe.topology_mapped(db)
    assert reads[0] == reads[1]
    assert max(reads[1]) <= 4


def explain(db, q):
    return [json.loads(h.payload) for h in db.explain(q)]


def test_like_with_a_trigram_index_brings_it_up_and_explains_it(tmp_path):
    path = str(tmp_path / "d")
    with PagedDB(path) as db:
        plain_fill(db)
        db.compact()
    q = "SELECT _key FROM p WHERE title LIKE '%item 12%'"
    with PagedDB(path) as db:
        expected = db.query(q)
        full_plan = explain(db, q)
    with PagedDB.open_paged(path) as db:
        probe.refuse_topology_load(db, True)
        plan = explain(db, q)
        assert [r for r in plan if "LIKE" in r["detail"]] == [
            {"detail": "title LIKE '%item 12%'", "index": "gin", "seq": 1, "step": "Index Scan"}]
        assert plan == full_plan
        # The index narrows the rows: only the candidates' payloads are read.
        before = probe.payload_reads(db)
        assert [h.slug for h in db.query(q)] == [h.slug for h in expected]
        assert probe.payload_reads(db) - before <= 2
        unindexed = explain(db, "SELECT _key FROM p WHERE name LIKE '%1%'")
        assert {"detail": "name LIKE '%1%'", "seq": 1, "step": "Filter"} in unindexed
        assert probe.refuse_topology_load(db, False) == 0
