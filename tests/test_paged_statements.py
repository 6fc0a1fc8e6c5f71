"""Statements, SHOW and vector writes on a paged handle run over its
overlay: each case runs the same calls on a paged handle and on the
constructor's open of a copy of the directory, compares what they return
and every answer after them, and checks that the paged handle kept its
files mapped. A reopen that replays the log, and a compaction, keep the
answers. The statements that need every node in memory (an index build,
RENAME TABLE) load the files first and answer alike."""
import json
import os

import pytest

from compacted_twins import compacted_twins, edge_rows, stamps_out

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can look into.
PagedDB = type(probe.new_db())


def fill(db):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER, city TEXT)")
    for i in range(6):
        doc = {"_collection": "people", "name": f"n{i}", "age": 20 + 5 * i, "city": ["Oslo", "Rome", "Pisa"][i % 3]}
        db.put(f"people/p{i}", json.dumps(doc))
    for i in range(5):
        # Reals, as INSERT stores its numbers: SHOW's inferred type then
        # does not depend on which member comes first.
        db.put(f"notes/n{i}", json.dumps({"_collection": "notes", "n": float(i), "g": f"g{i % 2}"}))
    db.put("loose", json.dumps({"n": 9}))
    db.link("people/p0", "notes/n0", "wrote")
    db.link("people/p0", "people/p1", "knows")
    db.link("people/p1", "people/p2", "knows")
    db.link_meta("people/p2", "notes/n1", "rated", '{"stars": 3}')
    db.link_meta("people/p3", "notes/n1", "rated", '{"stars": 5}')
    db.put_vector("notes/n1", "emb", [1.0, 0.0])


def bulk_scope(db):
    db.begin_bulk()
    out = [
        db.execute("UPDATE notes SET g = 'b' WHERE n < 3"),
        db.execute("DELETE FROM people WHERE age > 40"),
        db.put_vector("people/p0", "emb", [0.25, 0.75]),
        db.execute("INSERT INTO notes (_key, n, g) VALUES ('n8', 8, 'g0')"),
    ]
    db.end_bulk()
    return out


