"""A paged handle answers over its overlay: the topology files stay mapped
while node lookups, listings and step-plan queries run, and every answer
equals that of the constructor's open of the same directory."""
import json

import pytest

from compacted_twins import compacted_twins

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can look into.
PagedDB = type(probe.new_db())


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


def fill(db):
    db.execute("CREATE INDEX ON users USING btree (t)")
    db.execute("CREATE INDEX ON users USING btree (n)")
    for i, t in enumerate(["ab", "ab c", "b", "ab", "zz", "b"]):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "t": t, "n": i, "tags": [t, "x"]}))
    # A member filed under another slug, and one whose `_key` differs.
    db.put("odd/7", json.dumps({"_collection": "users", "t": "q", "n": 7}))
    db.put("users/8", json.dumps({"_collection": "users", "t": "r", "n": 8, "_key": "k8"}))
    for i in range(4):
        db.put(f"items/{i}", json.dumps({"_collection": "items", "w": i * 1.5, "n": i}))
    db.put("loose", json.dumps({"n": 3}))
    db.link("users/0", "users/1", "knows")


READS = [
    "SELECT * FROM users",
    "SELECT * FROM users ORDER BY t",
    "SELECT * FROM users ORDER BY t DESC LIMIT 3",
    "SELECT * FROM users ORDER BY n LIMIT 2 OFFSET 2",
    "SELECT * FROM users WHERE n >= 1 AND n < 4",
    "SELECT * FROM users WHERE t = 'ab' ORDER BY n DESC",
    "SELECT * FROM users WHERE t IN ('b', 'zz') OR n = 7",
    "SELECT * FROM users WHERE NOT t = 'ab'",
    "SELECT * FROM users WHERE _key = '3'",
    "SELECT * FROM users WHERE _key = 'k8'",
    "SELECT * FROM users WHERE _key = '8'",
    "SELECT * FROM users WHERE tags @> ['x']",
    "SELECT COUNT(*) AS c FROM users",
    "SELECT COUNT(*) AS c FROM users WHERE t = 'b'",
    "SELECT t, COUNT(*) AS c FROM users GROUP BY t ORDER BY t",
    "SELECT t, MAX(n) AS m FROM users GROUP BY t",
    "SELECT DISTINCT t FROM users",
    "SELECT MIN(w) AS lo, MAX(w) AS hi, SUM(w) AS s FROM items",
    "SELECT * FROM items ORDER BY w DESC",
    "SELECT * FROM nothing",
    "SELECT * FROM users WHERE t LIKE 'ab%'",
]
MATCHES = [
    "SELECT a._key, b._key FROM MATCH (a:users)-[:knows]->(b)",
    "SELECT a.n, COUNT(*) AS c FROM MATCH (a:users)-[*1..2]-(b) GROUP BY a.n ORDER BY a.n",
    "SELECT b.t FROM MATCH (a:users {_key: '0'})-[:knows]->(b:users) WHERE b.n > 0",
]


def rows(db, q):
    return [(h.slug, h.payload) for h in db.query(q)]


def listings(db):
    slugs = sorted(db.all_slugs())
    return {
        "slugs": slugs,
        "count": db.node_count(),
        "docs": {s: db.get(s) for s in slugs + ["ghost"]},
        "contains": {s: db.contains(s) for s in slugs + ["ghost"]},
        "collections": sorted(db.collection_names()),
        "ddl": db.schema_ddl("users"),
    }


def full_answers(d, queries):
    with PagedDB(d) as db:
        return listings(db), {q: rows(db, q) for q in queries}


@pytest.fixture
def compacted(d):
    with PagedDB(d) as db:
        fill(db)
        db.compact()
    return d


def test_reads_answer_from_the_mapped_files(compacted):
    expected_lists, expected = full_answers(compacted, READS + MATCHES)
    with PagedDB.open_paged(compacted) as db:
        assert listings(db) == expected_lists
        for q in READS + MATCHES:
            assert rows(db, q) == expected[q], q
        prepared = db.prepare("SELECT * FROM users WHERE n > $1 ORDER BY n")
        assert [h.slug for h in db.query_prepared(prepared, [4])] == ["users/5", "odd/7", "users/8"]
        assert db.query("SELECT * FROM users WHERE n = $1", [2])[0].slug == "users/2"
        db.explain("SELECT * FROM users WHERE t = 'b'", analyze=True)
        assert probe.topology_mapped(db)


# ---- Node writes through the overlay.

NOTES = [
    "SELECT * FROM notes",
    "SELECT * FROM notes ORDER BY n DESC",
    "SELECT * FROM notes WHERE n >= 2 AND n < 40",
    "SELECT COUNT(*) AS c FROM notes",
    "SELECT g, COUNT(*) AS c FROM notes GROUP BY g ORDER BY g",
    "SELECT * FROM notes WHERE _key = 'n3'",
    "SELECT * FROM drafts ORDER BY n",
    "SELECT * FROM users ORDER BY n",
    "SELECT a._key, b._key FROM MATCH (a:users)-[:wrote]->(b)",
    "SELECT b._key FROM MATCH (a:notes)<-[:wrote]-(b)",
]


