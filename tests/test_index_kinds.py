"""The builds behind CREATE INDEX for the text, spatial and vector kinds:
each index answers as the scan does, follows later writes, and leaves
with DROP INDEX (or DROP TABLE) as its declarations go."""

import json

import pytest

import quendal

TITLES = ["abc", "xxabcxx", "ab", "Data_base", "hello world", "ΟΔΟΣΑ", "café au lait", "zzz"]
PATTERNS = ["%abc%", "abc", "%ab%", "%ΟΔΟΣ%", "%café%", "a%c", "%data_b%", "%zzzz%"]


def slugs(hits):
    return sorted(h.slug for h in hits)


def titles():
    db = quendal.DB()
    for i, t in enumerate(TITLES):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "title": t}))
    db.put("other/x", json.dumps({"_collection": "other", "title": "zabcz"}))
    return db


@pytest.mark.parametrize("kind", ["gin", "gist"])
def test_like_with_a_trigram_index_answers_as_the_scan(kind):
    plain, indexed = titles(), titles()
    assert indexed.execute(f"CREATE INDEX ON t USING {kind} (title)") == 1
    for db in (plain, indexed):
        db.put("other/y", json.dumps({"_collection": "other", "title": "yyabcyy"}))
        db.put("t/0", json.dumps({"_collection": "t", "title": "qqq"}))
    for op in ("LIKE", "ILIKE"):
        for c in ("t", "other"):
            sql = f"SELECT title FROM {c} WHERE title {op} $1"
            for p in PATTERNS:
                assert slugs(indexed.query(sql, [p])) == slugs(plain.query(sql, [p])), (sql, p)


def test_search_index_declared_by_create_index():
    db = quendal.DB()
    for i, w in enumerate(["sitten", "kittens", "kiten", "sitting", "cats"]):
        db.put(f"words/{i}", json.dumps({"_collection": "words", "w": w}))
    db.execute("CREATE INDEX ON words USING search (w)")
    found = lambda: sorted(json.loads(h.payload)["w"] for h in db.query("SELECT w FROM words WHERE SEARCH('kitten')"))
    assert found() == ["kiten", "kittens", "sitten"]
    db.put("words/9", json.dumps({"_collection": "words", "w": "kitten"}))
    assert found() == ["kitten"]
    db.execute("DROP INDEX ON words USING search (w)")
    assert found() == []


POINTS = {"a": [2.35, 48.85], "b": [2.36, 48.86], "c": [-0.12, 51.5], "d": [13.4, 52.52]}


def places():
    db = quendal.DB()
    for k, (lon, lat) in POINTS.items():
        db.put(f"geo/{k}", json.dumps({"_collection": "geo", "loc": {"type": "Point", "coordinates": [lon, lat]}}))
    return db


def test_spatial_index_answers_as_the_scan():
    plain, indexed = places(), places()
    assert indexed.execute("CREATE INDEX ON geo USING spatial (loc)") == 1
    for db in (plain, indexed):
        db.put("geo/e", json.dumps({"_collection": "geo", "loc": {"type": "Point", "coordinates": [2.34, 48.84]}}))
    for radius in (0, 2000, 400000, 2000000):
        sql = f"SELECT _key FROM geo WHERE ST_DWITHIN(loc, POINT(2.35 48.85), {radius})"
        assert slugs(indexed.query(sql)) == slugs(plain.query(sql)), radius
    assert slugs(indexed.query("SELECT _key FROM geo WHERE ST_DWITHIN(loc, POINT(2.35 48.85), 2000)")) == \
        ["geo/a", "geo/b", "geo/e"]


def vectors():
    db = quendal.DB()
    for i in range(40):
        for c in ("a", "b"):
            db.put(f"{c}/{i}", json.dumps({"_collection": c}))
            db.put_vector(f"{c}/{i}", "emb", [float(i % 7), float(i % 5), 1.0 if c == "a" else -1.0])
    return db


def near(db, v, k):
    return [h.slug for h in db.query("SELECT _key FROM a WHERE VECTOR_NEAR(emb, $1, $2)", [v, k])]


def test_hnsw_index_builds_follows_puts_and_drops():
    plain, indexed = vectors(), vectors()
    assert indexed.memory_report()["hnsw_graph (fat)"] == 0
    indexed.execute("CREATE INDEX ON a USING hnsw (emb)")
    assert indexed.memory_report()["hnsw_graph (fat)"] > 0
    q = [3.0, 2.0, 1.0]
    assert near(indexed, q, 5) == near(plain, q, 5)
    # A vector put under the declared field later joins the graph.
    for db in (plain, indexed):
        db.put("a/new", json.dumps({"_collection": "a"}))
        db.put_vector("a/new", "emb", [30.0, 20.0, 10.0])
    assert near(indexed, q, 1) == near(plain, q, 1) == ["a/new"]
    indexed.execute("DROP INDEX ON a USING hnsw (emb)")
    assert indexed.memory_report()["hnsw_graph (fat)"] == 0
    assert near(indexed, q, 5) == near(plain, q, 5)


def test_a_vector_replayed_from_the_log_joins_the_graph(tmp_path):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        for i in range(30):
            db.put(f"a/{i}", json.dumps({"_collection": "a"}))
            db.put_vector(f"a/{i}", "emb", [float(i % 7), float(i % 5), 1.0])
        db.execute("CREATE INDEX ON a USING hnsw (emb)")
        db.compact()
        db.put("a/new", json.dumps({"_collection": "a"}))
        db.put_vector("a/new", "emb", [30.0, 20.0, 10.0])
    with quendal.DB(d) as db:
        assert db.memory_report()["hnsw_graph (fat)"] > 0
        assert near(db, [3.0, 2.0, 1.0], 1) == ["a/new"]


def test_a_field_without_a_declaration_grows_no_graph():
    db = vectors()
    db.put_vector("a/1", "other", [1.0, 2.0])
    assert db.memory_report()["hnsw_graph (fat)"] == 0


def test_declared_vector_columns_show_whatever_the_source_step():
    db = quendal.DB()
    db.execute("CREATE TABLE docs (title TEXT, v VECTOR)")
    db.execute("INSERT INTO docs (_key, title, v) VALUES ('a', 'x', [1, 0]), ('b', 'y', [0, 1])")
    db.put("docs/c", json.dumps({"_collection": "docs", "title": "z"}))
    star = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM docs")}
    assert star["docs/a"]["v"] == [1.0, 0.0] and "v" not in star["docs/c"]
    near = [json.loads(h.payload) for h in db.query("SELECT * FROM docs WHERE VECTOR_NEAR(v, [1, 0], 1)")]
    assert near[0]["v"] == [1.0, 0.0]
    assert [json.loads(h.payload) for h in db.query("SELECT v FROM docs WHERE title = 'y'")] == [{"v": [0.0, 1.0]}]
    assert "v" not in json.loads(db.query("SELECT title FROM docs WHERE title = 'y'")[0].payload)
