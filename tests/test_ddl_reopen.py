"""The log entries of the index, table and ALTER statements replay: a
directory database reopened after them holds the same declarations,
tables, documents and answers."""

import json

import quendal


def state(db):
    return {
        "slugs": sorted(db.all_slugs()),
        "docs": {s: db.get(s) for s in sorted(db.all_slugs())},
        "ddl": {t: db.schema_ddl(t) for t in ("t", "u", "d", "gone")},
        "tables": [h.payload for h in db.show("SHOW TABLES")],
        "years": [h.slug for h in db.query("SELECT * FROM u WHERE years = 1")],
    }


def test_reopen_replays_the_statements(tmp_path):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        db.execute("CREATE TABLE t (name TEXT, age INTEGER)")
        db.execute("INSERT INTO t (_key, name, age) VALUES ('1', 'a', 1), ('2', 'b', 2)")
        db.execute("CREATE INDEX ON t USING btree (age)")
        db.execute("ALTER TABLE t RENAME COLUMN age TO years")
        db.execute("ALTER TABLE t RENAME TO u")
        db.put("d/1", json.dumps({"_collection": "d", "title": "hello world"}))
        db.execute("CREATE INDEX ON d USING bm25 (title)")
        db.execute("CREATE INDEX ON d USING gin (title)")
        db.execute("DROP INDEX ON d USING gin (title)")
        db.put("gone/1", json.dumps({"_collection": "gone"}))
        db.execute("DROP TABLE gone")
        before = state(db)
    with quendal.DB(path) as db:
        assert state(db) == before
        assert before["years"] == ["t/1"]
        assert [k for k, _ in db.bm25_search("title", "hello", 5)] == ["d/1"]
        assert db.execute("DROP INDEX ON u USING btree (years)") == 1
        assert db.execute("DROP INDEX IF EXISTS ON d USING gin (title)") == 0
