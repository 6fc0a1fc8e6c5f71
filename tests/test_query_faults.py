"""Query paths that once went wrong: LIMIT 0 after a sort, index orders
that must equal the scan's, the `_key` lookup's membership and slug
checks, and integers past the signed 64-bit range."""

import json

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")


def rows(db, sql, params=None):
    return [(h.slug, h.payload) for h in db.query(sql, params)]


# ---------------------------------------------------------------- LIMIT 0


def filled(n):
    d = probe.new_db()
    d.put_many([(f"c/{i}", json.dumps({"_collection": "c", "age": i % 7, "name": f"n{i}"})) for i in range(n)])
    return d


ZERO_LIMIT = [
    ("SELECT * FROM c ORDER BY 0 LIMIT 0", None),
    ("SELECT * FROM c ORDER BY age DESC, name LIMIT 0", None),
    ("SELECT * FROM c ORDER BY age * 2 LIMIT 0", None),
    ("SELECT * FROM c ORDER BY age LIMIT $1", [0]),
    ("SELECT * FROM c ORDER BY age * 2 LIMIT $1", [0]),
    ("SELECT name FROM c ORDER BY name LIMIT 0 OFFSET 0", None),
]


@pytest.mark.parametrize("n", [2, 63, 64, 200])
@pytest.mark.parametrize("sql, params", ZERO_LIMIT)
def test_limit_zero_after_sort_is_empty(n, sql, params):
    with filled(n) as db:
        assert db.query(sql, params) == []
        assert db.query_prepared(db.prepare(sql), params) == []
        if params is None:
            last = json.loads(db.explain(sql, analyze=True)[-1].payload)
            assert last["rows"] == 0


def test_limit_zero_after_sort_over_an_index():
    with filled(100) as db:
        probe.build_btree_index(db, "c", "age")
        assert db.query("SELECT * FROM c ORDER BY age LIMIT 0") == []
        assert db.query("SELECT * FROM c ORDER BY age DESC, name LIMIT 0") == []


# ---------------------------------------------------------------- index order

# Each document of `c`: its slug and its members. `p` mixes null,
# missing, numbers (1 and 1.0 equal), texts with a shared prefix and a
# boolean; `g` is the grouping field.
ORDER_DOCS = [
    ("c/1", {"p": None, "g": "ab c"}),
    ("c/2", {"g": "ab"}),
    ("c/3", {"p": None, "g": "b"}),
    ("c/4", {"p": 1, "g": "ab"}),
    ("c/5", {"p": 1.0, "g": "ab c"}),
    ("c/6", {"p": "ab c"}),
    ("c/7", {"p": "ab", "g": None}),
    ("c/8", {"p": "b", "g": "b"}),
    ("c/9", {"g": "ab"}),
    ("c/10", {"p": 0.5}),
]

ORDER_QUERIES = [
    "SELECT p FROM c ORDER BY p",
    "SELECT p FROM c ORDER BY p DESC",
    "SELECT p FROM c ORDER BY p LIMIT 3",
    "SELECT p FROM c ORDER BY p DESC LIMIT 3",
    "SELECT p FROM c ORDER BY p LIMIT 2 OFFSET 1",
    "SELECT p FROM c ORDER BY p DESC LIMIT 4 OFFSET 2",
    "SELECT _key, p, g FROM c ORDER BY p",
    "SELECT _key, p, g FROM c ORDER BY p DESC LIMIT 5",
    "SELECT p FROM c WHERE p IS NULL ORDER BY p",
    "SELECT p FROM c WHERE p = 1 ORDER BY p DESC",
    "SELECT g, COUNT(*) AS n FROM c GROUP BY g ORDER BY g",
    "SELECT g, COUNT(*) AS n FROM c GROUP BY g ORDER BY g DESC",
    "SELECT g, COUNT(*) AS n FROM c GROUP BY g ORDER BY g LIMIT 2 OFFSET 1",
    "SELECT p, COUNT(*) AS n FROM c GROUP BY p ORDER BY p",
    "SELECT p, COUNT(*) AS n FROM c GROUP BY p ORDER BY p DESC",
]


def order_db(docs, index=None):
    d = probe.new_db()
    d.put_many([(slug, json.dumps(dict(doc, _collection="c"))) for slug, doc in docs])
    if index:
        probe.build_btree_index(d, "c", index)
    return d


