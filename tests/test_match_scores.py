"""MATCH queries that read their last node's scores: the BM25 and
ST_DWITHIN filter functions of the WHERE clause, and ORDER BY on BM25,
SEARCH_SCORE, the vector functions, ST_DISTANCE and arithmetic over them.
Each answer is checked against the plain SELECT form over the same nodes,
or against a value computed here from bm25_search."""

import json

import pytest

import quendal

# Linked from hub/h in this order, which is also the collection's member
# order, so that MATCH rows and SELECT rows start in one order. d1 and d4
# tie on text and vector; d5 has no body, vector or geometry; d6's body
# is a number; "odd" is filed under a slug its `_key` does not match.
DOCS = [
    ("docs/d1", {"body": "hello world", "title": "kitten", "price": 3, "kind": "a"}, [1.0, 0.2], (0.0, 0.0)),
    ("docs/d2", {"body": "hello hello", "title": "kittens", "price": 1, "kind": "b"}, [0.1, -0.5], (0.01, 0.0)),
    ("docs/d3", {"body": "bye", "title": "dog", "price": 2, "kind": "a"}, [3.0, 3.0], (1.0, 1.0)),
    ("docs/d4", {"body": "hello world", "title": "kiten", "price": 3, "kind": "b"}, [1.0, 0.2], (0.0, 0.02)),
    ("docs/d5", {"title": "cat", "price": "x", "kind": "a"}, None, None),
    ("docs/d6", {"body": 42, "title": "kitten kitten", "kind": "b"}, [-2.0, 0.5], (179.0, 80.0)),
    ("docs/odd", {"_key": "hand", "body": "hello hello hello", "title": "sitting", "price": 5, "kind": "a"},
     [0.5, 0.5], (0.0, 0.05)),
]
KEYS = ["d1", "d2", "d3", "d4", "d5", "d6", "hand"]
PATTERN = "FROM MATCH (h:hub)-[:HAS]->(b:docs)"


@pytest.fixture(scope="module")
def db():
    d = quendal.DB()
    d.put("hub/h", json.dumps({"_collection": "hub"}))
    for slug, doc, vector, point in DOCS:
        doc = dict(doc, _collection="docs")
        if point:
            doc["geometry"] = {"type": "Point", "coordinates": list(point)}
        d.put(slug, json.dumps(doc))
        if vector:
            d.put_vector(slug, "emb", vector)
        d.link("hub/h", slug, "HAS")
    d.execute("CREATE INDEX ON docs USING bm25 (body)")
    d.execute("CREATE INDEX ON docs USING search (title)")
    yield d
    d.close()


def keys(db, sql, member="k"):
    return [json.loads(h.payload).get(member) for h in db.query(sql)]


def select_keys(db, sql):
    return keys(db, sql, "_key")


def bm25_scores(db, query):
    by_slug = dict(db.bm25_search("body", query, 100))
    return {json.loads(db.get(slug))["_key"]: score for slug, score in by_slug.items()}


# ---------------------------------------------------------------- filter functions

@pytest.mark.parametrize("cond, holds", [
    ("> 0", lambda s: s > 0),
    (">= 0", lambda s: True),
    ("= 0", lambda s: s == 0),
    ("!= 0", lambda s: s != 0),
    ("< 0.42", lambda s: s < 0.42),
    ("<= 0.28768207245178085", lambda s: s <= 0.28768207245178085),
])
def test_bm25_filter_compares_each_nodes_score(db, cond, holds):
    scores = bm25_scores(db, "hello")
    want = [k for k in KEYS if holds(scores.get(k, 0.0))]
    assert keys(db, f"SELECT b._key AS k {PATTERN} WHERE BM25(b.body, 'hello') {cond}") == want


def test_bm25_filter_answers_like_the_select_form(db):
    want = select_keys(db, "SELECT _key FROM docs WHERE BM25(body, 'hello') > 0")
    assert want == ["d1", "d2", "d4", "hand"]
    assert keys(db, f"SELECT b._key AS k {PATTERN} WHERE BM25(b.body, 'hello') > 0") == want
    # With an ordinary predicate and a second function on the same search.
    got = keys(db, f"SELECT b._key AS k {PATTERN} WHERE b.kind = 'b' AND BM25(b.body, 'hello') > 0 "
                   "AND BM25(body, 'hello') < 0.3")
    assert got == ["d4"]


