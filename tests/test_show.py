"""SHOW statements through DB.show and through DB.query without parameters:
tables, edge shapes, columns and DDL, and the parse errors of the forms."""

import json

import pytest

import quendal


def raises(fn, *args):
    with pytest.raises(OSError) as e:
        fn(*args)
    return str(e.value)


def payloads(hits):
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


@pytest.fixture
def db():
    db = quendal.DB()
    db.put("users/u1", json.dumps({"_collection": "users", "name": "A", "age": 30}))
    db.put("users/u2", json.dumps({"_collection": "users", "name": "B", "score": 2.5, "tags": [], "x": None}))
    db.put("orders/o1", json.dumps({"_collection": "orders", "total": 10}))
    db.link("users/u1", "orders/o1", "placed")
    db.link("users/u2", "orders/o1", "placed")
    db.link("users/u1", "users/u2", "knows")
    return db


def size(db, *slugs):
    return sum(len(db.get(s).encode()) for s in slugs)


def test_show_tables(db):
    assert payloads(db.show("SHOW TABLES")) == [
        {"count": 1, "name": "orders", "size_bytes": size(db, "orders/o1")},
        {"count": 2, "name": "users", "size_bytes": size(db, "users/u1", "users/u2")},
    ]
    db.execute("CREATE TABLE empty (a TEXT)")
    assert payloads(db.show("SHOW TABLES"))[0] == {"count": 0, "name": "empty", "size_bytes": 0}


def test_show_edges(db):
    placed = {"count": 2, "from": "users", "to": "orders", "type": "placed"}
    knows = {"count": 1, "from": "users", "to": "users", "type": "knows"}
    assert sorted(payloads(db.show("SHOW EDGES")), key=json.dumps) == sorted([placed, knows], key=json.dumps)
    assert payloads(db.show("SHOW EDGES FROM users")) == [
        {"count": 1, "from": "users", "type": "knows"}, {"count": 2, "from": "users", "type": "placed"}]
    assert payloads(db.show("SHOW EDGES FROM users TO orders")) == [placed]
    assert payloads(db.show("SHOW EDGES TO orders")) == [placed]
    # An edge to a node that is not stored counts only where the peer is
    # not looked at.
    db.link("users/u1", "ghost/g", "placed")
    assert payloads(db.show("SHOW EDGES FROM users"))[1]["count"] == 3
    assert [r["count"] for r in payloads(db.show("SHOW EDGES")) if r["type"] == "placed"] == [2]


def test_show_collection_infers_fields(db):
    assert payloads(db.show("SHOW users")) == [
        {"field": "_key", "source": "inferred", "type": "TEXT"},
        {"field": "age", "source": "inferred", "type": "INTEGER"},
        {"field": "name", "source": "inferred", "type": "TEXT"},
        {"field": "score", "source": "inferred", "type": "REAL"},
        {"field": "tags", "source": "inferred", "type": "VECTOR"},
    ]


def test_show_declared_table(db):
    db.execute("CREATE TABLE people (email TEXT)")
    rows = payloads(db.show("SHOW people"))
    assert len(rows) == 4
    assert rows[0] == {"field": "_key", "primary_key": True, "source": "declared", "type": "TEXT"}
    ddl = [{"ddl": "CREATE TABLE people (_key TEXT PRIMARY KEY, email TEXT, _created_unix INTEGER, "
                   "_updated_unix INTEGER)"}]
    assert payloads(db.show("SHOW CREATE TABLE people")) == ddl
    assert payloads(db.show("SHOW TABLE people")) == ddl
    assert payloads(db.show("SHOW CREATE TABLE nope")) == [{"ddl": "-- no CREATE TABLE declared for 'nope'"}]
    assert payloads(db.show("SHOW CREATE TABLE Order")) == [{"ddl": "-- no CREATE TABLE declared for 'order'"}]


@pytest.mark.parametrize("sql", ["SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM x", "SHOW x"])
def test_show_on_an_empty_db(sql):
    assert quendal.DB().show(sql) == []


def test_query_routes_show_texts(db):
    expected = payloads(db.show("SHOW TABLES"))
    for sql in ("show tables", "  \n\tShow Tables", "SHOW TABLES extra words"):
        assert payloads(db.query(sql)) == expected, sql
    assert payloads(db.show("SHOW TABLE")) == expected
    assert payloads(db.show("SHOW;TABLES")) == expected
    assert raises(db.query, "SHOW TABLES", []) == "expected SELECT, got `Kw(Show)`"
    assert raises(db.query, "SHOW;TABLES").startswith("expected SELECT")
    assert raises(db.explain, "SHOW TABLES", True) == "expected SELECT, got `Kw(Show)`"


@pytest.mark.parametrize("sql, message", [
    ("", "unexpected end of input, expected SHOW"),
    ("SHOW", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"),
    ("SHOW CREATE users", 'expected TABLE, got `Ident("users")`'),
    ("SHOW CREATE TABLE", "unexpected end of input, expected identifier"),
    ("SHOW order", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Kw(Order)`"),
    ("SELECT * FROM users", "expected SHOW, got `Kw(Select)`"),
])
def test_show_parse_errors(db, sql, message):
    assert raises(db.show, sql) == message


def test_show_method_shape():
    assert quendal.DB.show.__text_signature__ == "($self, sql)"
    assert quendal.DB.show.__doc__.startswith("Execute a ``SHOW`` introspection statement.")
    db = quendal.DB()
    db.close()
    assert raises(db.show, "SHOW TABLES") == "DB is closed"
