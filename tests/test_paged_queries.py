"""The queries that read more than payloads and adjacency (LIKE, spatial,
vector and text steps, shortest paths, several sources, MATCH with score
filters and orders, bm25_search) give the same answers on a full, a paged
and a read-only open of one compacted directory with logged writes after
its checkpoint, and the paged handle answers them without loading its
files."""
import json
import shutil

import pytest

from compacted_twins import compacted_twins

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can look into.
PagedDB = type(probe.new_db())

# d1 and d4 tie on text and vector; d5 has no body, vector or geometry.
DOCS = [
    ("docs/d1", {"body": "hello world", "title": "kitten", "price": 3}, [1.0, 0.2], (0.0, 0.0)),
    ("docs/d2", {"body": "hello hello", "title": "kittens", "price": 1}, [0.1, -0.5], (0.01, 0.0)),
    ("docs/d3", {"body": "bye", "title": "dog", "price": 2}, [3.0, 3.0], (1.0, 1.0)),
    ("docs/d4", {"body": "hello world", "title": "kiten", "price": 3}, [1.0, 0.2], (0.0, 0.02)),
    ("docs/d5", {"title": "cat", "price": 4}, None, None),
    ("docs/d6", {"body": "red fox hello", "title": "fox", "price": 6}, [-2.0, 0.5], (0.03, 0.0)),
]
PEOPLE = ["ann", "bob", "cid", "dan", "eve"]


def doc(fields, point):
    out = dict(fields, _collection="docs")
    if point:
        out["geometry"] = {"type": "Point", "coordinates": list(point)}
    return json.dumps(out)


def fill(db):
    db.put("hub/h", json.dumps({"_collection": "hub"}))
    for slug, fields, vector, point in DOCS:
        db.put(slug, doc(fields, point))
        if vector:
            db.put_vector(slug, "emb", vector)
        db.link("hub/h", slug, "HAS")
    for name in PEOPLE:
        db.put(f"people/{name}", json.dumps({"_collection": "people", "name": name}))
    for a, b in [("ann", "bob"), ("bob", "cid"), ("cid", "eve"), ("ann", "dan"), ("dan", "eve")]:
        db.link(f"people/{a}", f"people/{b}", "KNOWS")
    db.put("companies/acme", json.dumps({"_collection": "companies", "name": "acme"}))
    for sql in ["CREATE INDEX ON docs USING bm25 (body)", "CREATE INDEX ON docs USING search (title)",
                "CREATE INDEX ON docs USING gin (title)", "CREATE INDEX ON docs USING hnsw (emb)",
                "CREATE INDEX ON docs USING spatial (geometry)"]:
        db.execute(sql)


def logged_writes(db):
    """Puts, a re-put, a removal and links after the checkpoint, all of
    which a paged open replays into its overlay."""
    db.put("docs/d7", doc({"body": "hello red world", "title": "kitty", "price": 7}, (0.0, 0.01)))
    db.put("docs/d3", doc({"body": "hello bye", "title": "doggy", "price": 2}, (0.02, 0.02)))
    db.remove("docs/d2")
    db.link("hub/h", "docs/d7", "HAS")
    db.put("people/fay", json.dumps({"_collection": "people", "name": "fay"}))
    db.link("people/bob", "people/fay", "KNOWS")
    db.link("people/fay", "people/eve", "KNOWS")
    db.remove("people/dan")