# Each case is a list of statement texts and calls; what they return is
# compared too.
CASES = {
    "UPDATE, physical log": ["SET WAL_MODE = physical", "UPDATE notes SET g = 'gx', m = 1 WHERE n >= 2"],
    "UPDATE, logical log": [
        "SET WAL_MODE = logical",
        "UPDATE notes SET g = 'gx' WHERE n >= 2",
        "UPDATE people SET age = 99 WHERE city = 'Rome'",
        "UPDATE notes SET g = 'gy' WHERE _key = 'n0'",
    ],
    "UPDATE moving rows and setting vectors": [
        "UPDATE notes SET _collection = 'drafts' WHERE n = 3",
        "UPDATE notes SET emb = [0.5, 0.5] WHERE n = 4",
    ],
    "DELETE of rows with compacted edges": [
        "DELETE FROM notes WHERE g = 'g0'",
        "DELETE FROM people WHERE _key = 'p1'",
        "DELETE FROM people WHERE age > 1000",
    ],
    "DROP TABLE": ["DROP TABLE notes", "DROP TABLE people", "DROP TABLE IF EXISTS nothing"],
    "ALTER TABLE rewriting members": [
        "ALTER TABLE people DROP COLUMN city",
        "ALTER TABLE people RENAME COLUMN age TO years",
        "ALTER TABLE people ADD COLUMN nick TEXT",
        "ALTER TABLE people ALTER COLUMN years TYPE REAL",
    ],
    "INSERT of new and compacted rows": [
        "INSERT INTO notes (_key, n, g) VALUES ('n7', 7, 'g1'), ('n1', 11, 'g1')",
        "INSERT INTO people (_key, name, age) VALUES ('p9', 'x', 1)",
        "INSERT INTO people (_key, name, age) VALUES ('p2', 'y', 2)",
        "DELETE FROM notes WHERE n = 2",
        "INSERT INTO notes (_key, n, g) VALUES ('n2', 12, 'g0'), ('n9', 9, 'g0')",
    ],
    "MATCH ... INSERT and edge statements": [
        "MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:likes]->(notes/n2)",
        "INSERT ('people/p4')-[:knows]->('people/p0')",
        "DELETE ('people/p0')-[:knows]->('people/p1')",
        "UPDATE ('people/p2')-[:rated {stars: 3}]->('notes/n1') SET stars = 4",
    ],
    "a transaction": [
        "BEGIN",
        "INSERT INTO notes (_key, n, g) VALUES ('n5', 5, 'g1')",
        "UPDATE notes SET g = 't' WHERE n <= 1",
        "DELETE FROM people WHERE _key = 'p0'",
        "COMMIT",
        "BEGIN",
        "DELETE FROM notes WHERE n = 4",
        "ROLLBACK",
    ],
    "a bulk scope": [bulk_scope],
    "statements around COMPACT": [
        "UPDATE notes SET g = 'c' WHERE n < 2",
        "DELETE FROM people WHERE _key = 'p0'",
        "COMPACT",
        "DELETE FROM notes WHERE n = 0",
        "UPDATE notes SET g = 'd' WHERE n >= 1",
        "ALTER TABLE people DROP COLUMN city",
    ],
    "vectors": [
        lambda db: db.put_vector("notes/n2", "emb", [0.0, 1.0]),
        lambda db: db.put_vector("notes/n1", "emb", [2.0, 2.0]),
        lambda db: db.put_vector("ghost", "emb", [3.0, 3.0]),
        "DELETE FROM notes WHERE n = 2",
    ],
}
# The index statements and the calls that only tune the handle, which
# leave the node map as it was.
INDEX_CASES = {
    "CREATE INDEX then writes into the indexed table": [
        "CREATE INDEX ON notes USING btree (n)",
        "UPDATE notes SET n = 40 WHERE n = 4",
        "SELECT * FROM notes WHERE n = 40",
    ],
    "ordered and spatial index builds, drops and rebuilds": [
        "CREATE INDEX ON people USING btree (age)",
        "CREATE INDEX ON people USING hash (city)",
        "REINDEX ON people USING btree (age)",
        "DROP INDEX ON people USING btree (age)",
        "CREATE INDEX ON notes USING spatial (geometry)",
        "SELECT * FROM people WHERE city = 'Rome'",
    ],
    "text and vector index builds and drops": [
        "CREATE INDEX ON notes USING bm25 (g)",
        "CREATE INDEX ON notes USING gin (g)",
        "CREATE INDEX ON notes USING search (g)",
        "CREATE INDEX ON notes USING hnsw (emb)",
        "DROP INDEX ON notes USING gin (g)",
        "DROP INDEX ON notes USING hnsw (emb)",
    ],
    "text index builds then writes of both layers": [
        "CREATE INDEX ON notes USING bm25 (g)",
        "CREATE INDEX ON notes USING gin (g)",
        "UPDATE notes SET g = 'g1 hello' WHERE n = 0",
        "INSERT INTO notes (_key, n, g) VALUES ('n1', 11, 'hello'), ('n7', 7, 'g0')",
        "DELETE FROM notes WHERE n = 3",
        lambda db: db.put("notes/n4", json.dumps({"_collection": "notes", "n": 4.0, "g": "hello g0"})),
        lambda db: db.remove("notes/n2"),
        "SELECT * FROM notes WHERE BM25(g, 'hello') > 0",
        lambda db: [(slug, round(score, 6)) for slug, score in db.bm25_search("g", "hello g0", 10)],
    ],
    "DROP TABLE of an indexed table": [
        "CREATE INDEX ON people USING btree (age)",
        "CREATE INDEX ON notes USING btree (n)",
        "DROP TABLE people",
        "SELECT * FROM notes WHERE n >= 2",
    ],
    "trim_memory and set_hnsw_ef_search": [
        lambda db: db.trim_memory(),
        lambda db: db.set_hnsw_ef_search(64),
        lambda db: db.set_hnsw_ef_search(None),
    ],
}
# Answered alike, after loading the files.
LOADING = {
    "RENAME TABLE": ["ALTER TABLE people RENAME TO folks", "DELETE FROM folks WHERE age < 30"],
}

