"""Vector orderings under a LIMIT: `ORDER BY emb <-> $1 LIMIT k` and
`ORDER BY VECTOR_L2(emb, $1) LIMIT k` (and their siblings) keep only the
first k of the full order, so they must give exactly the first k rows of
the same query without the LIMIT: equal distances in the order of the
working list, nodes without a vector where the full order puts them, and
vectors of another length measured over the common prefix. The memory of
an indexed field: the searches read the stored rows, so the store holds
each vector once, searched or not.
"""
import json

import numpy as np
import pytest

probe = pytest.importorskip("_quendal_probe")

ORDERS = [
    "ORDER BY emb <-> $1",
    "ORDER BY emb <=> $1",
    "ORDER BY emb <#> $1",
    "ORDER BY emb <+> $1",
    "ORDER BY VECTOR_L2(emb, $1) ASC",
    "ORDER BY VECTOR_COSINE(emb, $1) DESC",
    "ORDER BY VECTOR_DOT(emb, $1) DESC",
    "ORDER BY VECTOR_L1(emb, $1) ASC",
    "ORDER BY VECTOR_L2(emb, $1) DESC",
    "ORDER BY VECTOR_L1(emb, $1)",
    "ORDER BY VECTOR_COSINE(emb, $1) ASC",
    "ORDER BY VECTOR_DOT(emb, $1) ASC",
]


@pytest.fixture(scope="module")
def mixed():
    """400 nodes: random 16-d vectors, some repeated (equal distances),
    some nodes without a vector, a few of another length, a zero vector."""
    rng = np.random.default_rng(4)
    db = probe.new_db()
    base = rng.standard_normal((40, 16)).astype(np.float32)
    for i in range(400):
        key = f"docs/{i:03d}"
        db.put(key, json.dumps({"_collection": "docs", "n": i}))
        if i % 37 == 5:
            continue  # no vector
        if i % 53 == 7:
            db.put_vector(key, "emb", rng.standard_normal(9).astype(np.float32).tolist())
        elif i == 11:
            db.put_vector(key, "emb", [0.0] * 16)
        else:
            db.put_vector(key, "emb", base[i % 40].tolist() if i % 3 == 0 else
                          rng.standard_normal(16).astype(np.float32).tolist())
    yield db, rng.standard_normal((6, 16)).astype(np.float32)
    db.close()


def keys(db, sql, params):
    return [h.slug for h in db.query(sql, params)]


@pytest.mark.parametrize("order", ORDERS)
def test_a_limited_vector_order_is_the_head_of_the_full_order(mixed, order):
    db, queries = mixed
    for q in queries:
        full = keys(db, f"SELECT _key FROM docs {order}", [q.tolist()])
        assert len(full) == 400
        for k in (1, 10, 57, 399, 400, 1000):
            assert keys(db, f"SELECT _key FROM docs {order} LIMIT {k}", [q.tolist()]) == full[:k]
        assert keys(db, f"SELECT _key FROM docs {order} LIMIT 10 OFFSET 5", [q.tolist()]) == full[5:15]
        # A shorter query compares over its own length.
        short = q[:5].tolist()
        full = keys(db, f"SELECT _key FROM docs {order}", [short])
        assert keys(db, f"SELECT _key FROM docs {order} LIMIT 25", [short]) == full[:25]


def test_a_limited_order_after_a_filter(mixed):
    db, queries = mixed
    q = queries[0].tolist()
    for order in ("ORDER BY emb <-> $1", "ORDER BY VECTOR_L2(emb, $1) ASC"):
        full = keys(db, f"SELECT _key FROM docs WHERE n >= 200 {order}", [q])
        assert len(full) == 200
        assert keys(db, f"SELECT _key FROM docs WHERE n >= 200 {order} LIMIT 12", [q]) == full[:12]


