"""Indexes after INSERT and UPDATE statements: the trigram, signature,
search and BM25 indexes and the HNSW graphs answer from the texts and
vectors the statements wrote, never from the ones they replaced. Every
statement path is run: UPDATE by splice and by re-put, and INSERT of one
row and of many."""

import json

import pytest

import quendal


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


# ---------------------------------------------------------------- text

OLD_A = ("a", "amber kitten", "hello world", "axb")
NEW_A = ("a", "cobalt puppy", "fresh words", "qqq")
NEW_C = ("c", "kitten again", "hello again", "a1b")


def row_values(rows):
    return ", ".join("('%s', '%s', '%s', '%s')" % r for r in rows)


def text_db():
    db = quendal.DB()
    db.execute("CREATE TABLE docs (title TEXT, body TEXT, code TEXT)")
    db.execute("INSERT INTO docs (_key, title, body, code) VALUES "
               + row_values([OLD_A, ("b", "plain dog", "bye world", "zzz")]))
    # A node of a collection no index declaration names, holding the
    # indexed field all the same.
    db.put("other/x", json.dumps({"_collection": "other", "title": "kitten other", "body": "hello"}))
    db.execute("CREATE INDEX ON docs USING gin (title)")
    db.execute("CREATE INDEX ON docs USING gist (code)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING search (title, body)")
    return db


SET_A = "SET title = 'cobalt puppy', body = 'fresh words', code = 'qqq'"
TEXT_WRITES = {
    "update by splice": [f"UPDATE docs {SET_A} WHERE _key = 'a'",
                         "INSERT INTO docs (_key, title, body, code) VALUES " + row_values([NEW_C])],
    # A vector assignment sends the UPDATE down the re-put path.
    "update by re-put": [f"UPDATE docs {SET_A}, emb = [1, 0] WHERE _key = 'a'",
                         "INSERT INTO docs (_key, title, body, code) VALUES " + row_values([NEW_C])],
    "insert one row": ["INSERT INTO docs (_key, title, body, code) VALUES " + row_values([NEW_A]),
                       "INSERT INTO docs (_key, title, body, code) VALUES " + row_values([NEW_C])],
    "insert many rows": ["INSERT INTO docs (_key, title, body, code) VALUES " + row_values([NEW_A, NEW_C])],
}

TEXT_ANSWERS = [
    ("SELECT * FROM docs WHERE title LIKE '%kitten%'", ["docs/c"]),
    ("SELECT * FROM docs WHERE title ILIKE '%PUPPY%'", ["docs/a"]),
    ("SELECT * FROM docs WHERE title LIKE '%amber%'", []),
    ("SELECT * FROM other WHERE title LIKE '%kitten%'", ["other/x"]),
    ("SELECT * FROM docs WHERE code LIKE 'a%b'", ["docs/c"]),
    ("SELECT * FROM docs WHERE code LIKE 'q%q'", ["docs/a"]),
    ("SELECT * FROM docs WHERE SEARCH('kitten')", ["docs/c"]),
    ("SELECT * FROM docs WHERE SEARCH('puppy')", ["docs/a"]),
    ("SELECT * FROM docs WHERE SEARCH('amber')", []),
    ("SELECT * FROM docs WHERE SEARCH('fresh')", ["docs/a"]),
    ("SELECT * FROM docs WHERE BM25(body, 'fresh') > 0", ["docs/a"]),
    ("SELECT * FROM docs WHERE BM25(body, 'hello') > 0", ["docs/c"]),
]


@pytest.mark.parametrize("statements", TEXT_WRITES.values(), ids=TEXT_WRITES.keys())
def test_text_indexes_follow_statements(statements):
    db = text_db()
    assert slugs(db, "SELECT * FROM docs WHERE SEARCH('amber')") == ["docs/a"]
    for sql in statements:
        db.execute(sql)
    for sql, want in TEXT_ANSWERS:
        assert sorted(slugs(db, sql)) == want, sql
    assert [k for k, _ in db.bm25_search("body", "fresh", 5)] == ["docs/a"]
    assert sorted(k for k, _ in db.bm25_search("body", "hello", 5)) == ["docs/c", "other/x"]
    assert db.bm25_search("body", "world", 5)[0][0] == "docs/b"
    assert "docs/a" not in [k for k, _ in db.bm25_search("body", "world", 5)]


def test_writes_to_another_collection_reach_the_trigram_indexes():
    db = text_db()
    db.execute("UPDATE other SET title = 'puppy other', code = 'a2b' WHERE _key = 'x'")
    db.execute("INSERT INTO other (_key, title, code) VALUES ('y', 'kitten too', 'a3b'), ('z', 'none', 'zzz')")
    assert slugs(db, "SELECT * FROM other WHERE title LIKE '%kitten%'") == ["other/y"]
    assert slugs(db, "SELECT * FROM other WHERE title LIKE '%puppy%'") == ["other/x"]
    assert slugs(db, "SELECT * FROM other WHERE code LIKE 'a%b'") == ["other/x", "other/y"]


def test_update_dropping_a_text_forgets_it():
    db = text_db()
    db.execute("UPDATE docs SET body = null, title = null WHERE _key = 'a'")
    assert "docs/a" not in [k for k, _ in db.bm25_search("body", "hello world", 5)]
    assert slugs(db, "SELECT * FROM docs WHERE SEARCH('amber')") == []
    assert slugs(db, "SELECT * FROM docs WHERE title LIKE '%amber%'") == []


