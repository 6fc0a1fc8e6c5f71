"""A renamed table keeps its rows: they keep the slugs of the old name, so
an INSERT into a new table of the old name never lands on them (it is
refused, with nothing written or logged), and an INSERT into the renamed
table with a `_key` it holds replaces that row under its old slug. `put`
and the replay of the log keep storing what they are given."""

import json
import os

import pytest

import quendal

REFUSAL = "invalid value: INSERT INTO orders: key 'a' is held by 'orders/a', a row of table 'orders_2023'"


def raises(fn, *args):
    with pytest.raises(OSError) as e:
        fn(*args)
    return str(e.value)


def archived(db):
    """The renamed table's rows as {_key: (slug, n, _id)}, failing on a
    key held twice."""
    rows = {}
    for h in db.query("SELECT * FROM orders_2023"):
        doc = json.loads(h.payload)
        assert doc["_key"] not in rows, doc
        rows[doc["_key"]] = (h.slug, doc["n"], doc["_id"])
    return rows


def setup(db):
    db.execute("CREATE TABLE orders (n INTEGER)")
    db.execute("INSERT INTO orders (_key, n) VALUES ($1, $2), ($3, $4)", ["a", 1, "b", 2])
    db.link("orders/a", "orders/b", "NEXT")
    db.execute("ALTER TABLE orders RENAME TO orders_2023")
    db.execute("CREATE TABLE orders (n INTEGER)")


def test_the_issue_statements_keep_the_archive(tmp_path):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        setup(db)
        assert raises(db.execute, "INSERT INTO orders (_key, n) VALUES ($1, $2)", ["a", 100]) == REFUSAL
        assert db.execute("INSERT INTO orders_2023 (_key, n) VALUES ($1, $2)", ["b", 7]) == 1
        expected = {"a": ("orders/a", 1, "orders/a"), "b": ("orders/b", 7, "orders/b")}
        assert archived(db) == expected
        assert db.query("SELECT * FROM orders") == []
    for step in ("replayed", "compacted"):
        with quendal.DB(path) as db:
            assert archived(db) == expected, step
            assert [e.to_slug for e in db.edges_from("orders/a")] == ["orders/b"], step
            db.compact()


# Each refused INSERT writes nothing and appends nothing to the log.
@pytest.mark.parametrize("sql, params", [
    ("INSERT INTO orders (_key, n) VALUES ($1, $2)", ["a", 100]),
    ("INSERT INTO orders (_key, n) VALUES ('c', 3), ('a', 100)", None),
])
def test_an_insert_onto_a_row_of_another_table_is_refused(tmp_path, sql, params):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        setup(db)
        before = {s: db.get(s) for s in db.all_slugs()}
        log = os.path.getsize(os.path.join(path, "wal.log"))
        args = (sql,) if params is None else (sql, params)
        assert raises(db.execute, *args) == REFUSAL
        assert {s: db.get(s) for s in db.all_slugs()} == before
        assert os.path.getsize(os.path.join(path, "wal.log")) == log


def test_inside_a_transaction_the_refused_insert_stops_the_commit():
    db = quendal.DB()
    setup(db)
    for sql in ("BEGIN", "INSERT INTO orders_2023 (_key, n) VALUES ('a', 5)",
                "INSERT INTO orders (_key, n) VALUES ('a', 100)", "INSERT INTO orders (_key, n) VALUES ('z', 9)"):
        db.execute(sql)
    assert raises(db.execute, "COMMIT") == REFUSAL
    # What ran before the refused INSERT stays; nothing after it ran.
    assert archived(db) == {"a": ("orders/a", 5, "orders/a"), "b": ("orders/b", 2, "orders/b")}
    assert db.query("SELECT * FROM orders") == []


def test_inserts_into_the_renamed_table_replace_its_rows_where_they_are():
    db = quendal.DB()
    setup(db)
    db.put_vector("orders/a", "emb", [1.0, 0.0])
    assert db.execute("INSERT INTO orders_2023 (_key, n) VALUES ('a', 10), ('c', 30)") == 2
    db.execute("BEGIN")
    db.execute("INSERT INTO orders_2023 (_key, n) VALUES ('b', 20)")
    db.execute("COMMIT")
    assert archived(db) == {"a": ("orders/a", 10, "orders/a"), "b": ("orders/b", 20, "orders/b"),
                            "c": ("orders_2023/c", 30, "orders_2023/c")}
    assert [e.to_slug for e in db.edges_from("orders/a")] == ["orders/b"]
    assert db.get_vector("orders/a", "emb") == [1.0, 0.0]
    # UPDATE and DELETE by `_key` find the renamed rows too.
    assert db.execute("UPDATE orders_2023 SET n = 11 WHERE _key = 'a'") == 1
    assert db.execute("DELETE FROM orders_2023 WHERE _key = 'b'") == 1
    assert {k: v[1] for k, v in archived(db).items()} == {"a": 11, "c": 30}
    # The new table takes keys the archive does not hold.
    assert db.execute("INSERT INTO orders (_key, n) VALUES ('b', 1), ('d', 2)") == 2
    assert sorted(h.slug for h in db.query("SELECT * FROM orders")) == ["orders/b", "orders/d"]


def test_put_and_a_node_of_no_table_keep_their_meaning(tmp_path):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        setup(db)
        db.put("orders/z", json.dumps({"note": "of no table"}))
        assert db.execute("INSERT INTO orders (_key, n) VALUES ('z', 3)") == 1
        # put stores under the slug whatever it held, and its log entry
        # replays as written.
        db.put("orders/a", json.dumps({"_collection": "orders", "n": 100}))
    with quendal.DB(path) as db:
        assert sorted(h.slug for h in db.query("SELECT * FROM orders")) == ["orders/a", "orders/z"]
        assert list(archived(db)) == ["b"]


def test_labels_see_the_renamed_rows_under_the_new_name():
    db = quendal.DB()
    setup(db)
    db.execute("INSERT INTO orders (_key, n) VALUES ('c', 3)")
    assert db.execute("MATCH (o:orders_2023) INSERT (o)-[:IN]->(years/y2023)") == 2
    assert sorted(e.from_slug for e in db.edges_to("years/y2023")) == ["orders/a", "orders/b"]
    q = "SELECT b._key AS k FROM MATCH (a:orders_2023)-[:NEXT]->(b:{}) "
    assert [json.loads(h.payload) for h in db.query(q.format("orders_2023"))] == [{"k": "b"}]
    assert db.query(q.format("orders")) == []