@pytest.mark.parametrize("cond, want", [
    ("BM25(b.title, 'kitten') = 0", KEYS),       # no BM25 index on title: every score is 0
    ("BM25(b.title, 'kitten') > 0", []),
    ("BM25(b.body, 'hello') ILIKE 0", []),
])
def test_bm25_filter_edge_cases(db, cond, want):
    assert keys(db, f"SELECT b._key AS k {PATTERN} WHERE {cond}") == want


@pytest.mark.parametrize("cond, count", [("> 0", 0), (">= 0", 7)])
def test_an_unlabelled_last_hop_tests_no_node(db, cond, count):
    rows = keys(db, f"SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b) WHERE BM25(b.body, 'hello') {cond}")
    assert len(rows) == count


@pytest.mark.parametrize("lon, lat, radius", [
    (0, 0, 0), (0, 0, 1200), (0, 0, 2300), (0, 0, 6000), (0, 0, 200000), (179, 80, 10), (-179.5, 80, 50000),
])
def test_dwithin_filter_answers_like_the_select_form(db, lon, lat, radius):
    want = select_keys(db, f"SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), {radius})")
    got = keys(db, f"SELECT b._key AS k {PATTERN} WHERE ST_DWITHIN(b.geometry, POINT({lon} {lat}), {radius})")
    assert got == want
    assert "d5" not in got


def test_radius_zero_keeps_only_the_point_itself(db):
    assert keys(db, f"SELECT b._key AS k {PATTERN} WHERE ST_DWITHIN(b.geometry, POINT(0 0), 0)") == ["d1"]


def test_filters_test_the_walks_before_they_fold(db):
    scores = bm25_scores(db, "hello")
    want = {}
    for slug, doc, _, _ in DOCS:
        if scores.get(doc.get("_key", slug.split("/")[1]), 0.0) > 0:
            want[doc["kind"]] = want.get(doc["kind"], 0) + 1
    rows = [json.loads(h.payload) for h in db.query(
        f"SELECT b.kind AS kind, COUNT(*) AS n {PATTERN} WHERE BM25(b.body, 'hello') > 0 GROUP BY b.kind")]
    assert {r["kind"]: r["n"] for r in rows} == want == {"a": 2, "b": 2}
    near = select_keys(db, "SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(0 0), 3000)")
    assert keys(db, f"SELECT COUNT(*) AS n {PATTERN} WHERE ST_DWITHIN(b.geometry, POINT(0 0), 3000)",
                "n") == [len(near)]


# ---------------------------------------------------------------- score order

ORDERS = [
    ("BM25({v}body, 'hello')", "DESC"),
    ("BM25({v}body, 'hello')", "ASC"),
    ("BM25_NORM({v}body, 'hello', 2)", "DESC"),
    ("SEARCH_SCORE('kitten')", "DESC"),
    ("VECTOR_COSINE({v}emb, [1, 0])", "DESC"),
    ("VECTOR_L2({v}emb, [1, 0])", "ASC"),
    ("VECTOR_DOT({v}emb, [1, 0])", "DESC"),
    ("VECTOR_L1({v}emb, [1, 0])", "ASC"),
    ("VECTOR_L1({v}emb, [1, 0])", "DESC"),
    ("ST_DISTANCE({v}geometry, POINT(0 0))", "ASC"),
    ("ST_DISTANCE({v}geometry, POINT(0 0))", "DESC"),
    ("BM25({v}body, 'hello') * 0.5 + VECTOR_DOT({v}emb, [0, 1])", "DESC"),
    ("VECTOR_COSINE({v}emb, [0, 1]) - price * 2", "ASC"),
]


