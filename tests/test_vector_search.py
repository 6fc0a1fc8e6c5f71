"""Vector search through quendal: the four vector orders, the VECTOR_
score items, VECTOR_NEAR against brute force before and after an HNSW
build, recall on larger random sets, the breadth override, graphs that
follow put_vector and remove, and the memory line of the graphs.

No statement builds an HNSW index yet, so the tests build one with the
test probe's build_hnsw_index (the build CREATE INDEX ... USING hnsw runs).
"""
import json
import math

import numpy as np
import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")

POINTS = {"a": [1, 0.2], "b": [3, 3], "c": [0.1, -0.5], "d": [-2, 0.5], "e": [1.2, 1.1]}


def make_db(vectors, collection="docs", field="emb"):
    db = probe.new_db()
    for key, vec in vectors.items():
        db.put(f"{collection}/{key}", json.dumps({"_collection": collection, "name": key}))
        if vec is not None:
            db.put_vector(f"{collection}/{key}", field, vec)
    return db


@pytest.fixture
def points():
    db = make_db(dict(POINTS, f=None))
    yield db
    db.close()


def slugs(db, sql, params=None):
    return [h.slug.split("/", 1)[1] for h in db.query(sql, params)]


# ---------------------------------------------------------------- orders and scores


@pytest.mark.parametrize("op, expected", [
    ("<=>", "aebcd"),
    ("<->", "acedb"),
    ("<#>", "beacd"),
    ("<+>", "aecdb"),
])
def test_vector_orders(points, op, expected):
    # f has no vector and comes last.
    assert slugs(points, f"SELECT name FROM docs ORDER BY emb {op} [1, 0]") == list(expected) + ["f"]


def reference(metric, stored, query):
    a = np.asarray(query, dtype=np.float32)
    b = np.asarray(stored, dtype=np.float32)
    if metric == "VECTOR_COSINE":
        na, nb = np.linalg.norm(a), np.linalg.norm(b)
        return 0.0 if na == 0 or nb == 0 else float(np.clip(a @ b / (na * nb), -1, 1))
    if metric == "VECTOR_L2":
        return float(((a - b) ** 2).sum())
    if metric == "VECTOR_DOT":
        return float(a @ b)
    return float(np.abs(a - b).sum())


@pytest.mark.parametrize("metric", ["VECTOR_COSINE", "VECTOR_L2", "VECTOR_DOT", "VECTOR_L1"])
def test_vector_score_items(metric):
    db = make_db(dict(POINTS, z=[0, 0]))
    got = {h.slug[5:]: json.loads(h.payload)["s"] for h in db.query(f"SELECT {metric}(emb, [1, 0]) AS s FROM docs")}
    for key, vec in dict(POINTS, z=[0, 0]).items():
        assert got[key] == pytest.approx(reference(metric, vec, [1, 0]), abs=1e-5), key


def test_each_query_vector_has_its_own_values(points):
    rows = {h.slug[5:]: json.loads(h.payload) for h in points.query(
        "SELECT VECTOR_COSINE(emb, [1, 0]) AS a, VECTOR_COSINE(emb, [0, 1]) AS b FROM docs")}
    for key, vec in POINTS.items():
        assert rows[key]["a"] == pytest.approx(reference("VECTOR_COSINE", vec, [1, 0]), abs=1e-5)
        assert rows[key]["b"] == pytest.approx(reference("VECTOR_COSINE", vec, [0, 1]), abs=1e-5)
    # A node without a vector reads the lowest similarity.
    assert (rows["f"]["a"], rows["f"]["b"]) == (-1.7976931348623157e308, -1.7976931348623157e308)


def test_vector_scores_order_rows(points):
    assert slugs(points, "SELECT name FROM docs ORDER BY VECTOR_DOT(emb, [1, 0]) DESC LIMIT 3") == ["b", "e", "a"]


def test_an_infinite_query_component_orders_every_row(points):
    assert sorted(slugs(points, "SELECT name FROM docs ORDER BY emb <-> [" + "1" + "0" * 39 + ", 0]")) == list("abcdef")


def test_vector_near_under_not_or_or_is_refused(points):
    for sql in ["SELECT * FROM docs WHERE NOT VECTOR_NEAR(emb, [1, 0], 2)",
                "SELECT * FROM docs WHERE name = 'a' OR VECTOR_NEAR(emb, [1, 0], 2)"]:
        with pytest.raises(OSError, match="`VectorNear` cannot be used inside NOT, OR or HAVING"):
            points.query(sql)


# ---------------------------------------------------------------- k nearest


def random_db(n, dim, seed, field="emb"):
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((n, dim)).astype(np.float32)
    db = make_db({f"n{i}": data[i].tolist() for i in range(n)}, field=field)
    return db, data


def cosine_top(data, q, k):
    q = np.asarray(q, dtype=np.float32)
    sims = data @ q / (np.linalg.norm(data, axis=1) * np.linalg.norm(q))
    return [f"n{i}" for i in np.argsort(-sims, kind="stable")[:k]]


def near(db, q, k, field="emb"):
    return slugs(db, f"SELECT _key FROM docs WHERE VECTOR_NEAR({field}, $1, {k})", [list(map(float, q))])


def test_vector_near_equals_brute_force_before_and_after_the_index():
    db, data = random_db(40, 8, 1)
    queries = np.random.default_rng(2).standard_normal((10, 8)).astype(np.float32)
    for built in (False, True):
        if built:
            probe.build_hnsw_index(db, "emb")
            assert probe.hnsw_node_count(db, "emb") == 40
        for q in queries:
            assert near(db, q, 5) == cosine_top(data, q, 5)
        assert near(db, queries[0], 0) == []
    db.close()