# ---------------------------------------------------------------- vectors

VECTORS = {"p1": [1.0, 0.0], "p2": [0.0, 1.0], "p3": [0.7, 0.7], "p4": [-1.0, 0.2], "p5": [0.2, -1.0]}
QUERIES = [[1.0, 0.1], [0.1, 1.0], [-1.0, -0.8], [0.3, 0.9]]


def vector_db(collection="vecs"):
    db = quendal.DB()
    db.execute(f"CREATE TABLE {collection} (emb VECTOR)")
    db.execute(f"INSERT INTO {collection} (_key, emb) VALUES "
               + ", ".join(f"('{k}', {v})" for k, v in VECTORS.items()))
    return db


def assert_near_is_exhaustive(db, collection, extra=()):
    for q in [*QUERIES, *extra]:
        for k in (1, 3):
            near = slugs(db, f"SELECT * FROM {collection} WHERE VECTOR_NEAR(emb, {q}, {k})")
            brute = slugs(db, f"SELECT * FROM {collection} ORDER BY emb <=> {q} LIMIT {k}")
            assert near == brute, (q, k)


VECTOR_WRITES = {
    "update": ["UPDATE vecs SET emb = [-0.6, -0.8] WHERE _key = 'p1'",
               "INSERT INTO vecs (_key, emb) VALUES ('p6', [0.1, 0.95])"],
    "insert one row": ["INSERT INTO vecs (_key, emb) VALUES ('p1', [-0.6, -0.8])",
                       "INSERT INTO vecs (_key, emb) VALUES ('p6', [0.1, 0.95])"],
    "insert many rows": ["INSERT INTO vecs (_key, emb) VALUES ('p1', [-0.6, -0.8]), ('p6', [0.1, 0.95])"],
}


@pytest.mark.parametrize("statements", VECTOR_WRITES.values(), ids=VECTOR_WRITES.keys())
def test_vector_graph_follows_statements(statements):
    db = vector_db()
    db.execute("CREATE INDEX ON vecs USING hnsw (emb)")
    for sql in statements:
        db.execute(sql)
    assert db.get_vector("vecs/p1", "emb") == pytest.approx([-0.6, -0.8])
    assert slugs(db, "SELECT * FROM vecs WHERE VECTOR_NEAR(emb, [1, 0], 1)") == ["vecs/p3"]
    assert slugs(db, "SELECT * FROM vecs WHERE VECTOR_NEAR(emb, [-0.6, -0.8], 1)") == ["vecs/p1"]
    assert slugs(db, "SELECT * FROM vecs WHERE VECTOR_NEAR(emb, [0.1, 0.95], 1)") == ["vecs/p6"]
    assert_near_is_exhaustive(db, "vecs", extra=[[-0.6, -0.8]])


@pytest.mark.parametrize("statement", [
    "INSERT INTO b (_key, emb) VALUES ('n1', [0.1, 0.95]), ('n2', [5, 4])",
    "UPDATE b SET emb = [0.1, 0.95] WHERE _key = 'p4'",
])
def test_a_graph_kept_after_drop_table_follows_statements(statement):
    # The graph of emb outlives the table that declared it while b still
    # stores vectors under emb; VECTOR_NEAR answers from it.
    db = vector_db("b")
    db.execute("CREATE TABLE a (emb VECTOR)")
    db.execute("INSERT INTO a (_key, emb) VALUES ('q', [1, 1])")
    db.execute("CREATE INDEX ON a USING hnsw (emb)")
    db.execute("DROP TABLE a")
    db.execute(statement)
    assert slugs(db, "SELECT * FROM b WHERE VECTOR_NEAR(emb, [0.1, 0.95], 1)")[0] in ("b/n1", "b/p4")
    assert_near_is_exhaustive(db, "b", extra=[[0.1, 0.95]])


# ---------------------------------------------------------------- spatial

@pytest.mark.parametrize("grid", [False, True])
@pytest.mark.parametrize("assignment", ["name = 'x'", "name = 'x', emb = [1, 2]"], ids=["splice", "re-put"])
def test_update_keeps_the_spatial_summary(grid, assignment):
    db = quendal.DB()
    if grid:
        db.execute("CREATE INDEX ON pts USING spatial (geometry)")
    db.put("hub/h", json.dumps({"_collection": "hub"}))
    for key, lon in (("a", 10), ("b", 12)):
        db.put(f"pts/{key}", json.dumps({"_collection": "pts", "geometry": {"type": "Point", "coordinates": [lon, 10]}}))
        db.link("hub/h", f"pts/{key}", "R")
    db.execute(f"UPDATE pts SET {assignment} WHERE _key = 'a'")
    assert slugs(db, "SELECT * FROM pts WHERE ST_DWITHIN(geometry, POINT(10 10), 1000)") == ["pts/a"]
    rows = db.query("SELECT b._key AS k FROM MATCH (h:hub)-[:R]->(b:pts) WHERE ST_DWITHIN(b.geometry, POINT(10 10), 1000)")
    assert [json.loads(h.payload)["k"] for h in rows] == ["a"]
