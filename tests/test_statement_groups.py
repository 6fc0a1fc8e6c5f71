"""A statement is one unit across a crash. Run on its own, a statement that
logs two entries or more writes them between TxnBegin and TxnEnd and syncs
once; one that logs a single entry writes it alone; inside BEGIN ... COMMIT
its entries join COMMIT's group. A log that ends inside a statement's group
reopens to the state before the statement, with the incomplete-group
notice, and takes writes after it. An open whose replay may not grow
payloads.bin raises OSError and leaves the files as they were."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import quendal

PUT, REMOVE, LINK, LINK_META, UNLINK, DROP_TABLE, BEGIN, END = 0, 1, 2, 3, 4, 8, 11, 12


def read(path):
    with open(path, "rb") as f:
        return f.read()


def frames(data):
    """(offset, op byte) of each binary frame."""
    out, at = [], 0
    while at + 8 <= len(data):
        n = int.from_bytes(data[at + 4:at + 8], "little")
        out.append((at, data[at + 8]))
        at += 8 + n
    return out


def log_of(d):
    return os.path.join(d, "wal.log")


def appended_ops(d, action):
    before = len(read(log_of(d)))
    action()
    return [op for _, op in frames(read(log_of(d))[before:])]


def table(db, rows, name="t"):
    db.put_many([(f"{name}/{i}", json.dumps({"_collection": name, "n": i % 2, "id": str(i)})) for i in range(rows)])


def snapshot(db):
    """Every node and edge, for comparing states."""
    nodes = {s: json.loads(db.get(s)) for s in sorted(db.all_slugs())}
    nodes = {s: {k: v for k, v in doc.items() if k not in ("_created_unix", "_updated_unix")}
             for s, doc in nodes.items()}
    edges = sorted((e.from_slug, e.to_slug, e.edge_type) for s in nodes for e in db.edges_from(s))
    return nodes, edges


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


# (statement, the ops it appends) on t/0..t/3, n = 0, 1, 0, 1.
FRAMES = [
    ("DELETE FROM t WHERE n = 0", [BEGIN, REMOVE, REMOVE, END]),
    ("DELETE FROM t WHERE _key = '1'", [REMOVE]),
    ("DELETE FROM t WHERE n = 9", []),
    ("INSERT INTO u (_key, n) VALUES ('a', 1), ('b', 2)", [BEGIN, PUT, PUT, END]),
    ("INSERT INTO u (_key, n) VALUES ('a', 1)", [PUT]),
    ("UPDATE t SET m = 1 WHERE n = 1", [BEGIN, PUT, PUT, END]),
    ("UPDATE t SET m = 1 WHERE _key = '1'", [PUT]),
    ("MATCH (p:t) WHERE p.n < 1 INSERT (p)-[:R]->('x/1')", [BEGIN, LINK, LINK, END]),
    ("INSERT ('t/0')-[:R]->('t/1'), ('t/0')-[:S]->('t/1')", [BEGIN, LINK, LINK, END]),
    ("CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t WHERE n = 1", [BEGIN, PUT, PUT, END]),
    ("DROP TABLE t", [DROP_TABLE]),
]


@pytest.mark.parametrize("statement, ops", FRAMES)
def test_a_statement_of_several_entries_is_one_group(d, statement, ops):
    db = quendal.DB(d)
    table(db, 4)
    assert appended_ops(d, lambda: db.execute(statement)) == ops
    db.close()


def test_inside_commit_a_statement_joins_commits_group(d):
    db = quendal.DB(d)
    table(db, 4)
    db.execute("BEGIN")
    db.execute("DELETE FROM t WHERE n = 0")
    db.execute("INSERT INTO u (_key, n) VALUES ('a', 1), ('b', 2)")
    assert appended_ops(d, lambda: db.execute("COMMIT")) == [BEGIN, REMOVE, REMOVE, PUT, PUT, END]
    db.close()


def refresh(db):
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t")
    db.execute("UPDATE t SET n = 5 WHERE n = 0")
    db.execute("REFRESH MATERIALIZED VIEW v")


CUT = [
    lambda db: db.execute("DELETE FROM t WHERE n = 0"),
    lambda db: db.execute("UPDATE t SET m = 1"),
    lambda db: db.execute("INSERT INTO u (_key, n) VALUES " + ", ".join(f"('{i}', {i})" for i in range(50))),
    lambda db: db.execute("MATCH (p:t) WHERE p.n < 1 INSERT (p)-[:R]->('x/1')"),
    lambda db: db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t"),
    refresh,
]


@pytest.mark.parametrize("run", CUT, ids=["delete", "update", "insert", "match_insert", "create_view",
                                          "refresh_view"])
def test_a_log_ending_inside_a_statement_reopens_to_before_it(d, capfd, run):
    db = quendal.DB(d)
    table(db, 40)
    if run is refresh:
        # Everything up to the REFRESH stays; the REFRESH is cut.
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t")
        db.execute("UPDATE t SET n = 5 WHERE n = 0")
    before = snapshot(db)
    cut_at = len(read(log_of(d)))
    if run is refresh:
        db.execute("REFRESH MATERIALIZED VIEW v")
    else:
        run(db)
    after = snapshot(db)
    db.close()
    saved = d + "-whole"
    shutil.copytree(d, saved)
    tail = frames(read(log_of(d))[cut_at:])
    assert tail[0][1] == BEGIN and tail[-1][1] == END
    # Cut in the middle of the group, and just before its TxnEnd.
    for end in (cut_at + tail[len(tail) // 2][0], cut_at + tail[-1][0]):
        shutil.rmtree(d)
        shutil.copytree(saved, d)
        os.truncate(log_of(d), end)
        capfd.readouterr()
        db = quendal.DB(d)
        assert "had an incomplete transaction" in capfd.readouterr().err
        assert snapshot(db) == before
        # The open cut the group off: a write after it survives a reopen.
        db.put("w/1", '{"_collection": "w"}')
        db.close()
        db = quendal.DB(d)
        assert db.get("w/1") is not None
        db.close()
    shutil.rmtree(d)
    shutil.copytree(saved, d)
    db = quendal.DB(d)
    assert snapshot(db) == after
    db.close()


def test_a_statement_that_fails_midway_logs_what_it_applied(d):
    db = quendal.DB(d)
    table(db, 6)
    db.put("t/9", json.dumps({"_collection": "t", "n": 9, "id": 9}))  # a number: the view refuses it
    with pytest.raises(OSError, match="projection must include an 'id'"):
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT id, n FROM t ORDER BY n")
    held = snapshot(db)
    assert any(s.startswith("v/") for s in held[0])
    db.close()
    db = quendal.DB(d)
    assert snapshot(db) == held
    db.close()


GROW_CHILD = r"""
import resource, signal, sys
import quendal
d, limit = sys.argv[1], int(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
db = quendal.DB(d)
try:
    db.put("t/new", '{"_collection": "t", "n": 1, "pad": "%s"}' % ("x" * 5000))
    print("put returned")
except BaseException as e:
    print("put:", type(e).__name__, e)
db.close()
for _ in range(2):
    try:
        quendal.DB(d).close()
        print("open: ok")
    except BaseException as e:
        print("open:", type(e).__name__, e)
"""


def test_an_open_that_cannot_grow_the_payload_file_raises_oserror(d):
    db = quendal.DB(d)
    table(db, 200)
    db.compact()  # a short log, a long payload file
    db.close()
    payloads = os.path.join(d, "payloads.bin")
    limit = os.path.getsize(payloads)
    assert os.path.getsize(log_of(d)) < limit - 6000
    child = subprocess.run([sys.executable, "-c", GROW_CHILD, d, str(limit)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    put, *opens = child.stdout.splitlines()
    assert put.startswith("put: PanicException quendal: payload disk write failed: File too large"), put
    assert opens == [f"open: OSError quendal: the open could not write `{payloads}`: File too large"] * 2
    # The failed opens left the files as they were.
    assert os.path.getsize(payloads) == limit
    # With room again, the open applies the put whose entry was logged.
    db = quendal.DB(d)
    assert json.loads(db.get("t/new"))["n"] == 1
    assert len(db.query("SELECT * FROM t")) == 201
    db.close()
