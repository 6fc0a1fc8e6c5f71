"""Statements on a directory database: the frames they append to wal.log
(COMMIT's TxnBegin and TxnEnd, CREATE TABLE, the logical or physical
UPDATE), what a reopen replays of them, the group a crash cuts off, the
flushes to disk per statement and per COMMIT, and the log form after
COMPACT and SET WAL_FORMAT."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

import pytest

import quendal


def frame(payload):
    n = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(n + payload)) + n + payload


def frames_of(log):
    out, at = [], 0
    while at + 8 <= len(log):
        (n,) = struct.unpack_from("<I", log, at + 4)
        out.append(log[at + 8:at + 8 + n])
        at += 8 + n
    return out


def wal(d):
    return os.path.join(d, "wal.log")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def appended(d, action):
    before = read(wal(d))
    action()
    after = read(wal(d))
    assert after.startswith(before)
    return after[len(before):]


def ops(data):
    return [p[0] for p in frames_of(data)]


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


def test_commit_and_create_table_frames(d):
    db = quendal.DB(d)
    db.execute("BEGIN")
    assert appended(d, lambda: db.execute("COMMIT")) == bytes.fromhex(
        "2507906C010000000B8692F4F2010000000C")
    assert ops(appended(d, lambda: db.execute("CREATE TABLE t (a TEXT)"))) == [5]
    # A committed group: TxnBegin, the statements' own entries, TxnEnd.
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, a) VALUES ('x', 'y')")
    assert ops(appended(d, lambda: db.execute("COMMIT"))) == [11, 0, 12]
    # Queued and rolled back: nothing is logged.
    db.execute("BEGIN")
    assert appended(d, lambda: db.execute("INSERT INTO t (_key, a) VALUES ('z', 'y')")) == b""
    assert appended(d, lambda: db.execute("ROLLBACK")) == b""
    db.close()


def test_update_is_logged_logically_only_when_it_replays_alike(d, capfd):
    db = quendal.DB(d)
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    assert ops(appended(d, lambda: db.execute("UPDATE t SET x = 1 WHERE n > 1"))) == [0]
    assert db.execute("SET WAL_MODE = logical") == 0
    assert ops(appended(d, lambda: db.execute("UPDATE t SET x = 2 WHERE n > 1"))) == [13]
    # A plan nested deeper than its JSON reads back: one Put per node.
    deep = "UPDATE t SET x = 3 WHERE " + "NOT " * 130 + "n = 1"
    assert ops(appended(d, lambda: db.execute(deep))) == [0]  # NOT 130 times: n = 1
    before = {s: db.get(s) for s in db.all_slugs()}
    db.close()
    time.sleep(0.01)
    db = quendal.DB(d)
    assert capfd.readouterr().err == ""
    assert {s: db.get(s) for s in db.all_slugs()} == before
    db.close()


def state(db):
    slugs = sorted(db.all_slugs())
    return {
        "docs": {s: db.get(s) for s in slugs},
        "edges": sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json or "")
                        for s in slugs + ["city/oslo"] for e in db.edges_from(s)),
        "vectors": {s: db.get_vector(s, "v") for s in slugs},
        "ddl": [db.schema_ddl(t) for t in ("people", "p")],
        "rows": sorted(h.slug for h in db.query("SELECT * FROM people WHERE age > 20")),
    }


def test_reopen_replays_every_statement(d, capfd):
    db = quendal.DB(d)
    db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
    db.execute("CREATE TABLE p (first TEXT, full TEXT GENERATED ALWAYS AS (first || '!') STORED)")
    db.execute("INSERT INTO people (name, age) VALUES ('Ann', 30)")
    db.execute("INSERT INTO people (_key, name, age, v) VALUES ('b', 'Bo', 40, [1, 2]), ('c', 'Cy', 18, [3, 4])")
    db.execute("INSERT INTO p (_key, first) VALUES ('a', 'Al')")
    db.execute("UPDATE people SET age = 41 WHERE _key = 'b'")
    db.execute("UPDATE p SET first = 'Ed'")
    db.execute("SET WAL_MODE = logical")
    db.execute("UPDATE people SET seen = true WHERE age > 20")
    db.execute("DELETE FROM people WHERE age < 20")
    db.execute("INSERT ('people/b')-[:knows {since: 2020}]->('p/a')")
    db.execute("MATCH (q:people) WHERE q.age > 20 INSERT (q)-[:lives]->(city/oslo)")
    db.execute("UPDATE ('people/b')-[:knows]->('p/a') SET since = 2021")
    db.execute("BEGIN")
    db.execute("INSERT INTO people (_key, name, age) VALUES ('d', 'Di', 50)")
    db.execute("DELETE ('people/b')-[:knows]->('p/a')")
    db.execute("COMMIT")
    db.execute("BEGIN")
    db.execute("INSERT INTO people (_key, name, age) VALUES ('e', 'Ed', 60)")
    db.execute("ROLLBACK")
    before = state(db)
    db.close()
    time.sleep(0.01)
    db = quendal.DB(d)
    assert capfd.readouterr().err == ""
    assert state(db) == before
    db.close()


def test_a_group_cut_off_by_a_crash_is_dropped(d, capfd):
    db = quendal.DB(d)
    db.execute("INSERT INTO t (_key, n) VALUES ('keep', 1)")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO t (_key, n) VALUES ('b', 2)")
    db.execute("COMMIT")
    db.close()
    log = read(wal(d))
    with open(wal(d), "wb") as f:
        f.write(log[:-9])  # the TxnEnd frame
    db = quendal.DB(d)
    assert "incomplete transaction" in capfd.readouterr().err
    assert sorted(db.all_slugs()) == ["t/keep"]
    db.close()


def test_a_replayed_create_table_is_stored_under_its_schemas_own_name(d, capfd):
    db = quendal.DB(d)
    db.execute("SET WAL_FORMAT = json")
    (entry,) = frames_of(appended(d, lambda: db.execute("CREATE TABLE y (name TEXT)")))
    ddl = db.schema_ddl("y")
    db.close()
    logged = json.loads(entry)
    assert (logged["op"], logged["collection"]) == ("create_table", "y")
    # The entry's collection field names another table; the schema's text wins.
    forged = json.dumps({"op": "create_table", "collection": "x", "schema_json": logged["schema_json"]})
    with open(wal(d), "wb") as f:
        f.write(b"QDWJ\x01\x00\x00\x00" + frame(forged.encode()))
    db = quendal.DB(d)
    assert capfd.readouterr().err == ""
    assert (db.schema_ddl("y"), db.schema_ddl("x")) == (ddl, None)
    db.close()


def test_compact_and_wal_format_statements_on_a_directory(d):
    db = quendal.DB(d)
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    # COMPACT is never queued: inside a group it runs at once.
    db.execute("BEGIN")
    assert db.execute("COMPACT") == 0
    assert os.path.exists(os.path.join(d, "snapshot.json"))
    assert db.execute("ROLLBACK") == 0
    assert db.execute("SET WAL_FORMAT = json") == 0
    added = appended(d, lambda: db.remove("t/a"))
    assert frames_of(added)[0].startswith(b"{")
    assert db.execute("SET WAL_FORMAT = binary") == 0
    added = appended(d, lambda: db.remove("t/b"))
    assert added == frame(b"\x01" + struct.pack("<I", 3) + b"t/b")
    db.put("t/c", '{"_collection":"t","n":3}')
    db.close()
    db = quendal.DB(d)
    assert [h.slug for h in db.query("SELECT * FROM t")] == ["t/c"]
    db.close()


FLUSH_CHILD = r"""
import sys
import quendal
d, what = sys.argv[1], sys.argv[2]
db = quendal.DB(d)
if what == "commit_os":
    db.execute("SET WAL_SYNC = os")
if what.startswith("commit"):
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("DELETE FROM t WHERE n > 1")
    db.execute("COMMIT")
else:
    for statement in what.split("; "):
        db.execute(statement)
db.close()
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("what", [
    "commit", "commit_os",
    "INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)",
    "DELETE FROM t WHERE n > 0",
    "UPDATE t SET m = 1",
    "INSERT ('a/1')-[:t]->('b/1'), ('a/1')-[:u]->('b/1')",
    "MATCH (p:t) INSERT (p)-[:R]->('x/1')",
    "CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t",
    "CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t; REFRESH MATERIALIZED VIEW v",
])
def test_one_flush_to_disk_per_statement_and_per_commit(d, tmp_path, what):
    db = quendal.DB(d)
    db.execute("INSERT INTO t (_key, n) VALUES ('x', 1), ('y', 2)")
    db.close()
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", str(trace),
                    sys.executable, "-c", FLUSH_CHILD, d, what], check=True, capture_output=True)
    calls = [line for line in trace.read_text().splitlines() if "wal.log>" in line]
    # One per statement: COMMIT's group is one.
    assert len(calls) == (1 if what.startswith("commit") else len(what.split("; "))), calls
