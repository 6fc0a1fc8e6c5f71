"""Statements, SHOW and vector writes on a paged handle run over its
overlay: each case runs the same calls on a paged handle and on the
constructor's open of a copy of the directory, compares what they return
and every answer after them, and checks that the paged handle kept its
files mapped. A reopen that replays the log, and a compaction, keep the
answers."""
import json
import os

import pytest

from compacted_twins import compacted_twins, edge_rows, stamps_out
from unrecorded import as_unrecorded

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
    # The collections file lists the members under the old name.
    "RENAME TABLE, then writes under both names": [
        "ALTER TABLE people RENAME TO folks",
        "DELETE FROM folks WHERE age < 30",
        "UPDATE folks SET city = 'Bari' WHERE age > 40",
        "INSERT INTO people (_key, name, age) VALUES ('p7', 'z', 3), ('p1', 'w', 4)",
        "INSERT ('people/p3')-[:knows]->('people/p7')",
    ],
    "RENAME TABLE there and back, and onto an emptied name": [
        "ALTER TABLE people RENAME TO folks",
        "ALTER TABLE folks RENAME TO people",
        "DELETE FROM notes",
        "ALTER TABLE people RENAME TO notes",
        "DELETE FROM notes WHERE age = 25",
    ],
    "RENAME TABLE around COMPACT": [
        "ALTER TABLE people RENAME TO folks",
        "COMPACT",
        "ALTER TABLE folks RENAME TO people",
        "UPDATE people SET age = 1 WHERE _key = 'p4'",
    ],
    "RENAME TABLE and a view in a transaction": [
        "BEGIN",
        "ALTER TABLE people RENAME TO folks",
        "CREATE MATERIALIZED VIEW v AS SELECT * FROM folks WHERE age > 25",
        "DELETE FROM folks WHERE age > 40",
        "COMMIT",
    ],
    "materialized views, refreshed and replaced": [
        "CREATE MATERIALIZED VIEW v AS SELECT * FROM people WHERE age > 25",
        # The view's rows go into the files: the refresh removes them there.
        "COMPACT",
        "DELETE FROM people WHERE _key = 'p5'",
        "UPDATE people SET name = 'm' WHERE _key = 'p2'",
        "REFRESH MATERIALIZED VIEW v",
        "CREATE MATERIALIZED VIEW v AS SELECT _key, name FROM people WHERE age < 35",
        "CREATE MATERIALIZED VIEW e AS SELECT * FROM people WHERE age > 1000",
    ],
    "a view of a MATCH copying vectors": [
        "ALTER TABLE people ADD COLUMN emb VECTOR",
        lambda db: db.put_vector("people/p2", "emb", [0.5, 0.5]),
        "CREATE MATERIALIZED VIEW pw AS SELECT p._key AS id, p.name AS name FROM MATCH (p:people) WHERE p.age > 25",
        "REFRESH VIEW pw",
    ],
    "a view with autoindex": [
        "CREATE MATERIALIZED VIEW w AUTOINDEX AS SELECT _key, name, city FROM people",
        "SELECT * FROM w WHERE BM25(city, 'rome') > 0",
        "UPDATE people SET city = 'Rome' WHERE _key = 'p0'",
        "REFRESH MATERIALIZED VIEW w",
        "SELECT * FROM w WHERE BM25(city, 'rome') > 0",
        "DROP TABLE w",
        "REFRESH MATERIALIZED VIEW w",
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


def indexed_fill(db):
    """The fill with indexes declared before the compaction: their files
    (or graphs) are what the paged handle opens with."""
    fill(db)
    for i, name in enumerate(["alder", "birch", "cedar", "alder birch", "elm", "fir"]):
        db.execute(f"UPDATE people SET name = '{name}' WHERE _key = 'p{i}'")
    db.execute("ALTER TABLE people ADD COLUMN emb VECTOR")
    db.put_vector("people/p2", "emb", [0.5, 0.5])
    db.execute("CREATE INDEX ON people USING btree (age)")
    db.execute("CREATE INDEX ON people USING bm25 (name)")
    db.execute("CREATE INDEX ON people USING search (city)")
    db.execute("CREATE INDEX ON notes USING hnsw (emb)")


NEAR = "SELECT * FROM notes ORDER BY emb <-> [1, 0] LIMIT 3"
# Run on the indexed fill.
INDEXED_CASES = {
    "vectors of an indexed field": [
        lambda db: db.put_vector("notes/n2", "emb", [0.0, 1.0]),
        "UPDATE notes SET emb = [0.5, 0.5] WHERE n = 4",
        "INSERT INTO notes (_key, n, emb) VALUES ('n6', 6, [0.25, 0.5])",
        lambda db: [h.slug for h in db.query(NEAR)],
        lambda db: db.put_vector("notes/n3", "emb", [1.0, 0.1]),
    ],
    "put_vector alone on an indexed field": [
        lambda db: db.put_vector("notes/n3", "emb", [0.9, 0.1]),
        lambda db: db.put_vector("ghost", "emb", [0.1, 0.9]),
        lambda db: [h.slug for h in db.query(NEAR)],
    ],
    "ALTER TABLE of an indexed table": [
        "ALTER TABLE people DROP COLUMN city",
        "ALTER TABLE people RENAME COLUMN age TO years",
        "ALTER TABLE people ALTER COLUMN years TYPE REAL",
        "ALTER TABLE people ADD COLUMN nick TEXT",
        "SELECT * FROM people WHERE years > 30",
        "DELETE FROM people WHERE years = 25",
        "SELECT * FROM people WHERE BM25(name, 'alder') > 0",
        "ALTER TABLE people DROP COLUMN name",
    ],
    "RENAME TABLE of an indexed table": [
        "ALTER TABLE people RENAME TO folks",
        "SELECT * FROM folks WHERE age > 30",
        "UPDATE folks SET age = 21 WHERE age = 45",
        "SELECT * FROM folks WHERE age = 21",
        "ALTER TABLE folks DROP COLUMN city",
        "INSERT INTO people (_key, name, age) VALUES ('p8', 'n8', 80)",
    ],
    "a view with autoindex of an indexed table": [
        "CREATE MATERIALIZED VIEW pw AUTOINDEX AS SELECT p._key AS id, p.name AS name, p.age AS age "
        "FROM MATCH (p:people) WHERE p.age > 25",
        "SELECT * FROM pw WHERE BM25(name, 'alder') > 0",
        "DELETE FROM people WHERE age > 40",
        "REFRESH MATERIALIZED VIEW pw",
        lambda db: [h.slug for h in db.query("SELECT * FROM pw ORDER BY emb <-> [1, 0] LIMIT 2")],
    ],
}
# Asked after each indexed case besides the common battery.
INDEXED_QUERIES = [
    NEAR,
    "SELECT * FROM people WHERE age > 30",
    "SELECT * FROM folks WHERE age > 30",
    "SELECT * FROM people WHERE BM25(name, 'birch') > 0",
    "SELECT * FROM folks WHERE BM25(name, 'birch') > 0",
    "SELECT * FROM people WHERE SEARCH('rome')",
    "SELECT * FROM folks WHERE SEARCH('rome')",
]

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
SHOWS = ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM people", "SHOW EDGES FROM people TO notes",
         "SHOW EDGES FROM folks", "SHOW EDGES FROM folks TO people", "SHOW notes", "SHOW people", "SHOW folks",
         "SHOW CREATE TABLE people"]