@pytest.mark.parametrize("expr, direction", ORDERS)
def test_score_order_answers_like_the_select_form(db, expr, direction):
    want = select_keys(db, f"SELECT _key FROM docs ORDER BY {expr.format(v='')} {direction}")
    assert sorted(want) == sorted(KEYS)
    got = keys(db, f"SELECT b._key AS k {PATTERN} ORDER BY {expr.format(v='b.')} {direction}")
    assert got == want


def test_bm25_order_by_hand(db):
    scores = bm25_scores(db, "hello")
    # Ties (d1, d4) and unscored nodes keep the walk order.
    want = sorted(KEYS, key=lambda k: -scores.get(k, 0.0))
    assert want[:4] == ["hand", "d2", "d1", "d4"]
    assert keys(db, f"SELECT b._key AS k {PATTERN} ORDER BY BM25(b.body, 'hello') DESC") == want
    assert keys(db, f"SELECT b._key AS k {PATTERN} ORDER BY BM25(b.body, 'hello') DESC LIMIT 3") == want[:3]


def test_nan_scores_go_last_either_way(db):
    # A missing geometry measures as the largest float: ten times it, minus
    # itself, is NaN; every located node scores 0 and keeps its order.
    expr = "ST_DISTANCE(b.geometry, POINT(0 0)) * 10 - ST_DISTANCE(b.geometry, POINT(0 0)) * 10"
    for direction in ("ASC", "DESC"):
        assert keys(db, f"SELECT b._key AS k {PATTERN} ORDER BY {expr} {direction}") == [
            "d1", "d2", "d3", "d4", "d6", "hand", "d5"]


def test_an_unlabelled_last_hop_keeps_the_walk_order(db):
    rows = keys(db, "SELECT b._key AS k FROM MATCH (h:hub)-[:HAS]->(b) ORDER BY BM25(b.body, 'hello') DESC")
    assert rows == KEYS


def test_hidden_member_and_distinct(db):
    rows = [json.loads(h.payload) for h in db.query(
        f"SELECT b.title AS t {PATTERN} WHERE BM25(b.body, 'hello') > 0 ORDER BY VECTOR_L2(b.emb, [1, 0]) ASC")]
    assert rows == [{"t": "kitten"}, {"t": "kiten"}, {"t": "sitting"}, {"t": "kittens"}]
    # An item of that alias serves as the node's key and stays.
    own = keys(db, f"SELECT b._key AS __pp_key__ {PATTERN} ORDER BY BM25(b.body, 'hello') DESC LIMIT 2",
               "__pp_key__")
    assert own == ["hand", "d2"]
    # DISTINCT keeps the first row of each kind (d1, d2), then orders them
    # by their own node's score.
    assert keys(db, f"SELECT DISTINCT b.kind AS k {PATTERN} ORDER BY BM25(b.body, 'hello') DESC") == ["b", "a"]


def test_union_members_order_on_their_own(db):
    sql = (f"SELECT b._key AS k {PATTERN} ORDER BY BM25(b.body, 'hello') DESC LIMIT 2 "
           f"UNION SELECT b._key AS k {PATTERN} ORDER BY ST_DISTANCE(b.geometry, POINT(179 80)) ASC LIMIT 2")
    assert keys(db, sql) == ["hand", "d2", "d6", "d3"]


def test_a_node_of_another_collection_is_not_the_labels_node():
    # The label names the collection a row's node is looked up in: a walk
    # ending at other/o tests as no node, grouped or not.
    with quendal.DB() as d:
        d.put("hub/h", json.dumps({"_collection": "hub"}))
        for slug in ("docs/a", "other/o"):
            d.put(slug, json.dumps({"_collection": slug.split("/")[0], "body": "hello", "kind": "k"}))
            d.link("hub/h", slug, "HAS")
        d.execute("CREATE INDEX ON docs USING bm25 (body)")
        assert len(d.bm25_search("body", "hello", 5)) == 2
        where = "WHERE BM25(b.body, 'hello') > 0"
        assert keys(d, f"SELECT b._key AS k {PATTERN} {where}") == ["a"]
        assert keys(d, f"SELECT COUNT(*) AS k {PATTERN} {where}") == [1]
        assert keys(d, f"SELECT COUNT(*) AS k {PATTERN} {where} GROUP BY b.kind") == [1]
