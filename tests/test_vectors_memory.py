"""Vectors stored per key and field, the memory report and memory
trimming, and EXPLAIN over a real database: collection sizes and the index
flags an in-memory field index turns on."""
import json
import math

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")


# ---------------------------------------------------------------- vectors


class Floaty:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("data, expected", [
    ([1, 2.5], [1.0, 2.5]),
    ((0.1,), [0.10000000149011612]),
    ([], []),
    # Past the largest float, the nearest is that float until half a step
    # above it.
    ([float.fromhex("0x1.fffffefffffffp+127")], [float.fromhex("0x1.fffffep+127")]),
    ([Floaty(), True], [0.5, 1.0]),
    (range(3), [0.0, 1.0, 2.0]),
])
def test_vectors_read_back_as_32_bit_floats(db, data, expected):
    db.put_vector("k", "f", data)
    got = db.get_vector("k", "f")
    assert got == expected
    assert all(type(x) is float for x in got)


@pytest.mark.parametrize("data", [
    [1.0, math.nan],
    [math.inf],
    [2.0, -1e39],  # beyond the 32-bit range: an infinity once narrowed
    [float.fromhex("0x1.ffffffp+127")],  # the tie that rounds to infinity
])
@pytest.mark.parametrize("on_disk", [False, True])
def test_non_finite_vectors_are_refused_before_anything_changes(tmp_path, data, on_disk):
    d = quendal.DB(str(tmp_path)) if on_disk else quendal.DB()
    d.put_vector("k", "v", [3.0])
    log = (tmp_path / "wal.log").read_bytes() if on_disk else None
    with pytest.raises(IOError) as raised:
        d.put_vector("k", "v", data)
    assert str(raised.value) == "invalid value: non-finite number in vector 'v'"
    assert d.get_vector("k", "v") == [3.0]
    if on_disk:
        assert (tmp_path / "wal.log").read_bytes() == log
    d.close()


def test_negative_zero_is_kept(db):
    db.put_vector("k", "f", [-0.0])
    (zero,) = db.get_vector("k", "f")
    assert zero == 0 and math.copysign(1, zero) == -1


def test_vectors_live_per_key_and_field(db):
    db.put_vector("a", "f", [1, 2, 3])
    db.put_vector("b", "f", [1, 2, 3, 4, 5])
    db.put_vector("a", "g", [9])
    db.put_vector("b", "f", [7])  # replaces, whatever the length
    assert db.get_vector("a", "f") == [1, 2, 3]
    assert db.get_vector("b", "f") == [7]
    assert db.get_vector("a", "g") == [9]
    assert db.get_vector("b", "g") is None  # a used field without this key
    assert db.get_vector("a", "never") is None
    # No node is needed, and none is made.
    assert db.node_count() == 0


def test_removing_a_node_drops_its_vectors_in_every_field(db):
    db.put("k", "{}")
    db.put_vector("k", "f", [1])
    db.put_vector("k", "g", [2])
    db.put_vector("other", "f", [3])
    db.remove("k")
    assert db.get_vector("k", "f") is None
    assert db.get_vector("k", "g") is None
    assert db.get_vector("other", "f") == [3]


@pytest.mark.parametrize("data", ["ab", {"a": 1}, None, [1, "x"], 5])
def test_put_vector_refuses_what_is_no_sequence_of_numbers(db, data):
    with pytest.raises(TypeError) as e:
        db.put_vector("k", "f", data)
    assert str(e.value).startswith("argument 'data': ")
    assert db.get_vector("k", "f") is None


def test_put_vector_converts_its_data_under_the_write_borrow(db):
    class Reentrant:
        def __float__(self):
            db.get("k")
            return 1.0

    with pytest.raises(RuntimeError) as e:
        db.put_vector("k", "f", [Reentrant()])
    assert e.value.args == ("Already mutably borrowed",)
    assert db.get_vector("k", "f") is None


# ---------------------------------------------------------------- memory

REPORT_KEYS = {
    "nodes.map (NodeData inline)", "nodes.strings (slug+collection heap)", "collections",
    "vector_store (id index + mmap)", "hnsw_graph (fat)", "int8_codes (fat)",
    "compact_index (disk-first CSR)", "bm25_index (in-RAM postings)", "edge_adjacency",
    "_sizeof NodeData",
}


def test_memory_report_of_a_new_db(db):
    report = db.memory_report()
    assert set(report) == REPORT_KEYS
    assert all(type(v) is int for v in report.values())
    for key in ["int8_codes (fat)", "compact_index (disk-first CSR)", "hnsw_graph (fat)",
                "bm25_index (in-RAM postings)", "vector_store (id index + mmap)",
                "nodes.map (NodeData inline)"]:
        assert report[key] == 0, key
    assert report["_sizeof NodeData"] > 0


def test_the_node_map_holds_a_record_per_node(db):
    for i in range(1000):
        db.put(f"k{i}", "{}")
    report = db.memory_report()
    assert report["nodes.map (NodeData inline)"] >= 1000 * report["_sizeof NodeData"]