MATCH = "FROM MATCH (h:hub)-[:HAS]->(b:docs)"
QUERIES = [
    # LIKE, with and without the trigram index's field.
    "SELECT _key FROM docs WHERE title LIKE 'kit%'",
    "SELECT _key FROM docs WHERE title ILIKE '%TEN%'",
    "SELECT _key FROM docs WHERE body LIKE '%hello%' ORDER BY price DESC",
    # Spatial.
    "SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(0 0), 3000)",
    "SELECT _key FROM docs ORDER BY ST_DISTANCE(geometry, POINT(0 0)) ASC LIMIT 3",
    # Vectors.
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 0], 3)",
    "SELECT _key FROM docs ORDER BY emb <-> [1, 0]",
    "SELECT _key, VECTOR_COSINE(emb, [1, 0]) AS s FROM docs",
    # Text.
    "SELECT _key, BM25(body, 'hello') AS s FROM docs",
    "SELECT _key FROM docs WHERE BM25(body, 'hello red') > 0 ORDER BY BM25(body, 'hello red') DESC",
    "SELECT _key FROM docs WHERE SEARCH('kitten')",
    "SELECT _key, SEARCH_SCORE('kitty') AS s FROM docs ORDER BY SEARCH_SCORE('kitty') DESC",
    # Shortest paths, with removed and added nodes on the way.
    "SELECT length(p) FROM MATCH shortest(a:people)-[p:KNOWS*..6]->(b:people) "
    "WHERE a._key = 'ann' AND b._key = 'eve'",
    "SELECT nodes(p) AS n FROM MATCH shortest(a:people)-[p:KNOWS*..6]->(b:people) "
    "WHERE a._key = 'bob' AND b._key = 'eve'",
    # Several sources.
    "SELECT a.name, c.name FROM people AS a, companies AS c",
    "SELECT a.name, b.name FROM companies AS c, MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'bob'",
    # MATCH with score filters and orders.
    f"SELECT b._key AS k {MATCH} WHERE BM25(b.body, 'hello') > 0",
    f"SELECT b._key AS k {MATCH} WHERE ST_DWITHIN(b.geometry, POINT(0 0), 3000)",
    f"SELECT b._key AS k {MATCH} ORDER BY BM25(b.body, 'hello') DESC",
    f"SELECT b._key AS k {MATCH} ORDER BY VECTOR_L2(b.emb, [1, 0]) ASC",
]


# The spatial step is this query's source, so its rows come in the grid's
# order. A full open builds its grid in the node map's record order, where
# a removal moved the last record into the hole; a paged one in the files'
# order, then the overlay's.
UNORDERED = {QUERIES[3]}


def answers(db):
    out = {q: [(h.slug, h.payload) for h in db.query(q)] for q in QUERIES}
    for q in UNORDERED:
        out[q].sort()
    out["bm25_search"] = db.bm25_search("body", "hello red", 10)
    out["count"] = db.node_count()
    return out


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("q") / "db")
    with PagedDB(d) as db:
        fill(db)
        db.compact()
    with PagedDB(d) as db:
        logged_writes(db)
    return d


def test_full_paged_and_read_only_opens_answer_alike(directory):
    with PagedDB(directory) as db:
        expected = answers(db)
    # Sanity: the battery is not empty where it matters.
    assert all(expected[q] for q in QUERIES), [q for q in QUERIES if not expected[q]]
    with PagedDB.open_read_only(directory) as db:
        assert answers(db) == expected
    with PagedDB.open_paged(directory) as db:
        assert probe.topology_mapped(db)
        got = answers(db)
        for q in QUERIES:
            assert got[q] == expected[q], q
        assert got == expected
        assert probe.topology_mapped(db)


def spatial_writes(db):
    db.put("docs/d8", doc({"body": "hello hello hello", "title": "kit"}, (0.001, 0.0)))
    db.remove("docs/d1")
    db.put("docs/d4", doc({"body": "far", "title": "kiten"}, (40.0, 40.0)))
    db.put("docs/d6", doc({"body": "red fox hello", "title": "fox"}, None))


# (the query that reads first, whether the files stay mapped after the
# writes): the grid's upkeep and the text indexes' cover both layers.
AFTER_INDEX_READS = [
    (QUERIES[3], True),
    (QUERIES[4], True),
    (QUERIES[8], True),
]


