"""INSERT, DELETE and UPDATE of rows through DB.execute: stored documents,
schema preparation (UUID defaults, generated columns, Geo columns, declared
types), the `_key` shortcut, both UPDATE paths and the refusals that leave
the database unchanged."""

import json
import re
import uuid

import pytest

import quendal

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
NON_FINITE = "invalid value: non-finite number in vector 'v'"


def raises(exc, fn, *args):
    with pytest.raises(exc) as e:
        fn(*args)
    return str(e.value)


def keys(db, sql):
    return sorted(h.slug for h in db.query(sql))


@pytest.fixture
def db():
    return quendal.DB()


# ---------------------------------------------------------------- INSERT

def test_one_row_without_schema(db):
    assert db.execute("INSERT INTO users (_key, name) VALUES ('u1', 'Ann')") == 1
    assert re.fullmatch(r'\{"_collection":"users","_id":"users/u1","_key":"u1","name":"Ann",'
                        r'"_updated_unix":(\d+),"_created_unix":\1\}', db.get("users/u1"))


def test_numbers_vectors_and_empty_arrays(db):
    db.execute("INSERT INTO t (_key, lit, par, v, e) VALUES ('a', 42, $1, [0.5, 1, 2], [])", [42])
    doc = db.get("t/a")
    assert '"lit":42.0' in doc and '"par":42,' in doc and '"e":[]' in doc and '"v"' not in doc
    assert db.get_vector("t/a", "v") == [0.5, 1.0, 2.0]


@pytest.mark.parametrize("sql", ["INSERT INTO t (name) VALUES ('x')", "INSERT INTO t (name) VALUES ('x'), ('y')"])
def test_insert_without_key_is_refused(db, sql):
    assert raises(IOError, db.execute, sql) == "INSERT requires a `_key` field"
    assert db.node_count() == 0


def test_schema_gives_a_uuid_slug(db):
    db.execute("CREATE TABLE people (name TEXT)")
    assert db.execute("INSERT INTO people (name) VALUES ('Ann')") == 1
    (slug,) = db.all_slugs()
    assert re.fullmatch("people/" + UUID4, slug)
    doc = json.loads(db.get(slug))
    assert doc["_key"] == slug.split("/", 1)[1] and doc["_id"] == slug


def test_uuid5_default_and_generated_columns(db):
    db.execute("CREATE TABLE p (first TEXT, last TEXT, tag TEXT DEFAULT UUIDV5('ns', 'n'), "
               "full_name TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED)")
    db.execute("INSERT INTO p (_key, first, last, full_name) VALUES ('a', 'Ann', 'Lee', 'x')")
    # Two rows at once prepare each row like the one-row INSERT.
    db.execute("INSERT INTO p (_key, first, last, tag) VALUES ('b', 'Bo', 'Ek', NULL), ('c', 'Cy', 'Fa', 'mine')")
    docs = {k: json.loads(db.get("p/" + k)) for k in "abc"}
    assert docs["a"]["tag"] == str(uuid.uuid5(uuid.NAMESPACE_DNS, "n"))
    assert [docs[k]["full_name"] for k in "abc"] == ["Ann Lee", "Bo Ek", "Cy Fa"]
    assert docs["b"]["tag"] is None and docs["c"]["tag"] == "mine"


@pytest.mark.parametrize("sql, message", [
    ("INSERT INTO t2 (_key, n) VALUES ('a', 'x')", "invalid value: field 'n': expected Integer, got \"x\""),
    ("INSERT INTO t2 (_key, b) VALUES ('a', 1)", "invalid value: field 'b': expected Bool, got 1.0"),
    ("INSERT INTO t2 (_key, n) VALUES ('a', 1), ('b', 'x')", "invalid value: field 'n': expected Integer, got \"x\""),
])
def test_declared_types_refuse_the_whole_statement(db, sql, message):
    db.execute("CREATE TABLE t2 (n INTEGER, b BOOL)")
    assert raises(IOError, db.execute, sql) == message
    assert db.node_count() == 0


def test_declared_types_let_fractions_and_null_pass(db):
    db.execute("CREATE TABLE t2 (n INTEGER, b BOOL)")
    assert db.execute("INSERT INTO t2 (_key, n) VALUES ('a', 1.5), ('b', NULL)") == 2


def test_geo_column_stays_in_the_payload(db):
    db.execute("CREATE TABLE places (loc GEO)")
    db.execute("INSERT INTO places (_key, loc) VALUES ('a', [1, 2])")
    db.execute("INSERT INTO other (_key, loc) VALUES ('a', [1, 2])")
    assert '"loc":[1.0,2.0]' in db.get("places/a") and db.get_vector("places/a", "loc") is None
    assert '"loc"' not in db.get("other/a") and db.get_vector("other/a", "loc") == [1.0, 2.0]