def test_rows_without_a_vector_sit_between_every_finite_value_and_an_overflow():
    """A row without a vector scores beyond every finite float (the largest
    double as a distance, the lowest as a similarity), so a stored vector
    whose distance or dot product overflows to infinity still sorts past
    it; the limited orders keep that place."""
    db = probe.new_db()
    rows = [[float(i % 5), 1.0, -float(i % 3), 0.5] for i in range(24)]
    for i, v in enumerate(rows):
        db.put(f"docs/{i:02d}", json.dumps({"_collection": "docs", "n": i}))
        if i % 7 == 3:
            continue  # no vector
        db.put_vector(f"docs/{i:02d}", "emb", [3e38] * 4 if i == 12 else v)
    q = [1.0, 2.0, 3.0, 4.0]
    missing = ["docs/03", "docs/10", "docs/17"]
    # order: (its first rows, its last rows)
    ends = {
        "ORDER BY VECTOR_L2(emb, $1)": ([], missing + ["docs/12"]),
        "ORDER BY VECTOR_L1(emb, $1) ASC": ([], missing + ["docs/12"]),
        "ORDER BY VECTOR_L2(emb, $1) DESC": (["docs/12"] + missing, []),
        "ORDER BY VECTOR_DOT(emb, $1)": (["docs/12"], missing),
        "ORDER BY VECTOR_DOT(emb, $1) ASC": (missing, ["docs/12"]),
    }
    for order in ORDERS + list(ends):
        full = keys(db, f"SELECT _key FROM docs {order}", [q])
        assert sorted(full) == sorted(f"docs/{i:02d}" for i in range(24))
        for k in range(1, 24):
            assert keys(db, f"SELECT _key FROM docs {order} LIMIT {k}", [q]) == full[:k], (order, k)
        head, tail = ends.get(order, ([], []))
        assert full[:len(head)] == head, order
        assert full[len(full) - len(tail):] == tail, order
    db.close()


def test_the_indexed_store_holds_each_vector_once():
    n, dim = 3000, 128
    rng = np.random.default_rng(8)
    data = rng.standard_normal((n, dim)).astype(np.float32)
    db = probe.new_db()
    db.put_many([(f"v/{i}", '{"_collection":"v"}') for i in range(n)])
    for i, v in enumerate(data.tolist()):
        db.put_vector(f"v/{i}", "emb", v)
    before = db.memory_report()["vector_store (id index + mmap)"]
    probe.build_hnsw_index(db, "emb", 16, 100)
    stmt = db.prepare("SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10)")
    for q in data[:200].tolist():  # enough searches to make the search image
        assert len(db.query_prepared(stmt, [q])) == 10
    assert db.query("SELECT _key FROM v ORDER BY emb <-> $1 LIMIT 1", [data[3].tolist()])[0].slug == "v/3"
    report = db.memory_report()
    assert report["vector_store (id index + mmap)"] == before
    assert before <= 1.15 * n * dim * 4
    db.close()


@pytest.fixture(scope="module")
def large():
    """6,000 x 96: large enough that the exact scans split the rows over
    threads; every vector drawn from 30 bases, so most distances tie."""
    rng = np.random.default_rng(9)
    base = rng.standard_normal((30, 96)).astype(np.float32)
    db = probe.new_db()
    db.put_many([(f"big/{i:04d}", json.dumps({"_collection": "big", "n": i})) for i in range(6000)])
    for i in range(6000):
        v = base[i % 30] if i % 2 else rng.standard_normal(96).astype(np.float32)
        db.put_vector(f"big/{i:04d}", "emb", v.tolist())
    yield db, rng.standard_normal((3, 96)).astype(np.float32)
    db.close()


@pytest.mark.parametrize("order", ORDERS)
def test_a_split_scan_keeps_the_head_of_the_full_order(large, order):
    db, queries = large
    for q in queries:
        full = keys(db, f"SELECT _key FROM big {order}", [q.tolist()])
        for k in (1, 10, 100):
            assert keys(db, f"SELECT _key FROM big {order} LIMIT {k}", [q.tolist()]) == full[:k]


def test_vector_near_without_an_index_is_the_cosine_order(large):
    db, queries = large
    for q in queries:
        full = keys(db, "SELECT _key FROM big ORDER BY emb <=> $1", [q.tolist()])
        for k in (1, 10, 100):
            near = keys(db, f"SELECT _key FROM big WHERE VECTOR_NEAR(emb, $1, {k})", [q.tolist()])
            assert near == full[:k]