@pytest.mark.parametrize("first, stays_mapped", AFTER_INDEX_READS)
def test_paged_writes_after_index_reads_stay_exact(directory, tmp_path, first, stays_mapped):
    """Writes after an index came up over the overlay keep it in step (or
    load the files first); the answers then equal a full open's given the
    same writes."""
    copy = str(tmp_path / "copy")
    shutil.copytree(directory, copy)
    with PagedDB.open_paged(copy) as db:
        db.query(first)
        assert probe.topology_mapped(db)
        spatial_writes(db)
        assert probe.topology_mapped(db) == stays_mapped
        paged = answers(db)
    with PagedDB(copy) as db:
        assert answers(db) == paged


# ---- Member lists kept between queries follow every overlay write.

def notes_fill(db):
    db.execute("CREATE INDEX ON users USING btree (n)")
    for i in range(6):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "n": i % 3}))
        db.put(f"notes/{i}", json.dumps({"_collection": "notes", "n": i}))


STEPS = [
    lambda db: db.put("notes/9", json.dumps({"_collection": "notes", "n": 9})),
    lambda db: db.put("notes/2", json.dumps({"_collection": "notes", "n": 20})),
    lambda db: db.put("notes/3", json.dumps({"_collection": "drafts", "n": 3})),
    lambda db: db.remove("notes/0"),
    lambda db: db.put("notes/0", json.dumps({"_collection": "notes", "n": 0})),
    lambda db: db.put_many([("notes/4", json.dumps({"n": 4})), ("drafts/1", json.dumps({"_collection": "notes"}))]),
    lambda db: db.remove("notes/9"),
]
MEMBER_QUERIES = [
    "SELECT * FROM notes",
    "SELECT COUNT(*) AS c FROM notes",
    "SELECT * FROM drafts",
    "SELECT n, COUNT(*) AS c FROM users WHERE n < 2 GROUP BY n",
    "SELECT * FROM users WHERE n = 1",
]


def test_member_lists_follow_overlay_writes(tmp_path):
    a, b = compacted_twins(tmp_path, notes_fill, PagedDB)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        for i, step in enumerate(STEPS):
            step(paged)
            step(full)
            for q in MEMBER_QUERIES:
                assert [h.slug for h in paged.query(q)] == [h.slug for h in full.query(q)], (i, q)
                assert paged.node_count() == full.node_count()
        assert probe.topology_mapped(paged)


PLACES = [
    "SELECT _key FROM places WHERE ST_DWITHIN(geometry, POINT(0 0), 5000) ORDER BY _key",
    "SELECT _key FROM places ORDER BY ST_DISTANCE(geometry, POINT(0 0)) ASC LIMIT 4",
    "SELECT COUNT(*) AS c FROM places WHERE ST_DWITHIN(geometry, POINT(0.1 0.1), 20000)",
]


def place(i, lat, lon):
    return json.dumps({"_collection": "places", "i": i, "geometry": {"type": "Point", "coordinates": [lon, lat]}})


def test_grid_over_the_overlay_survives_writes_and_compaction(tmp_path):
    """Without text or vector indexes, a paged handle whose grid came up
    over the overlay keeps its files mapped through writes and a
    compaction, and answers as a full open given the same writes."""

    def fill_places(db):
        for i in range(30):
            db.put(f"places/p{i}", place(i, i * 0.01, i * 0.005))

    def writes(db):
        db.put("places/new", place(99, 0.001, 0.001))
        db.remove("places/p0")
        db.put("places/p1", place(1, 5.0, 5.0))

    a, b = compacted_twins(tmp_path, fill_places, PagedDB)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        assert [h.slug for h in paged.query(PLACES[0])] == [h.slug for h in full.query(PLACES[0])]
        for db in (paged, full):
            writes(db)
        paged.compact()
        assert probe.topology_mapped(paged)
        writes_after = lambda db: db.put("places/p2", place(2, 0.0, 0.0))
        for db in (paged, full):
            writes_after(db)
        for q in PLACES:
            assert [(h.slug, h.payload) for h in paged.query(q)] == [(h.slug, h.payload) for h in full.query(q)], q
        assert probe.topology_mapped(paged)
