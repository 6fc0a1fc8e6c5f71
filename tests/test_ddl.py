"""Index declarations (CREATE INDEX, REINDEX, DROP INDEX), DROP TABLE,
ALTER TABLE and materialized views through DB.execute. The central check:
an indexed database answers every query exactly as an unindexed one."""

import json

import pytest

import quendal

KINDS = ["btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"]


def raises(fn, *args):
    with pytest.raises(OSError) as e:
        fn(*args)
    return str(e.value)


def doc(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


def unstamped_rows(db, sql):
    """The rows without the put times, for comparing two databases whose
    puts may land on different milliseconds."""
    out = []
    for slug, payload in rows(db, sql):
        doc = json.loads(payload)
        for stamp in ("_created_unix", "_updated_unix"):
            doc.pop(stamp, None)
        out.append((slug, doc))
    return out


# ---------------------------------------------------------------- CREATE INDEX


@pytest.mark.parametrize("kind", KINDS)
def test_create_index_and_reindex_return_one_for_every_kind(kind):
    db = quendal.DB()
    db.put("d/1", json.dumps({"_collection": "d", "f": "some text", "g": 1}))
    assert db.execute(f"CREATE INDEX ON d USING {kind} (f)") == 1
    assert db.execute(f"REINDEX ON d USING {kind} (f)") == 1


def test_create_index_on_a_collection_without_schema_makes_an_empty_one():
    db = quendal.DB()
    db.put("notes/1", json.dumps({"_collection": "notes", "body": "hello there"}))
    assert db.execute("CREATE INDEX ON notes USING gin (body)") == 1
    assert db.schema_ddl("notes") == "CREATE TABLE notes ()"
    assert db.show("SHOW notes") == []


def test_hnsw_without_vectors_is_no_error():
    db = quendal.DB()
    assert db.execute("CREATE INDEX ON d USING hnsw (emb)") == 1


DOCS = [
    ("c/k1", {"a": 7, "b": 1, "x": 1}),
    ("c/k2", {"a": "zzz", "b": 2, "x": 2}),
    ("c/k3", {"a": -0.0, "x": 3}),
    ("c/k4", {"a": [1], "b": 1, "x": 4}),
    ("c/k5", {"b": 5, "x": 5}),
    ("c/k6", {"a": 3, "b": 2.5, "x": 6}),
    ("c/k7", {"a": 10, "b": None, "x": 7}),
]

QUERIES = [
    "SELECT * FROM c WHERE a > 5 ORDER BY x",
    "SELECT * FROM c WHERE a < 5 ORDER BY x",
    "SELECT * FROM c WHERE a >= 0 AND b < 3 ORDER BY x",
    "SELECT * FROM c WHERE a = 0 ORDER BY x",
    "SELECT * FROM c WHERE a <> 7 ORDER BY x",
    "SELECT * FROM c WHERE a IN (3, 7) ORDER BY x",
    "SELECT * FROM c WHERE a = 2 ORDER BY x",
    "SELECT * FROM c WHERE a = 1 ORDER BY x",
    "SELECT * FROM c WHERE a = 7 ORDER BY x",
    "SELECT * FROM c ORDER BY a, x",
    "SELECT * FROM c ORDER BY x LIMIT 2 OFFSET 1",
    "SELECT COUNT(a) AS n, MIN(a) AS lo, MAX(a) AS hi FROM c",
    "SELECT b, COUNT(*) AS n FROM c GROUP BY b ORDER BY b",
]


def pair():
    plain, indexed = quendal.DB(), quendal.DB()
    for db in (plain, indexed):
        db.put_many([(s, json.dumps(dict(d, _collection="c"))) for s, d in DOCS])
    for sql in ("CREATE INDEX ON c USING btree (a)", "CREATE INDEX ON c USING hash (b)",
                "CREATE INDEX ON c USING btree (x)"):
        assert indexed.execute(sql) == 1
    return plain, indexed


def unstamped(hits):
    # The two databases write at their own moments, so the stamps differ.
    stamps = ("_created_unix", "_updated_unix")
    return [(s, {k: v for k, v in json.loads(p).items() if k not in stamps}) for s, p in hits]


def assert_same_answers(plain, indexed):
    for sql in QUERIES:
        assert unstamped(rows(indexed, sql)) == unstamped(rows(plain, sql)), sql


def test_indexed_answers_equal_scanned_answers_through_writes():
    plain, indexed = pair()
    assert_same_answers(plain, indexed)
    assert [s for s, _ in rows(indexed, QUERIES[0])] == ["c/k1", "c/k7"]
    assert [s for s, _ in rows(indexed, QUERIES[3])] == ["c/k3"]
    for db in (plain, indexed):
        assert db.execute("UPDATE c SET a = 1, a = 2 WHERE _key = 'k1'") == 1
        assert db.execute("INSERT INTO c (_key, a, b, x) VALUES ('k8', 4, 1, 8), ('k9', 12, 3, 9)") == 2
        assert db.execute("DELETE FROM c WHERE a = 10") == 1
    assert_same_answers(plain, indexed)
    assert [s for s, _ in rows(indexed, "SELECT * FROM c WHERE a = 2")] == ["c/k1"]
    assert rows(indexed, "SELECT * FROM c WHERE a = 1") == []
    assert rows(indexed, "SELECT * FROM c WHERE a = 7") == []
    assert indexed.execute("DROP INDEX ON c USING btree (a)") == 1
    assert_same_answers(plain, indexed)


def test_index_keys_of_number_texts_equal_the_scan():
    texts = ["-0", "1e3", "1000", "12345678901234567890", "0.1", "1.50", "-7", "-0.0", "99999999999999999999999"]
    plain, indexed = quendal.DB(), quendal.DB()
    for db in (plain, indexed):
        for i, t in enumerate(texts):
            db.put(f"n/{i}", '{"_collection":"n","v":%s,"i":%d}' % (t, i))
    indexed.execute("CREATE INDEX ON n USING btree (v)")
    for cond in ("v = 0", "v = 1000", "v > 0.1", "v < 0", "v >= 12345678901234567890", "v <= 1.5"):
        sql = f"SELECT * FROM n WHERE {cond} ORDER BY i"
        assert unstamped_rows(indexed, sql) == unstamped_rows(plain, sql), sql


@pytest.mark.parametrize("order", ["", "DESC"])
def test_group_rows_keep_their_order_with_an_index(order):
    plain, indexed = quendal.DB(), quendal.DB()
    values = ["ab c", "ab", "a", None, True]
    for db in (plain, indexed):
        for i, g in enumerate(values):
            db.put(f"k/{i}", json.dumps({"_collection": "k", "g": g}))
        db.put("k/none", json.dumps({"_collection": "k"}))
    indexed.execute("CREATE INDEX ON k USING btree (g)")
    sql = f"SELECT g, COUNT(*) AS n FROM k GROUP BY g ORDER BY g {order}"
    assert rows(indexed, sql) == rows(plain, sql)
    if not order:
        groups = [json.loads(p).get("g") for _, p in rows(plain, sql)]
        assert groups.index("ab") < groups.index("ab c")


# ---------------------------------------------------------------- DROP INDEX


def test_drop_index_removes_declarations():
    db = quendal.DB()
    db.put("d/1", json.dumps({"_collection": "d", "title": "hello", "body": "world"}))
    db.execute("CREATE INDEX ON d USING gin (title)")
    db.execute("CREATE INDEX ON d USING gist (title)")
    assert db.execute("DROP INDEX ON d USING gin (title)") == 1
    # gin and gist share one declaration list.
    assert raises(db.execute, "DROP INDEX ON d USING gist (title)") == \
        "invalid value: index on 'title' does not exist for table 'd'"
    db.execute("CREATE INDEX ON d USING search (title, body)")
    assert raises(db.execute, "DROP INDEX ON d USING search (x)") == \
        "invalid value: index on 'x' does not exist for table 'd'"
    assert db.execute("DROP INDEX ON d USING search (body)") == 1
    assert db.execute("DROP INDEX IF EXISTS ON d USING btree (price)") == 0
    assert raises(db.execute, "DROP INDEX ON nope USING btree (price)") == \
        "invalid value: index on 'price' does not exist for table 'nope'"


def test_text_indexes_answer_after_create_and_go_after_drop():
    db = quendal.DB()
    db.put("d/1", json.dumps({"_collection": "d", "body": "hello world"}))
    db.put("d/2", json.dumps({"_collection": "d", "body": "goodbye"}))
    assert db.bm25_search("body", "hello", 5) == []
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    assert [k for k, _ in db.bm25_search("body", "hello", 5)] == ["d/1"]
    assert db.memory_report()["bm25_index (in-RAM postings)"] > 0
    db.execute("DROP INDEX ON d USING bm25 (body)")
    assert db.bm25_search("body", "hello", 5) == []
    assert db.memory_report()["bm25_index (in-RAM postings)"] == 0


def test_dropping_one_collections_bm25_index_narrows_it_to_the_others():
    def fill(db):
        db.put("a/1", json.dumps({"_collection": "a", "body": "apple pie"}))
        db.put("b/1", json.dumps({"_collection": "b", "body": "banana bread"}))
        db.put("b/2", json.dumps({"_collection": "b", "body": "banana apple"}))
        db.put("c/1", json.dumps({"_collection": "c", "body": "apple banana"}))
        return db

    db = fill(quendal.DB())
    db.execute("CREATE INDEX ON a USING bm25 (body)")
    db.execute("CREATE INDEX ON b USING bm25 (body)")
    assert {k for k, _ in db.bm25_search("body", "apple", 5)} == {"a/1", "b/2", "c/1"}
    db.execute("DROP INDEX ON a USING bm25 (body)")
    # Only b still declares the field: a's and c's documents leave the
    # index, its hits and its document frequencies alike.
    only_b = quendal.DB()
    only_b.put("b/1", json.dumps({"_collection": "b", "body": "banana bread"}))
    only_b.put("b/2", json.dumps({"_collection": "b", "body": "banana apple"}))
    only_b.execute("CREATE INDEX ON b USING bm25 (body)")
    for word in ("apple", "banana", "pie"):
        assert db.bm25_search("body", word, 5) == only_b.bm25_search("body", word, 5), word
    db.execute("DROP INDEX ON b USING bm25 (body)")
    assert db.bm25_search("body", "banana", 5) == []
    assert db.memory_report()["bm25_index (in-RAM postings)"] == 0


# ---------------------------------------------------------------- DROP TABLE


def test_drop_table_without_schema_removes_nodes_and_edges():
    db = quendal.DB()
    for k in "abc":
        db.put(f"t/{k}", json.dumps({"_collection": "t", "k": k}))
    db.put("o/1", json.dumps({"_collection": "o"}))
    db.link("t/a", "o/1", "rel")
    db.link("o/1", "t/b", "rel")
    assert db.execute("DROP TABLE t") == 3
    assert [db.contains(f"t/{k}") for k in "abc"] == [False] * 3
    assert db.edge_count() == 0
    assert db.contains("o/1")
    assert db.query("SELECT * FROM t") == []


def test_drop_table_with_schema():
    db = quendal.DB()
    db.execute("CREATE TABLE t (name TEXT)")
    db.execute("INSERT INTO t (_key, name) VALUES ('1', 'a'), ('2', 'b')")
    db.execute("CREATE TABLE e (name TEXT)")
    db.execute("CREATE INDEX ON t USING btree (name)")
    assert db.execute("DROP TABLE t") == 2
    assert db.schema_ddl("t") is None
    assert db.execute("DROP TABLE e") == 0
    assert db.schema_ddl("e") is None
    assert raises(db.execute, "DROP TABLE nope") == "invalid value: table 'nope' does not exist"
    assert db.execute("DROP TABLE IF EXISTS nope") == 0


def test_drop_table_in_a_transaction_counts_into_the_sum():
    db = quendal.DB()
    for k in "ab":
        db.put(f"t/{k}", json.dumps({"_collection": "t"}))
    db.put("u/1", json.dumps({"_collection": "u"}))
    db.execute("BEGIN")
    db.execute("INSERT INTO u (_key) VALUES ('2')")
    db.execute("DROP TABLE t")
    assert db.execute("COMMIT") == 3
    assert sorted(db.all_slugs()) == ["u/1", "u/2"]


# ---------------------------------------------------------------- ALTER TABLE


def alter_fixture():
    db = quendal.DB()
    db.execute("CREATE TABLE t (name TEXT, age INTEGER)")
    db.put("t/1", json.dumps({"_collection": "t", "name": "a", "age": 1}))
    db.put("t/2", json.dumps({"_collection": "t", "age": 2}))
    db.put("t/3", json.dumps({"_collection": "t", "name": "c"}))
    return db


def test_alter_drop_column():
    db = alter_fixture()
    t3, t1 = db.get("t/3"), doc(db, "t/1")
    assert db.execute("ALTER TABLE t DROP COLUMN age") == 2
    assert db.get("t/3") == t3
    after = doc(db, "t/1")
    assert "age" not in after and after["_updated_unix"] == t1["_updated_unix"]
    assert db.execute("ALTER TABLE t DROP COLUMN IF EXISTS nope") == 0


def test_alter_rename_column_follows_the_index():
    db = alter_fixture()
    db.execute("CREATE INDEX ON t USING btree (age)")
    assert db.execute("ALTER TABLE t RENAME COLUMN age TO years") == 2
    text = db.get("t/1")
    assert '"years":1' in text and list(json.loads(text)) == sorted(json.loads(text))
    assert [h.slug for h in db.query("SELECT * FROM t WHERE years = 1")] == ["t/1"]


def test_rename_column_over_a_member_of_the_new_name_keeps_index_and_scan_equal():
    plain, indexed = alter_fixture(), alter_fixture()
    for db in (plain, indexed):
        db.put("t/3", json.dumps({"_collection": "t", "name": "c", "years": 5}))
    indexed.execute("CREATE INDEX ON t USING btree (age)")
    for db in (plain, indexed):
        db.execute("ALTER TABLE t RENAME COLUMN age TO years")
    for value, slug in ((5, "t/3"), (1, "t/1")):
        sql = f"SELECT * FROM t WHERE years = {value}"
        assert [h.slug for h in indexed.query(sql)] == [h.slug for h in plain.query(sql)] == [slug]


def test_alter_rename_table_moves_every_member():
    db = alter_fixture()
    db.execute("CREATE INDEX ON t USING btree (name)")
    assert db.execute("ALTER TABLE t RENAME TO u") == 3
    assert sorted(h.payload for h in db.query("SELECT _key FROM u")) == \
        ['{"_key":"1"}', '{"_key":"2"}', '{"_key":"3"}']
    assert all(doc(db, f"t/{i}")["_collection"] == "u" for i in (1, 2, 3))
    assert db.schema_ddl("u").startswith("CREATE TABLE u (")
    assert db.schema_ddl("t") is None
    names = [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")]
    assert "u" in names and "t" not in names
    assert [h.slug for h in db.query("SELECT * FROM u WHERE name = 'c'")] == ["t/3"]
    assert [h.slug for h in db.query("SELECT * FROM u WHERE _key = '2'")] == ["t/2"]
    assert db.query("SELECT * FROM t") == []
    # A later removal finds the member in its list.
    db.remove("t/1")
    assert sorted(h.slug for h in db.query("SELECT * FROM u")) == ["t/2", "t/3"]


def test_alter_add_column_and_type():
    db = alter_fixture()
    before = [db.get(f"t/{i}") for i in (1, 2, 3)]
    assert db.execute("ALTER TABLE t ADD COLUMN n INTEGER") == 0
    assert [db.get(f"t/{i}") for i in (1, 2, 3)] == before
    assert db.schema_ddl("t").endswith(", _updated_unix INTEGER, n INTEGER)")
    assert db.execute("ALTER TABLE t ALTER COLUMN age TYPE REAL") == 0
    age = [json.loads(h.payload) for h in db.show("SHOW t") if json.loads(h.payload)["field"] == "age"]
    assert age[0]["type"] == "REAL"


@pytest.mark.parametrize("sql, message", [
    ("ALTER TABLE c ADD COLUMN n TEXT", "table 'c' does not exist"),
    ("ALTER TABLE t DROP COLUMN nope", "column 'nope' does not exist in 't'"),
    ("ALTER TABLE t ADD COLUMN name TEXT", "column 'name' already exists in 't'"),
    ("ALTER TABLE t RENAME COLUMN name TO name", "column 'name' already exists in 't'"),
    ("ALTER TABLE t RENAME TO c", "table 'c' already exists"),
    ("ALTER TABLE t ALTER COLUMN nope TYPE REAL", "column 'nope' does not exist in 't'"),
    ("ALTER TABLE t DROP COLUMN _key", "column '_key' is reserved"),
    ("ALTER TABLE t RENAME COLUMN name TO _collection", "column '_collection' is reserved"),
    ("ALTER TABLE t RENAME COLUMN _id TO x", "column '_id' is reserved"),
])
def test_alter_refusals_change_nothing(sql, message):
    db = alter_fixture()
    db.put("c/1", json.dumps({"_collection": "c", "name": "x"}))
    before = {s: db.get(s) for s in db.all_slugs()}
    ddl = db.schema_ddl("t")
    assert raises(db.execute, sql) == "invalid value: " + message
    assert {s: db.get(s) for s in db.all_slugs()} == before
    assert db.schema_ddl("t") == ddl


# ---------------------------------------------------------------- views


def users():
    db = quendal.DB()
    for k, name in (("u1", "Ann"), ("u2", "Bob"), ("u3", "Cy")):
        db.put(f"users/{k}", json.dumps({"_collection": "users", "name": name}))
    return db


def test_view_create_refresh_and_replace():
    db = users()
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM users") == 3
    v1 = doc(db, "v/u1")
    assert (v1["_collection"], v1["_key"], v1["_id"], v1["name"]) == ("v", "u1", "v/u1", "Ann")
    assert db.execute("create materialized view v4 as select _key, name from users where name = 'Ann';") == 1
    assert doc(db, "v4/u1")["name"] == "Ann"
    db.execute("DELETE FROM users WHERE _key = 'u3'")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 2
    assert not db.contains("v/u3")
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key FROM users WHERE name = 'Bob'") == 1
    assert db.schema_ddl("v") is None


def test_view_autoindex_declares_bm25_on_text_members():
    db = users()
    assert db.execute("CREATE MATERIALIZED VIEW v3 AUTOINDEX AS SELECT _key, name FROM users") == 3
    assert db.schema_ddl("v3") == "CREATE TABLE v3 ()"
    assert "v3/u1" in [k for k, _ in db.bm25_search("name", "ann", 5)]


@pytest.mark.parametrize("sql, message", [
    ("CREATE MATERIALIZED VIEW v2 AS SELECT name FROM users",
     "materialized view 'v2' projection must include an 'id' (or '_key') column"),
    ("REFRESH VIEW nope", "no materialized view named 'nope'"),
    ("CREATE MATERIALIZED VIEW v2 AS SELECT * FROM numbered",
     "materialized view 'v2' projection must include an 'id' (or '_key') column"),
    ("CREATE MATERIALIZED VIEW users AS SELECT * FROM users",
     "materialized view name 'users' is an existing table"),
])
def test_view_refusals(sql, message):
    db = users()
    db.put("numbered/n1", json.dumps({"_collection": "numbered", "id": 5}))
    before = {s: db.get(s) for s in db.all_slugs()}
    assert raises(db.execute, sql) == "invalid value: " + message
    assert {s: db.get(s) for s in before} == before


def test_view_over_no_rows_stores_nothing():
    db = users()
    assert db.execute("CREATE MATERIALIZED VIEW e AS SELECT * FROM users WHERE name = 'nobody'") == 0
