"""Tables with a history of renames, puts and drops, seen the same way by
every handle: the database in memory, reopened from its log, reopened
after a compaction, and paged over the compacted files. An INSERT whose
`_key` several members of the table hold replaces the same one on each
(the member at table/key, else the first in member order), and SHOW
TABLES lists the tables SELECT finds or a declaration names."""

import json

import pytest

from every_handle import HANDLES


def n_of(db, slug):
    return json.loads(db.get(slug))["n"]


# ---- Which member an INSERT replaces.

def renamed_beside_plain(db):
    """Table b holds a/1 (kept from its old name) and b/1, both `_key` 1."""
    db.execute("CREATE TABLE a (n INTEGER)")
    db.execute("INSERT INTO a (_key, n) VALUES ('1', 1)")
    db.execute("ALTER TABLE a RENAME TO b")
    db.put("b/1", json.dumps({"_collection": "b", "n": 2}))


def two_filed_elsewhere(order):
    """Table b holds a/1 and x/1, both `_key` 1, in `order`; no b/1."""
    def build(db):
        db.execute("CREATE TABLE a (n INTEGER)")
        for slug in order:
            db.put(slug, json.dumps({"_collection": "a", "n": 0}))
        db.execute("ALTER TABLE a RENAME TO b")
    return build


@pytest.mark.parametrize("handle", list(HANDLES))
def test_the_member_at_table_key_is_the_one_replaced(tmp_path, handle):
    db = HANDLES[handle](tmp_path, renamed_beside_plain)
    assert db.execute("INSERT INTO b (_key, n) VALUES ('1', 99)") == 1
    assert (n_of(db, "a/1"), n_of(db, "b/1")) == (1, 99)
    assert db.execute("INSERT INTO b (_key, n) VALUES ('1', 98), ('2', 5)") == 2
    assert (n_of(db, "a/1"), n_of(db, "b/1"), n_of(db, "b/2")) == (1, 98, 5)
    db.close()


@pytest.mark.parametrize("order", [("a/1", "x/1"), ("x/1", "a/1")])
@pytest.mark.parametrize("handle", list(HANDLES))
def test_else_the_first_member_in_member_order_is_replaced(tmp_path, handle, order):
    db = HANDLES[handle](tmp_path, two_filed_elsewhere(order))
    # SELECT lists the members in member order: the order of the puts, or
    # node-id order after a checkpoint.
    first, second = [h.slug for h in db.query("SELECT * FROM b")]
    if not handle.startswith("compacted") and handle != "paged":
        assert (first, second) == order
    assert db.execute("INSERT INTO b (_key, n) VALUES ('1', 99)") == 1
    assert (n_of(db, first), n_of(db, second)) == (99, 0)
    assert db.get("b/1") is None
    # The replaced row joins the end of the member list, as every put does.
    assert db.execute("INSERT INTO b (_key, n) VALUES ('1', 98)") == 1
    assert (n_of(db, first), n_of(db, second)) == (99, 98)
    db.close()


# ---- What SHOW TABLES lists.

def put_away(doc):
    """Table a with one row renamed to b, then a put files that row (slug
    a/1) as `doc` says, and DROP TABLE b."""
    def build(db):
        db.execute("CREATE TABLE a (n INTEGER)")
        db.execute("INSERT INTO a (_key, n) VALUES ('1', 1)")
        db.execute("ALTER TABLE a RENAME TO b")
        db.put("a/1", json.dumps(doc))
        db.execute("DROP TABLE b")
    return build


def renamed_twice(db):
    db.execute("CREATE TABLE a (n INTEGER)")
    db.execute("INSERT INTO a (_key, n) VALUES ('1', 1), ('2', 2)")
    db.execute("ALTER TABLE a RENAME TO b")
    db.execute("ALTER TABLE b RENAME TO c")
    db.put("a/1", json.dumps({"_collection": "d", "n": 1}))
    db.execute("DROP TABLE c")
    db.execute("CREATE TABLE b (n INTEGER)")


HISTORIES = {
    "put into no table": (put_away({"n": 2}), []),
    "put back under the old name": (put_away({"_collection": "a", "n": 2}), ["a"]),
    "put into another table": (put_away({"_collection": "c", "n": 2}), ["c"]),
    "renamed twice, dropped, old name declared": (renamed_twice, ["b", "d"]),
}


def listed(db):
    return [json.loads(h.payload)["name"] for h in db.query("SHOW TABLES")]


@pytest.mark.parametrize("history", list(HISTORIES))
@pytest.mark.parametrize("handle", list(HANDLES))
def test_show_tables_lists_what_select_finds(tmp_path, handle, history):
    build, tables = HISTORIES[history]
    db = HANDLES[handle](tmp_path, build)
    assert listed(db) == tables
    for name in ("a", "b", "c", "d"):
        rows = db.query(f"SELECT * FROM {name}")
        declared = name in ("b",) and history.startswith("renamed twice")
        assert (bool(rows) or declared) == (name in tables), name
    db.close()
