"""Statement refusals seen from Python: every text below fails to parse,
and DB.execute raises IOError with the parser's message. The parser itself is
tested in tests/cpp/sql_statement_test.cpp."""

import json

import pytest

import quendal
from every_handle import HANDLES


STATEMENTS = "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK"
NAMED_TARGET = "named target like (classroom/C) or (:label {_key: val})"
EDGE_KEY = "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"
ROW_IDENTITY = ("invalid value: cannot UPDATE {} (row identity); "
                "INSERT the row under the new key and DELETE the old one instead")

REFUSALS = [
    ("", None, f"unexpected end of input, expected {STATEMENTS}"),
    (" ;; ", None, f"unexpected end of input, expected {STATEMENTS}"),
    ("SELECT * FROM t", None, f"expected {STATEMENTS}, got `Kw(Select)`"),
    ("create materialized view v as", None, 'expected TABLE, got `Ident("materialized")`'),
    ("refresh view", None, f'expected {STATEMENTS}, got `Ident("refresh")`'),
    ("DROP", None, "expected TABLE or INDEX, got `Eof`"),
    ("DROP TABLE IF t", None, 'expected EXISTS, got `Ident("t")`'),
    ("DROP TABLE x.users", None, 'schema "x" does not exist'),
    ("DROP INDEX idx", None, 'expected ON, got `Ident("idx")`'),
    ("DROP INDEX ON t USING fulltext (a)", None,
     "expected BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH, got `FULLTEXT`"),
    ("REINDEX ON docs USING fulltext (a)", None,
     "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `fulltext`"),
    ("SET WAL_SYNC full", None, 'expected =, got `Ident("full")`'),
    ("SET FOO = 1", None, "expected WAL_FORMAT, WAL_MODE, or WAL_SYNC, got `FOO`"),
    ("SET WAL_FORMAT = xml", None, "expected json or binary, got `xml`"),
    ("SET WAL_SYNC = FULLY", None, "expected full, barrier, or os, got `fully`"),
    ("CREATE TABLE t (id TEXT PRIMARY KEY)", None, "expected ), got `Kw(Primary)`"),
    ("CREATE TABLE t (x VARCHAR)", None,
     "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `VARCHAR`"),
    ("CREATE TABLE t (id TEXT DEFAULT NOW)", None, 'expected ), got `Ident("NOW")`'),
    ("CREATE TABLE $1 (a TEXT)", ["t"], "expected identifier, got `Param(1)`"),
    ("CREATE TABLE t (a TEXT DEFAULT UUIDV5($1, $2))", ["ns", 5], "parameter $2: expected string"),
    ("CREATE TABLE t (g TEXT GENERATED AS (concat_ws(sep, a)))", None,
     'expected string literal, got `Ident("sep")`'),
    ("CREATE TABLE t (g TEXT GENERATED AS (" + "lower(" * 33 + "x" + ")" * 33 + "))", None,
     "invalid value: generated expression nesting too deep (> 32 levels)"),
    ("ALTER TABLE t RENAME a TO b", None, 'expected COLUMN or TO, got `Ident("a")`'),
    ("ALTER TABLE t ALTER n KIND REAL", None, "expected TYPE, got `KIND`"),
    ("INSERT INTO t VALUES (1)", None, "expected (, got `Kw(Values)`"),
    ("INSERT INTO t (a, b) VALUES (1, 2), (3)", None, "field count (2) does not match value count (1)"),
    ("INSERT INTO t (_key) VALUES (7)", None, "invalid value: _key must be a string, got 7.0"),
    ("UPDATE users SET a 1", None, "expected =, got `Num(1.0)`"),
    ("UPDATE users SET a", None, "unexpected end of input, expected ="),
    ("UPDATE t SET _key = 'b' WHERE x = 1", None, ROW_IDENTITY.format("_key")),
    ("UPDATE t SET n = 1, _id = $1", ["t/b"], ROW_IDENTITY.format("_id")),
    ("DELETE FROM 'users'", None, 'expected collection name or ALL, got `Str("users")`'),
    ("DELETE FROM t WHERE price > 'abc'", None, 'expected number, got `Str("abc")`'),
    ("INSERT (people/a)-[:knows]->(people/b)", None, 'expected string literal, got `Ident("people/a")`'),
    ("INSERT ('a/1')<-[:t]-('b/1')", None, "expected -, got `BackArrow`"),
    ("UPDATE ('a/1')-[:t]->('b/1') SET e._key = 'k'", None, EDGE_KEY),
    ("MATCH (:people) INSERT (p)-[:t]->(x/1)", None,
     'expected named node like (p:people) in MATCH source, got `Some("people")`'),
    ("MATCH (p:people) INSERT (p)-[:t]->(:classroom)", None,
     f"expected {NAMED_TARGET}, got `label 'classroom' without a string _key`"),
    ("MATCH (p:people) WHERE p.name > 'M' INSERT (p)-[:t]->(x/1)", None, 'expected number, got `Str("M")`'),
    ("DELETE FROM users WHRE age > 3", None, 'expected end of statement, got `Ident("WHRE")`'),
    ("COMMIT; DROP TABLE t", None, "expected end of statement, got `Kw(Drop)`"),
    ("DELETE FROM t WHERE " + "(" * 257 + "a = 1" + ")" * 257, None,
     "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"),
    ("DELETE FROM t WHERE " + "NOT " * 300 + "a = 1", None,
     "invalid value: expression nesting too deep (> 256 levels)"),
]


@pytest.mark.parametrize("sql, params, message", REFUSALS)
def test_refused_statements_raise_ioerror(sql, params, message):
    db = quendal.DB()
    with pytest.raises(OSError) as e:
        if params is None:
            db.execute(sql)
        else:
            db.execute(sql, params)
    assert e.value.args == (message,)


def two_rows(db):
    db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "x": x})) for k, x in [("a", 1), ("b", 2)]])


# A row's key and id are its slug: UPDATE refuses them before it writes or
# logs anything, also inside a transaction, on every kind of handle.
@pytest.mark.parametrize("sql", ["UPDATE t SET _key = 'b' WHERE x = 1", "UPDATE t SET x = 5, _id = 't/b'",
                                 "UPDATE t SET _key = 'c' WHERE _key = 'a'"])
@pytest.mark.parametrize("handle", list(HANDLES))
def test_update_leaves_key_and_id_alone(tmp_path, handle, sql):
    db = HANDLES[handle](tmp_path, two_rows)
    before = {s: db.get(s) for s in ("t/a", "t/b")}
    for words in ([], ["BEGIN"]):
        for w in words:
            db.execute(w)
        with pytest.raises(OSError, match="cannot UPDATE _(key|id) .row identity.; INSERT the row"):
            db.execute(sql)
    db.execute("COMMIT")
    assert {s: db.get(s) for s in ("t/a", "t/b")} == before
    assert [h.slug for h in db.query("SELECT * FROM t WHERE _key IN ('b')")] == ["t/b"]
    db.close()