def ordered_rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("sql", ORDER_QUERIES)
def test_an_index_does_not_change_the_order(sql):
    field = "g" if "GROUP BY g" in sql else "p"
    with order_db(ORDER_DOCS) as scan, order_db(ORDER_DOCS, field) as indexed:
        assert ordered_rows(indexed, sql) == ordered_rows(scan, sql)


def test_missing_sorts_before_null_with_an_index():
    docs = [("c/1", {"p": None}), ("c/2", {}), ("c/3", {"p": None})]
    with order_db(docs, "p") as db:
        assert [s for s, _ in ordered_rows(db, "SELECT p FROM c ORDER BY p")] == ["c/2", "c/1", "c/3"]
        assert [s for s, _ in ordered_rows(db, "SELECT p FROM c ORDER BY p DESC")] == ["c/1", "c/3", "c/2"]


def test_group_text_order_with_an_index():
    docs = [("c/1", {"g": "ab c"}), ("c/2", {"g": "ab"})]
    sql = "SELECT g, COUNT(*) AS n FROM c GROUP BY g ORDER BY g"
    with order_db(docs, "g") as db:
        assert [json.loads(p)["g"] for _, p in ordered_rows(db, sql)] == ["ab", "ab c"]
        assert [json.loads(p)["g"] for _, p in ordered_rows(db, sql + " DESC")] == ["ab c", "ab"]


# ---------------------------------------------------------------- _key lookup


@pytest.fixture
def odd_keys():
    with quendal.DB() as d:
        d.put("c/k1", '{"_collection":"d","a":1}')
        d.put("nosl", '{"_collection":"c","_key":"nosl","a":2}')
        d.put("c/k2", '{"_collection":"c","a":3}')
        yield d


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a FROM c WHERE _key = 'k1'", []),
        ("SELECT a FROM c WHERE _key = 'nosl'", ["nosl"]),
        ("SELECT a FROM d WHERE _key = 'k1'", ["c/k1"]),
        ("SELECT a FROM c WHERE _key = 'k2'", ["c/k2"]),
        ("SELECT a FROM c WHERE _key = 'none'", []),
    ],
)
def test_key_lookup_is_exact(odd_keys, sql, expected):
    assert [s for s, _ in rows(odd_keys, sql)] == expected


def test_key_lookup_follows_removals():
    with quendal.DB() as d:
        d.put("users/u1", '{"_collection":"users","a":1}')
        d.put("users/u2", '{"_collection":"users","_key":"other","a":2}')
        assert [s for s, _ in rows(d, "SELECT a FROM users WHERE _key = 'other'")] == ["users/u2"]
        d.remove("users/u2")
        d.put("users/u2", '{"_collection":"users","a":2}')
        assert [s for s, _ in rows(d, "SELECT a FROM users WHERE _key = 'u2'")] == ["users/u2"]
        assert [s for s, _ in rows(d, "SELECT a FROM users WHERE _key = 'other'")] == []


def test_key_lookup_keeps_its_plan_on_plain_collections():
    with quendal.DB() as d:
        d.put_many([(f"users/u{i}", json.dumps({"_collection": "users", "a": i})) for i in range(3)])
        plan = [json.loads(h.payload) for h in d.explain("SELECT a FROM users WHERE _key = 'u1'")]
        assert plan[0]["step"] == "Scan" and plan[0]["detail"].startswith("lookup slug hash ")
        assert [s for s, _ in rows(d, "SELECT a FROM users WHERE _key = 'u1'")] == ["users/u1"]


# ---------------------------------------------------------------- big numbers


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"_collection":"c","a":9999999999999999999}', '{"a":9999999999999999999}'),
        ('{"_collection":"c","a":-9999999999999999999}', '{"a":-1e+19}'),
        ('{"_collection":"c","a":1234567890123456789}', '{"a":1234567890123456789}'),
        ('{"_collection":"c","a":123456789012345678}', '{"a":123456789012345678}'),
        ('{"_collection":"c","a":9223372036854775807}', '{"a":9223372036854775807}'),
        ('{"_collection":"c","a":-9223372036854775808}', '{"a":-9223372036854775808}'),
        ('{"_collection":"c","a":9E-9999999999999999}', '{"a":0.0}'),
    ],
)
def test_member_reader_past_the_integer_range(text, expected):
    with quendal.DB() as d:
        d.put("c/1", text)
        assert rows(d, "SELECT a FROM c") == [("c/1", expected)]