def test_multi_row_insert(db):
    assert db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)") == 2
    first = db.get("t/a")
    assert re.fullmatch(r'\{"_collection":"t","_created_unix":(\d+),"_id":"t/a","_key":"a",'
                        r'"_updated_unix":\1,"n":1\.0\}', first)
    created = json.loads(first)["_created_unix"]
    db.execute("INSERT INTO t (_key, n, _created_unix) VALUES ('a', 5, 7), ('c', 1, 1), ('c', 2, 1)")
    assert json.loads(db.get("t/a"))["_created_unix"] == created
    assert json.loads(db.get("t/c"))["n"] == 2.0
    assert keys(db, "SELECT * FROM t") == ["t/a", "t/b", "t/c"]


def test_multi_row_insert_moves_a_node_between_collections(db):
    db.execute("INSERT INTO a (_key, x) VALUES ('k', 0)")
    db.execute("INSERT INTO a (_key, _collection) VALUES ('k', 'b'), ('j', 'a')")
    assert keys(db, "SELECT _key FROM b") == ["a/k"]
    assert keys(db, "SELECT _key FROM a") == ["a/j"]
    # The row is b's now: an INSERT into a does not take it back.
    assert raises(IOError, db.execute, "INSERT INTO a (_key, x) VALUES ('k', 1), ('i', 2)") == (
        "invalid value: INSERT INTO a: key 'k' is held by 'a/k', a row of table 'b'")
    assert keys(db, "SELECT _key FROM a") == ["a/j"]


def test_multi_row_insert_replaces_documents(db):
    db.put("t/a", '{"_collection":"t","n":1}')
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 5), ('b', 1)")
    assert keys(db, "SELECT * FROM t WHERE n = 1") == ["t/b"]
    assert keys(db, "SELECT * FROM t WHERE n = 5") == ["t/a"]


@pytest.mark.parametrize("sql, params", [
    ("INSERT INTO t (_key, v) VALUES ('x', $1)", [[1.0, float("nan")]]),
    ("INSERT INTO t (_key, v) VALUES ('x', $1)", [[1e39]]),
    ("INSERT INTO t (_key, v) VALUES ('x', [1]), ('y', $1)", [[float("inf")]]),
    ("UPDATE t SET v = $1", [[float("inf")]]),
])
def test_non_finite_vectors_are_refused(db, sql, params):
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.put_vector("t/a", "v", [1.0])
    before = db.get("t/a")
    assert raises(IOError, db.execute, sql, params) == NON_FINITE
    assert db.get("t/a") == before and db.get_vector("t/a", "v") == [1.0] and db.node_count() == 1


# ---------------------------------------------------------------- DELETE

@pytest.fixture
def users(db):
    db.execute("INSERT INTO users (_key, age) VALUES ('u1', 34), ('u2', 27), ('u3', 41), ('u4', 19)")
    db.put("pets/p1", '{"_collection":"pets"}')
    db.link("users/u1", "pets/p1", "owns")
    db.link("pets/p1", "users/u3", "likes")
    return db


@pytest.mark.parametrize("where, count, left", [
    ("WHERE age > 30", 2, ["u2", "u4"]),
    ("WHERE _key = 'u3' AND age > 40", 1, ["u1", "u2", "u4"]),
    ("WHERE _key = 'u1' AND age > 40", 0, ["u1", "u2", "u3", "u4"]),
    ("WHERE age > 40 OR _key = 'u4'", 2, ["u1", "u2"]),
    ("WHERE age = 99", 0, ["u1", "u2", "u3", "u4"]),
    ("", 4, []),
])
def test_delete_counts_and_removes(users, where, count, left):
    assert users.execute(f"DELETE FROM users {where}") == count
    assert keys(users, "SELECT * FROM users") == [f"users/{k}" for k in left]
    assert users.contains("pets/p1")


def test_delete_removes_the_edges_of_deleted_nodes(users):
    users.execute("DELETE FROM users WHERE age > 30")
    assert users.edges_from("pets/p1") == [] and users.edges_to("pets/p1") == []


def test_delete_from_all(users):
    assert users.execute("DELETE FROM ALL WHERE _key = 'u2'") == 1
    assert not users.contains("users/u2")


@pytest.mark.parametrize("sql", ["DELETE FROM users WHRE age > 3", "DELETE FROM users WHERE age > 'abc'"])
def test_delete_parse_errors_delete_nothing(users, sql):
    with pytest.raises(IOError):
        users.execute(sql)
    assert users.node_count() == 5