def note(i, n=None, coll="notes", g=None):
    return json.dumps({"_collection": coll, "n": i if n is None else n, "g": g or f"g{i % 3}"})


def fill_notes(db):
    for i in range(8):
        db.put(f"notes/n{i}", note(i))
    db.put("users/0", json.dumps({"_collection": "users", "n": 0}))
    db.link("users/0", "notes/n0", "wrote")
    db.put_vector("notes/n6", "emb", [0.5, 1.0])
    db.put_vector("notes/n2", "emb", [1.5, 2.0])


def overlay_writes(db):
    """Puts and removals of nodes without compacted edges: new slugs,
    re-puts, moves, removals before and after a put."""
    db.link("users/0", "notes/n3", "wrote")
    db.put("notes/n3", note(3, n=30))  # re-put, same collection
    db.remove("notes/n2")  # compacted
    db.put("notes/n7", note(7, n=70))
    db.remove("notes/n7")  # put, then removed
    db.remove("notes/n4")
    db.put("notes/n4", note(4, n=44))  # removed, then put again
    db.remove("notes/n0")  # its compacted edge goes with it...
    db.put("notes/n5", note(5, coll="drafts"))  # moved away
    db.put("drafts/d1", note(1, coll="drafts"))
    db.put("notes/n9", note(9, g="g9"))
    db.put("notes/tmp", note(4))
    db.remove("notes/tmp")
    db.put("notes/n1", json.dumps({"n": 1}))  # out of every collection
    db.put_many([("notes/n10", note(10)), ("notes/n0", note(0, n=100))])  # ...and stays gone
    db.begin_bulk()
    db.put("notes/n11", note(11))
    db.end_bulk()


def stamps_out(payload):
    v = json.loads(payload)
    for k in ("_updated_unix", "_created_unix"):
        v.pop(k, None)
    return v


def state(db):
    out = {k: v for k, v in listings(db).items() if k != "docs"}
    out["docs"] = {s: stamps_out(db.get(s)) for s in out["slugs"]}
    out["vectors"] = [db.get_vector(s, "emb") for s in ("notes/n6", "notes/n2")]
    out["edges"] = (
        db.edge_count(),
        {s: sorted((e.to_slug, e.edge_type) for e in db.edges_from(s)) for s in out["slugs"]},
        {s: sorted((e.from_slug, e.edge_type) for e in db.edges_to(s)) for s in out["slugs"]},
    )
    for q in NOTES:
        out[q] = [(h.slug, stamps_out(h.payload) if h.slug else h.payload) for h in db.query(q)]
    return out


@pytest.fixture
def twins(tmp_path):
    """A compacted directory and a copy of it."""
    return compacted_twins(tmp_path, fill_notes, PagedDB)


def test_puts_stay_in_the_overlay_and_answer_as_a_full_open(twins):
    a, b = twins
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        overlay_writes(paged)
        overlay_writes(full)
        assert probe.topology_mapped(paged)
        assert state(paged) == state(full)
        expected = state(full)
    # The log replays into the overlay of a new paged handle.
    with PagedDB.open_paged(a) as paged:
        assert probe.topology_mapped(paged)
        assert state(paged) == expected
        # Loading the files keeps every answer.
        probe.load_topology(paged)
        assert not probe.topology_mapped(paged)
        assert state(paged) == expected
    with PagedDB(a) as full:
        assert state(full) == expected
    # A compaction of a handle with an overlay keeps every document and
    # edge, and both opens of its checkpoint agree (members come back in
    # node-id order, as after any compaction).
    with PagedDB.open_paged(a) as paged:
        paged.compact()
        for key in ("slugs", "count", "docs", "edges", "collections"):
            assert state(paged)[key] == expected[key]
    with PagedDB.open_paged(a) as paged:
        after = state(paged)
    with PagedDB(a) as full:
        assert state(full) == after


@pytest.mark.parametrize(
    "write",
    [
        lambda db: db.put("users/0", json.dumps({"_collection": "users", "n": 5})),  # indexed
        lambda db: db.put("users/9", json.dumps({"_collection": "users", "n": 9})),
        lambda db: db.put("notes/n4", json.dumps({"_collection": "users", "n": 4})),
        lambda db: db.execute("UPDATE users SET n = 1 WHERE n = 0"),
        lambda db: db.execute("DELETE FROM users WHERE n = 0"),
        lambda db: db.execute("INSERT INTO users (_key, n) VALUES ('u5', 5), ('u6', 6)"),
    ],
)
def test_writes_into_an_indexed_collection_stay_on_the_overlay(twins, write):
    a, b = twins
    for d in (a, b):
        with PagedDB(d) as db:
            db.execute("CREATE INDEX ON users USING btree (n)")
            db.compact()
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        paged.put("notes/n6", note(6, n=60))
        full.put("notes/n6", note(6, n=60))
        write(paged)
        write(full)
        assert probe.topology_mapped(paged)
        assert state(paged) == state(full)