QUERIES = [
    "SELECT * FROM notes ORDER BY n",
    "SELECT * FROM people ORDER BY age",
    "SELECT * FROM folks ORDER BY name",
    "SELECT * FROM drafts",
    "SELECT g, COUNT(*) AS c FROM notes GROUP BY g ORDER BY g",
]
# Rows of these come in member order, which differs where a statement
# rewrote a compacted row: the overlay lists it after the files' rows, as
# after a reopen that replays its put, while an UPDATE on a full open
# keeps its place. They are compared as sets.
UNORDERED = [
    "SELECT * FROM notes",
    "SELECT * FROM people WHERE city = 'Oslo'",
    "SELECT a._key, b._key FROM MATCH (a:people)-[:knows]->(b)",
    "SELECT b._key FROM MATCH (a:people)-[:likes]->(b)",
]
SHOWS = ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM people", "SHOW EDGES FROM people TO notes", "SHOW notes",
         "SHOW people", "SHOW CREATE TABLE people"]
VECTOR_SLUGS = ["notes/n1", "notes/n2", "notes/n4", "people/p0", "ghost"]


def run_one(db, step):
    if not isinstance(step, str):
        return step(db)
    if step.startswith("SELECT"):
        return sorted(h.slug for h in db.query(step))
    return db.execute(step)


def run(db, steps):
    return [run_one(db, s) for s in steps]




def state(db, stamps=False):
    """Every answer of the handle; documents without their stamps unless
    `stamps`, since the two handles write at different times."""
    doc = json.loads if stamps else stamps_out
    slugs = sorted(db.all_slugs())
    out = {
        "slugs": slugs,
        "count": db.node_count(),
        "docs": {s: doc(db.get(s)) for s in slugs},
        "collections": sorted(db.collection_names()),
        "ddl": [db.schema_ddl(t) for t in ("people", "folks", "notes")],
        "edges": (db.edge_count(), {s: edge_rows(db.edges_from(s)) for s in slugs + ["ghost"]},
                  {s: edge_rows(db.edges_to(s)) for s in slugs}),
        "vectors": [db.get_vector(s, "emb") for s in VECTOR_SLUGS],
    }
    for q in QUERIES:
        out[q] = [(h.slug, doc(h.payload) if h.slug else h.payload) for h in db.query(q)]
    for q in UNORDERED:
        out[q] = sorted(json.dumps([h.slug, doc(h.payload) if h.slug else h.payload]) for h in db.query(q))
    for q in SHOWS:
        out[q] = sorted(json.dumps(h.payload, sort_keys=True) for h in db.show(q))
    return out


@pytest.fixture
def twins(tmp_path):
    return compacted_twins(tmp_path, fill, PagedDB)


def node_map_bytes(db):
    return db.memory_report()["nodes.map (NodeData inline)"]


# The cases whose compaction loads the files.
COMPACTION_LOADS = set()


def check_case(twins, steps, stays_mapped, keeps_node_map=False, compacts_mapped=None):
    a, b = twins
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        # A handle that stays mapped must never load its files: the switch
        # makes every load fail and counts it.
        probe.refuse_topology_load(paged, stays_mapped)
        paged_bytes = node_map_bytes(paged)
        assert run(paged, steps) == run(full, steps)
        assert probe.topology_mapped(paged) == stays_mapped
        expected = state(full)
        assert state(paged) == expected
        assert probe.topology_mapped(paged) == stays_mapped
        assert probe.refuse_topology_load(paged, False) == 0
        if keeps_node_map:
            assert node_map_bytes(paged) == paged_bytes
    # A reopen replays the log, into the overlay where it can.
    with PagedDB.open_paged(a) as paged:
        assert state(paged) == expected
        assert probe.topology_mapped(paged) == stays_mapped
        probe.load_topology(paged)
        assert state(paged) == expected
    with PagedDB(a) as full:
        assert state(full) == expected
    # The paged compaction keeps every answer; both opens of its
    # checkpoint then agree exactly, stamps included.
    with PagedDB.open_paged(a) as paged:
        paged.compact()
        assert state(paged) == expected
        assert probe.topology_mapped(paged) == (stays_mapped if compacts_mapped is None else compacts_mapped)
    with PagedDB.open_paged(a) as paged:
        after = state(paged, stamps=True)
        assert probe.topology_mapped(paged)
    with PagedDB(a) as full:
        assert state(full, stamps=True) == after


