"""DB.execute: the entry, the rows-affected counts, the statements that run
at once (COMPACT, SET) and the transaction words."""

import pytest

import quendal

PARAM_REFUSED = "parameter must be str, int, float, bool, None, or list[float]"


def raises(exc, fn, *args):
    with pytest.raises(exc) as e:
        fn(*args)
    return str(e.value)


def test_execute_returns_an_int_with_or_without_parameters():
    db = quendal.DB()
    a = db.execute("CREATE TABLE t (n INTEGER)")
    b = db.execute("CREATE TABLE t (n INTEGER)", [])
    assert type(a) is int and a == b == 1


def test_signature_and_doc():
    assert quendal.DB.execute.__text_signature__ == "($self, sql, params=None)"
    assert quendal.DB.execute.__doc__.startswith("Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).")


def test_closed_db():
    db = quendal.DB()
    db.close()
    # Parameters are converted before the open check.
    assert raises(TypeError, db.execute, "BEGIN", [{"a": 1}]) == PARAM_REFUSED
    assert raises(IOError, db.execute, "BEGIN") == "DB is closed"
    assert raises(IOError, db.execute, "BEGIN", []) == "DB is closed"


def test_dict_parameter_is_refused_on_an_open_db():
    assert raises(TypeError, quendal.DB().execute, "BEGIN", [{"a": 1}]) == PARAM_REFUSED


def test_create_table_replaces_an_earlier_schema():
    db = quendal.DB()
    assert db.execute("CREATE TABLE t (a TEXT)") == 1
    assert db.execute("CREATE TABLE t (b INTEGER)") == 1
    ddl = db.schema_ddl("t")
    assert "b INTEGER" in ddl and "a TEXT" not in ddl


@pytest.mark.parametrize("sql", ["COMPACT", "SET WAL_FORMAT = binary", "SET WAL_FORMAT = json",
                                 "SET WAL_MODE = logical", "SET WAL_MODE = physical", "SET WAL_SYNC = os"])
def test_settings_run_at_once_in_memory(sql):
    db = quendal.DB()
    assert db.execute(sql) == 0
    # Inside a transaction they run at once too, and the transaction stays open.
    assert db.execute("BEGIN") == 0
    assert db.execute(sql) == 0
    assert db.execute("COMMIT") == 0


def test_transaction_words_out_of_order():
    db = quendal.DB()
    assert raises(IOError, db.execute, "COMMIT") == "transaction error: COMMIT without an active transaction"
    assert raises(IOError, db.execute, "ROLLBACK") == "transaction error: ROLLBACK without an active transaction"
    assert db.execute("BEGIN") == 0
    assert raises(IOError, db.execute, "BEGIN") == \
        "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)"
    # The first transaction is still open, with its queue.
    assert db.execute("CREATE TABLE t (a TEXT)") == 0
    assert db.schema_ddl("t") is None
    assert db.execute("COMMIT") == 1
    assert db.schema_ddl("t") is not None


def test_rollback_drops_the_queue():
    db = quendal.DB()
    db.execute("BEGIN")
    db.execute("CREATE TABLE t (a TEXT)")
    assert db.execute("ROLLBACK") == 0
    assert db.schema_ddl("t") is None
    assert raises(IOError, db.execute, "ROLLBACK") == "transaction error: ROLLBACK without an active transaction"


# ---------------------------------------------------------------- edges

def edges(db, slug):
    return sorted((e.edge_type, e.meta_json or "") for e in db.edges_from(slug))


def test_edge_insert_counts_its_specs():
    db = quendal.DB()
    sql = "INSERT ('people/a')-[:knows {since: 2020}]->('people/b'), ('people/a')-[:likes]->('people/c')"
    assert db.execute(sql) == 2
    assert edges(db, "people/a") == [("knows", '{"since":2020}'), ("likes", "")]
    three = "INSERT ('x/1')-[:t]->('y/1'), ('x/1')-[:t]->('y/1'), ('x/1')-[:t]->('y/1')"
    assert db.execute(three) == 3 and db.execute(three) == 3


def test_edge_delete_and_update():
    db = quendal.DB()
    db.link("a/1", "b/1", "t")
    db.link_meta("a/1", "b/1", "t", '{"w":1}')
    assert db.execute("DELETE ('a/1')-[:t {w: 1}]->('b/1')") == 1
    assert edges(db, "a/1") == [("t", "")]
    db.link_meta("a/1", "b/1", "t", '{"w":1}')
    assert db.execute("UPDATE ('a/1')-[:t {w: 1}]->('b/1') SET w = 2, w = 3") == 1
    assert edges(db, "a/1") == [("t", ""), ("t", '{"w":3}')]
    assert db.execute("DELETE ('a/1')-[:t]->('b/1')") == 1
    assert edges(db, "a/1") == []
    assert db.execute("DELETE ('a/1')-[:t]->('b/1')") == 1


def test_match_insert_links_the_matched_nodes():
    db = quendal.DB()
    db.execute("INSERT INTO people (_key, age, city) VALUES ('x', 40, 'Oslo'), ('y', 20, 'Oslo'), ('z', 50, 'Rome')")
    assert db.execute("MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:lives]->(city/oslo)") == 2
    assert sorted(e.from_slug for e in db.edges_to("city/oslo")) == ["people/x", "people/z"]
    assert db.execute("MATCH (p:people {city: 'Oslo'}) INSERT (p)-[:in]->(city/oslo)") == 2
    assert sorted(e.from_slug for e in db.edges_to("city/oslo") if e.edge_type == "in") == ["people/x", "people/y"]
    assert db.execute("MATCH (p:people) WHERE p.age > 300 INSERT (p)-[:lives]->(city/oslo)") == 0


# ---------------------------------------------------------------- transactions

def test_queued_statements_run_at_commit():
    db = quendal.DB()
    db.execute("INSERT INTO users (_key, age) VALUES ('u1', 40), ('u2', 50)")
    assert db.execute("BEGIN") == 0
    assert db.execute("INSERT INTO users (_key, age) VALUES ('u3', 1)") == 0
    assert db.get("users/u3") is None
    assert db.execute("DELETE FROM users WHERE age > 30") == 0
    assert db.execute("COMMIT") == 3
    assert sorted(db.all_slugs()) == ["users/u3"]


def test_commit_stops_at_the_first_failure():
    db = quendal.DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO t (_key, n) VALUES ('b', 'x')")
    db.execute("INSERT INTO t (_key, n) VALUES ('c', 1)")
    assert raises(IOError, db.execute, "COMMIT") == "invalid value: field 'n': expected Integer, got \"x\""
    assert db.contains("t/a") and not db.contains("t/b") and not db.contains("t/c")
    assert raises(IOError, db.execute, "COMMIT") == "transaction error: COMMIT without an active transaction"