VECTOR_SLUGS = ["notes/n1", "notes/n2", "notes/n4", "people/p0", "people/p2", "pw/p2", "pw/p3", "ghost"]


def run_one(db, step):
    if not isinstance(step, str):
        return step(db)
    if step.startswith("SELECT"):
        return sorted(h.slug for h in db.query(step))
    return db.execute(step)


def run(db, steps):
    return [run_one(db, s) for s in steps]




def state(db, stamps=False, extra=()):
    """Every answer of the handle, with the queries `extra`; documents
    without their stamps unless `stamps`, since the two handles write at
    different times."""
    doc = json.loads if stamps else stamps_out
    slugs = sorted(db.all_slugs())
    out = {
        "slugs": slugs,
        "count": db.node_count(),
        "docs": {s: doc(db.get(s)) for s in slugs},
        "collections": sorted(db.collection_names()),
        "ddl": [db.schema_ddl(t) for t in ("people", "folks", "notes", "pw", "w")],
        "edges": (db.edge_count(), {s: edge_rows(db.edges_from(s)) for s in slugs + ["ghost"]},
                  {s: edge_rows(db.edges_to(s)) for s in slugs}),
        "vectors": [db.get_vector(s, "emb") for s in VECTOR_SLUGS],
    }
    for q in QUERIES + list(extra):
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


@pytest.fixture
def indexed_twins(tmp_path):
    return compacted_twins(tmp_path, indexed_fill, PagedDB)


