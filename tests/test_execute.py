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