def recall(db, data, queries, k=10):
    hits = sum(len(set(near(db, q, k)) & set(cosine_top(data, q, k))) for q in queries)
    return hits / (k * len(queries))


def test_recall_with_a_breadth_override():
    db, data = random_db(2000, 16, 3)
    probe.build_hnsw_index(db, "emb")
    queries = np.random.default_rng(4).standard_normal((30, 16)).astype(np.float32)
    db.set_hnsw_ef_search(200)
    assert recall(db, data, queries) >= 0.95
    db.set_hnsw_ef_search(1)  # never below k: still 10 answers
    assert len(near(db, queries[0], 10)) == 10
    db.set_hnsw_ef_search()
    assert recall(db, data, queries) >= 0.9
    with pytest.raises(OverflowError, match="can't convert negative int to unsigned"):
        db.set_hnsw_ef_search(-5)
    db.close()


def test_parallel_build_recall():
    db, data = random_db(5000, 16, 5)
    probe.build_hnsw_index(db, "emb")
    db.set_hnsw_ef_search(200)
    assert recall(db, data, np.random.default_rng(6).standard_normal((30, 16)).astype(np.float32)) >= 0.9
    mem = db.memory_report()
    assert mem["hnsw_graph (fat)"] > 0
    assert mem["int8_codes (fat)"] == 0 and mem["compact_index (disk-first CSR)"] == 0
    db.close()


# ---------------------------------------------------------------- graphs that follow writes


def test_vectors_put_after_the_build_are_found():
    db, data = random_db(200, 8, 7)
    probe.build_hnsw_index(db, "emb")
    # Another collection's node under the same field: the graph is per field.
    db.put("other/x", '{"_collection":"other"}')
    db.put_vector("other/x", "emb", [1] * 8)
    assert probe.hnsw_node_count(db, "emb") == 201
    assert slugs(db, "SELECT _key FROM other WHERE VECTOR_NEAR(emb, $1, 1)", [[1.0] * 8]) == ["x"]
    db.close()


def test_no_graph_without_an_index(points):
    points.put_vector("docs/a", "other", [1, 2])
    assert probe.hnsw_node_count(points, "emb") is None
    assert probe.hnsw_node_count(points, "other") is None


def test_re_putting_indexed_vectors_keeps_the_graph_whole():
    db, data = random_db(50, 8, 8)
    probe.build_hnsw_index(db, "emb")
    q = [0.5] * 8
    for i in range(50):
        db.put_vector(f"docs/n{i}", "emb", data[i].tolist())
        assert len(near(db, q, 10)) == 10
    assert near(db, q, 10) == cosine_top(data, q, 10)
    db.close()


def test_removed_nodes_leave_the_answers():
    db, data = random_db(300, 8, 9)
    probe.build_hnsw_index(db, "emb")
    for i in range(0, 300, 2):
        db.remove(f"docs/n{i}")
    live = {f"n{i}" for i in range(1, 300, 2)}
    for q in np.random.default_rng(10).standard_normal((20, 8)):
        got = near(db, q, 10)
        assert len(got) == 10 and set(got) <= live
    db.close()


def test_rows_given_back_by_a_build_fill_again():
    # 6,000 rows of 128 floats span several huge pages; removals leave
    # pages past the rows in use, which the build gives back, and the
    # vectors put afterwards grow into them again.
    db, data = random_db(6000, 128, 11)
    for i in range(3000, 6000):
        db.remove(f"docs/n{i}")
    probe.build_hnsw_index(db, "emb")
    fresh = np.random.default_rng(12).standard_normal((3000, 128)).astype(np.float32)
    for i, v in enumerate(fresh):
        db.put(f"docs/m{i}", '{"_collection":"docs"}')
        db.put_vector(f"docs/m{i}", "emb", v.tolist())
    for build in (False, True):
        if build:
            probe.build_hnsw_index(db, "emb")
        assert all(db.get_vector(f"docs/n{i}", "emb") == data[i].tolist() for i in range(3000))
        assert all(db.get_vector(f"docs/m{i}", "emb") == fresh[i].tolist() for i in range(3000))
        for i in range(0, 3000, 97):
            assert near(db, fresh[i], 1) == [f"m{i}"]
    db.close()


def test_ragged_vectors_build_and_answer():
    db = make_db({f"n{i}": [1.0, i / 10, 2.0][: 3 if i % 2 else 2] for i in range(60)})
    probe.build_hnsw_index(db, "emb")
    assert len(near(db, [1, 0.5, 2], 5)) == 5
    db.close()


def test_build_refusals():
    db = make_db(POINTS)
    with pytest.raises(OSError, match="^no vectors stored for field 'x'$"):
        probe.build_hnsw_index(db, "x")
    assert probe.hnsw_node_count(db, "x") is None
    db.close()


@pytest.mark.parametrize("metric, op", [("Dot", "<#>"), ("L2", "<->"), ("L1", "<+>"), ("Cosine", "<=>")])
def test_index_metric_ranks_like_its_operator(metric, op):
    db = make_db(POINTS)
    probe.build_hnsw_index(db, "emb", metric=metric)
    order = slugs(db, f"SELECT name FROM docs ORDER BY emb {op} [1, 0]")
    assert slugs(db, "SELECT name FROM docs WHERE VECTOR_NEAR(emb, [1, 0], 3)") == order[:3]
    db.close()