def check_case(twins, steps, keeps_node_map=False, extra=()):
    a, b = twins
    state_of = lambda db, stamps=False: state(db, stamps, extra)  # noqa: E731
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        # The handle must never load its files: the switch makes every
        # load fail and counts it.
        probe.refuse_topology_load(paged, True)
        paged_bytes = node_map_bytes(paged)
        assert run(paged, steps) == run(full, steps)
        assert probe.topology_mapped(paged)
        expected = state_of(full)
        assert state_of(paged) == expected
        assert probe.topology_mapped(paged)
        assert probe.refuse_topology_load(paged, False) == 0
        if keeps_node_map:
            assert node_map_bytes(paged) == paged_bytes
    # A reopen replays the log, into the overlay where it can.
    with PagedDB.open_paged(a) as paged:
        assert state_of(paged) == expected
        assert probe.topology_mapped(paged)
        probe.load_topology(paged)
        assert state_of(paged) == expected
    with PagedDB(a) as full:
        assert state_of(full) == expected
    # The paged compaction keeps every answer; both opens of its
    # checkpoint then agree exactly, stamps included.
    with PagedDB.open_paged(a) as paged:
        probe.refuse_topology_load(paged, True)
        paged.compact()
        assert state_of(paged) == expected
        assert probe.topology_mapped(paged)
        assert probe.refuse_topology_load(paged, False) == 0
    with PagedDB.open_paged(a) as paged:
        after = state_of(paged, stamps=True)
        assert probe.topology_mapped(paged)
    with PagedDB(a) as full:
        assert state_of(full, stamps=True) == after


@pytest.mark.parametrize("case", list(CASES))
def test_paged_statements_run_over_the_overlay(twins, case):
    check_case(twins, CASES[case])


@pytest.mark.parametrize("case", list(INDEXED_CASES))
def test_paged_statements_on_indexed_tables_run_over_the_overlay(indexed_twins, case):
    check_case(indexed_twins, INDEXED_CASES[case], keeps_node_map=case.startswith("put_vector"), extra=INDEXED_QUERIES)


@pytest.mark.parametrize("case", list(INDEX_CASES))
def test_paged_index_statements_run_over_the_overlay(twins, case):
    check_case(twins, INDEX_CASES[case], keeps_node_map="writes" not in case and "DROP" not in case)


def test_paged_statement_errors_change_nothing(twins):
    a, b = twins
    bad = [
        "UPDATE people SET age = 'old' WHERE name = 'n1'",
        "ALTER TABLE people DROP COLUMN nope",
        "ALTER TABLE nothing ADD COLUMN x TEXT",
        "ALTER TABLE people RENAME TO notes",
        "ALTER TABLE people RENAME TO people",
        "REFRESH MATERIALIZED VIEW nothing",
        "CREATE MATERIALIZED VIEW people AS SELECT * FROM notes",
        "CREATE MATERIALIZED VIEW nk AS SELECT n FROM notes",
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
    as_unrecorded(a)
    with PagedDB.open_paged(a) as paged:
        before = state(paged)
        with pytest.raises(OSError, match="topology: edgemeta.bin is damaged"):
            paged.execute(sql)
    with PagedDB.open_paged(a) as paged:
        assert state(paged) == before


def image_indexed_fill(db):
    """The fill with an ordered index whose file the paged handle maps."""
    fill(db)
    db.execute("CREATE INDEX ON people USING btree (age)")


@pytest.mark.parametrize(
    "sql",
    ["ALTER TABLE people RENAME TO folks", "DROP TABLE people", "DROP INDEX ON people USING btree (age)"],
)
def test_paged_statements_leaving_a_mapped_field_index_leave_no_record_of_it(tmp_path, sql):
    # The statement turns the mapped index file into an in-memory index and
    # then drops or moves it: neither the paged compaction nor a load may
    # bring the old index back from the record the file was read with.
    probe_query = "SELECT * FROM people WHERE age > 30"
    after = ["INSERT INTO people (_key, name, age) VALUES ('q', 'q', 50)", probe_query]

    def answers(db):
        return [run_one(db, s) for s in after] + [[h.payload for h in db.explain(probe_query)]]

    (tmp_path / "compacted").mkdir()
    a, b = compacted_twins(tmp_path / "compacted", image_indexed_fill, PagedDB)
    for opener, d in ((PagedDB.open_paged, a), (PagedDB, b)):
        with opener(d) as db:
            db.execute(sql)
            db.compact()
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        assert probe.topology_mapped(paged)
        assert answers(paged) == answers(full)
    (tmp_path / "loaded").mkdir()
    a, b = compacted_twins(tmp_path / "loaded", image_indexed_fill, PagedDB)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        paged.execute(sql)
        full.execute(sql)
        probe.load_topology(paged)
        assert answers(paged) == answers(full)