def test_key_shortcut_is_exact(db):
    db.put("c/k1", '{"_collection":"d"}')
    db.put("c/other", '{"_collection":"c","_key":"k9"}')
    assert db.execute("DELETE FROM c WHERE _key = 'k1'") == 0
    assert db.execute("UPDATE c SET a = 1 WHERE _key = 'k1'") == 0
    assert db.execute("UPDATE c SET a = 1 WHERE _key = 'k9'") == 1
    assert db.execute("DELETE FROM c WHERE _key = 'k9'") == 1
    assert db.contains("c/k1") and not db.contains("c/other")


# ---------------------------------------------------------------- UPDATE

def test_splice_update_keeps_the_text_and_adds_the_member(db):
    db.execute("INSERT INTO users (_key, name) VALUES ('u1', 'Ann')")
    old = db.get("users/u1")
    assert db.execute("UPDATE users SET a = 1 WHERE _key = 'u1'") == 1
    new = db.get("users/u1")
    stamp = json.loads(new)["_updated_unix"]
    expected = re.sub(r'"_updated_unix":\d+', f'"_updated_unix":{stamp}', old)[:-1] + ',"a":1.0}'
    assert new == expected


def test_splice_update_changes_the_top_level_member_only(db):
    db.put("n/1", '{"_collection":"n","a":1,"b":{"a":2}}')
    db.execute("UPDATE n SET a = 'x'")
    doc = json.loads(db.get("n/1"))
    assert doc["a"] == "x" and doc["b"] == {"a": 2}


@pytest.mark.parametrize("name", ['a"b', 'x":0,"_collection":"evil","y', "back\\slash"])
def test_member_names_are_escaped(db, name):
    db.put("n/1", '{"_collection":"n"}')
    sql_name = name.replace("'", "''")
    assert db.execute(f"UPDATE n SET '{sql_name}' = 1") == 1
    doc = json.loads(db.get("n/1"))
    assert doc[name] == 1.0 and doc["_collection"] == "n"


def test_splice_update_values_and_types(db):
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    assert db.execute("UPDATE t SET tags = [], n = null") == 1
    doc = json.loads(db.get("t/a"))
    assert doc["tags"] == [] and doc["n"] is None
    before = db.get("t/a")
    assert raises(IOError, db.execute, "UPDATE t SET n = 'x'") == "invalid value: field 'n': expected Integer, got \"x\""
    assert db.get("t/a") == before
    assert db.execute("UPDATE t SET n = 1 WHERE n = 5") == 0


def test_splice_update_moves_indexed_keys(db):
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("UPDATE t SET n = 2, n = 3 WHERE _key = 'a'")
    assert keys(db, "SELECT * FROM t WHERE n = 3") == ["t/a"]
    assert keys(db, "SELECT * FROM t WHERE n = 1") == []


def test_reput_update_stores_vectors_and_geo_arrays(db):
    db.execute("CREATE TABLE g (v GEO)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO g (_key, n) VALUES ('a', 1)")
    assert db.execute("UPDATE t SET v = [1, 2, 3]") == 1
    assert db.get_vector("t/a", "v") == [1.0, 2.0, 3.0] and '"v"' not in db.get("t/a")
    assert db.execute("UPDATE g SET v = [1, 2, 3]") == 1
    assert json.loads(db.get("g/a"))["v"] == [1.0, 2.0, 3.0] and db.get_vector("g/a", "v") is None


def test_reput_update_recomputes_generated_columns(db):
    db.execute("CREATE TABLE p (first TEXT, last TEXT, full_name TEXT GENERATED ALWAYS AS (first || ' ' || last) STORED)")
    db.execute("INSERT INTO p (_key, first, last) VALUES ('a', 'Ann', 'Lee')")
    assert db.execute("UPDATE p SET first = 'Bo' WHERE _key = 'a'") == 1
    assert json.loads(db.get("p/a"))["full_name"] == "Bo Lee"


def test_update_of_collection_moves_the_node(db):
    db.execute("INSERT INTO t (_key, n) VALUES ('x', 1)")
    assert db.execute("UPDATE t SET _collection = 'u' WHERE _key = 'x'") == 1
    assert keys(db, "SELECT * FROM u") == ["t/x"] and keys(db, "SELECT * FROM t") == []


def test_update_plan_with_a_non_finite_number_is_refused(db):
    db.execute("INSERT INTO t (_key, n) VALUES ('x', 1)")
    before = db.get("t/x")
    sql = "UPDATE t SET a = 1 WHERE n BETWEEN 0 AND 1" + "0" * 400
    assert raises(IOError, db.execute, sql) == "invalid value: UPDATE plan holds a non-finite number"
    assert db.get("t/x") == before


def test_multi_row_insert_keeps_a_node_in_its_place(db):
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 5), ('d', 2)")
    assert [h.slug for h in db.query("SELECT * FROM t")] == ["t/a", "t/b", "t/c", "t/d"]
    assert [h.slug for h in db.query("SELECT * FROM t WHERE n = 5")] == ["t/a"]