def test_memory_report_follows_the_node_map_and_the_vectors(db):
    node_map = "nodes.map (NodeData inline)"
    seen = []
    for i in range(300):
        db.put(f"k{i}", "{}")
        seen.append(db.memory_report()[node_map])
    assert seen[0] > 0
    assert seen == sorted(seen)
    db.put_vector("k0", "f", [1.0])
    assert db.memory_report()["vector_store (id index + mmap)"] > 0
    for i in range(250):
        db.remove(f"k{i}")
    before = db.memory_report()[node_map]
    assert db.trim_memory() is None
    assert db.memory_report()[node_map] < before


def snapshot(db, keys, fields):
    """Every answer trim_memory must leave alone."""
    return {
        "get": {k: db.get(k) for k in keys},
        "slugs": sorted(db.all_slugs()),
        "collections": sorted(db.collection_names()),
        "count": db.node_count(),
        "edges": {k: sorted((h.from_slug, h.to_slug, h.edge_type, h.meta_json)
                            for h in db.edges_from(k) + db.edges_to(k)) for k in keys},
        "vectors": {(k, f): db.get_vector(k, f) for k in keys for f in fields},
    }


def test_trim_memory_changes_no_answer(db):
    keys = [f"users/u{i}" for i in range(200)]
    for i, k in enumerate(keys):
        db.put(k, json.dumps({"_collection": "users" if i % 3 else "teams", "n": i}))
    for i, k in enumerate(keys[::2]):
        db.put(k, json.dumps({"_collection": "teams", "n": -i}))  # re-puts and moves
        db.link(k, keys[(i * 7) % 200], "knows")
        db.link_meta(k, keys[(i * 5) % 200], "rated", json.dumps({"stars": i % 5}))
        db.put_vector(k, "emb", [i, -i])
    for k in keys[::5]:
        db.remove(k)
    before = snapshot(db, keys, ["emb"])
    db.trim_memory()
    assert snapshot(db, keys, ["emb"]) == before
    # Writes after a trim still land in the right places.
    db.put("users/new", '{"_collection":"users"}')
    assert "users/new" in db.all_slugs()


def test_trim_memory_on_an_empty_db(db):
    before = db.memory_report()
    db.trim_memory()
    assert db.memory_report() == before
    assert db.node_count() == 0 and db.all_slugs() == [] and db.collection_names() == []


@pytest.mark.parametrize("name", ["trim_memory", "memory_report"])
def test_closed_db_refuses_the_memory_methods(name):
    db = quendal.DB()
    db.close()
    with pytest.raises(OSError) as e:
        getattr(db, name)()
    assert e.value.args == ("DB is closed",)


# The documented registration order of DB's methods; whichever of them the
# module has must come in this order.
METHOD_ORDER = [
    "open_s3", "open_paged", "open_read_only", "put", "get", "remove", "contains", "put_many",
    "begin_bulk", "end_bulk", "put_vector", "get_vector", "link", "link_meta", "unlink",
    "link_many", "unlink_where", "update_edge", "edges_from", "edges_to", "edges_between",
    "query", "prepare", "query_prepared", "explain", "execute", "show", "collection_names",
    "edge_schema", "edge_types_from_collection", "schema_ddl", "node_count", "edge_count",
    "all_slugs", "bm25_search", "compact", "trim_memory", "memory_report", "set_hnsw_ef_search",
    "close", "__enter__", "__exit__",
]


def test_methods_are_registered_in_the_documented_order():
    registered = [name for name in vars(quendal.DB) if name in METHOD_ORDER]
    assert registered == [name for name in METHOD_ORDER if name in registered]
    assert {"put_vector", "get_vector", "trim_memory", "memory_report"} <= set(registered)


# ---------------------------------------------------------------- EXPLAIN


def explain(db, sql):
    return [h.payload for h in db.explain(sql)]


def test_explain_counts_the_collection_and_sees_an_index():
    db = probe.new_db()
    for i in range(3):
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "age": i}))
    db.put("teams/t", '{"_collection":"teams"}')
    sql = "SELECT * FROM users WHERE age = 3"
    assert explain(db, sql) == [
        '{"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"}',
        '{"detail":"age = 3.0 (index: false)","seq":1,"step":"Index Scan"}',
    ]
    probe.build_btree_index(db, "users", "age")
    assert explain(db, sql) == [
        '{"detail":"collection (3 rows)","seq":0,"step":"Seq Scan"}',
        '{"detail":"age = 3.0 (index: true)","index":"btree","seq":1,"step":"Index Scan"}',
    ]
    # The index belongs to (users, age): another field or collection has none.
    assert "index" not in json.loads(explain(db, "SELECT * FROM users WHERE name = 'x'")[1])
    assert "index" not in json.loads(explain(db, "SELECT * FROM teams WHERE age = 3")[1])
    db.remove("users/u0")
    assert json.loads(explain(db, sql)[0])["detail"] == "collection (2 rows)"
    assert json.loads(explain(db, "SELECT * FROM nowhere")[0])["detail"] == "collection (0 rows)"
    db.close()