@pytest.mark.parametrize("case", list(CASES))
def test_paged_statements_run_over_the_overlay(twins, case):
    check_case(twins, CASES[case], True)


@pytest.mark.parametrize("case", list(INDEX_CASES))
def test_paged_index_statements_run_over_the_overlay(twins, case):
    check_case(twins, INDEX_CASES[case], True, keeps_node_map="writes" not in case and "DROP" not in case,
               compacts_mapped=case not in COMPACTION_LOADS)


@pytest.mark.parametrize("case", list(LOADING))
def test_paged_statements_that_need_every_node_load_first(twins, case):
    check_case(twins, LOADING[case], False)


def test_paged_statement_errors_change_nothing(twins):
    a, b = twins
    bad = [
        "UPDATE people SET age = 'old' WHERE name = 'n1'",
        "ALTER TABLE people DROP COLUMN nope",
        "ALTER TABLE nothing ADD COLUMN x TEXT",
        "DROP TABLE nothing",
        "COMMIT",
    ]
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        for sql in bad:
            errors = []
            for db in (paged, full):
                with pytest.raises(Exception) as caught:
                    db.execute(sql)
                errors.append((type(caught.value), str(caught.value)))
            assert errors[0] == errors[1], sql
        assert probe.topology_mapped(paged)
        assert state(paged) == state(full)


@pytest.mark.parametrize(
    "write",
    [
        lambda db: db.put_vector("notes/n2", "emb", [0.0, 1.0]),
        lambda db: db.execute("UPDATE notes SET emb = [0.5, 0.5] WHERE n = 4"),
        lambda db: db.execute("INSERT INTO notes (_key, n, emb) VALUES ('n6', 6, [0.25, 0.5])"),
    ],
)
def test_paged_vectors_of_an_indexed_field_load_first(twins, write):
    a, b = twins
    for d in (a, b):
        with PagedDB(d) as db:
            db.execute("CREATE INDEX ON notes USING hnsw (emb)")
            db.compact()
    near = "SELECT * FROM notes ORDER BY emb <-> [1, 0] LIMIT 3"
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        write(paged)
        write(full)
        assert not probe.topology_mapped(paged)
        assert state(paged) == state(full)
        assert [h.slug for h in paged.query(near)] == [h.slug for h in full.query(near)]


@pytest.mark.parametrize(
    "sql",
    [
        "DELETE FROM people WHERE _key = 'p2'",
        "DROP TABLE people",
        "DELETE ('people/p3')-[:rated]->('notes/n1')",
        "MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:rated {_key: 'k'}]->(notes/n2)",
    ],
)
def test_paged_statement_refused_by_a_missing_edgemeta_logs_nothing(twins, sql):
    # The compacted edges of p2 and p3 carry attributes that only
    # edgemeta.bin holds: taking them over fails before the log is written.
    # Without checkpoint.sums (a directory written before it existed) the
    # open cannot tell that the file is gone, so the statement meets it.
    a, _ = twins
    os.remove(os.path.join(a, "edgemeta.bin"))
    os.remove(os.path.join(a, "checkpoint.sums"))
    with PagedDB.open_paged(a) as paged:
        before = state(paged)
        with pytest.raises(OSError, match="topology: edgemeta.bin is damaged"):
            paged.execute(sql)
    with PagedDB.open_paged(a) as paged:
        assert state(paged) == before
