"""The paged and read-only opens of a database directory. A paged open
answers as the constructor's open of the same directory and writes like it;
a read-only open runs beside a writer without its lock, answers from the
database as it stood at the open, refuses every write, and never writes a
byte into the directory."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quendal
from unrecorded import as_unrecorded

READ_ONLY = "database is opened read-only"


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


def fill(db, dangling=True):
    """Documents, an index, edges with and without attributes, vectors."""
    db.execute("CREATE INDEX ON users USING btree (t)")
    db.execute("CREATE INDEX ON users USING btree (n)")
    for i, t in enumerate(["ab", "ab c", "b", "ab", "zz"]):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "t": t, "n": i}))
    for i in range(3):
        db.put(f"items/{i}", json.dumps({"_collection": "items", "w": i * 1.5}))
    db.link("users/0", "users/1", "knows")
    db.link("users/0", "users/1", "knows")  # parallel
    db.link("users/1", "items/2", "owns")
    if dangling:
        db.link("users/0", "nowhere", "knows")
    db.link_meta("users/2", "items/0", "rated", '{"_key": "r1", "stars": 4}')
    db.link_meta("users/3", "items/1", "rated", '{"stars": 2, "tag": "x"}')
    db.put_vector("users/0", "emb", [0.5, 1.0])


def later_writes(db):
    """Logged writes after the checkpoint, compacted nodes among them."""
    db.put("users/5", json.dumps({"_collection": "users", "t": "b", "n": 5}))
    db.put("users/1", json.dumps({"_collection": "users", "t": "ab", "n": 11}))
    db.unlink("users/0", "users/1", "knows")
    db.remove("items/1")


QUERIES = [
    "SELECT * FROM users ORDER BY t",
    "SELECT * FROM users WHERE n >= 1 AND n < 4",
    "SELECT COUNT(*) AS n FROM users",
    "SELECT t, COUNT(*) AS n FROM users GROUP BY t ORDER BY t",
    "SELECT * FROM items ORDER BY w DESC",
    "SELECT * FROM users WHERE t = 'ab' ORDER BY n DESC",
    "SELECT a._key, b._key FROM MATCH (a:users)-[:knows]->(b)",
]


def edges(es):
    return sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in es)


def answers(db):
    slugs = sorted(db.all_slugs())
    ends = slugs + ["nowhere", "ghost"]
    out = {
        "docs": {s: db.get(s) for s in ends},
        "contains": {s: db.contains(s) for s in ends},
        "counts": (db.node_count(), db.edge_count()),
        "out": {s: edges(db.edges_from(s)) for s in ends},
        "in": {s: edges(db.edges_to(s)) for s in ends},
        "between": edges(db.edges_between("users/0", "users/1")),
        "collections": sorted(db.collection_names()),
        "ddl": db.schema_ddl("users"),
        "vector": db.get_vector("users/0", "emb"),
    }
    for q in QUERIES:
        rows = [(h.slug, h.payload) for h in db.query(q)]
        out[q] = rows if "ORDER BY" in q else sorted(rows)
    # users/0 and users/3 tie on t: they come in member order, which a
    # reopen after the checkpoint changes, as it does the unordered rows.
    tied = out[QUERIES[0]]
    out[QUERIES[0]] = ([json.loads(p)["t"] for _, p in tied], sorted(tied))
    return out


def build(d, compacted=True, later=True, dangling=True):
    with quendal.DB(d) as db:
        fill(db, dangling)
        if compacted:
            db.compact()
        if later:
            later_writes(db)
        return answers(db)


def fingerprint(d):
    """Every file's bytes and modification time, and the directory's own."""
    files = {}
    for name in sorted(os.listdir(d)):
        p = os.path.join(d, name)
        with open(p, "rb") as f:
            files[name] = (f.read(), os.stat(p).st_mtime_ns)
    return files, os.stat(d).st_mtime_ns


# ---- The paged open.


def unrecorded(d):
    """The directory as written before checkpoint.sums existed: the files'
    own checks speak for damage or absence (test_damage.py covers the
    record)."""
    as_unrecorded(d)


@pytest.mark.parametrize("compacted,later", [(True, True), (True, False), (False, True)])
def test_paged_open_answers_as_the_full_open(d, compacted, later):
    expected = build(d, compacted, later)
    with quendal.DB.open_paged(d) as db:
        assert answers(db) == expected
    with quendal.DB(d) as db:
        assert answers(db) == expected


def test_paged_lookups_before_any_other_call_answer_from_the_files(d):
    # Without a later log the files stay mapped until a call needs more
    # than the lookups of one node (an edge to no node keeps them loaded).
    expected = build(d, compacted=True, later=False, dangling=False)
    with quendal.DB.open_paged(d) as db:
        for s in expected["docs"]:
            assert db.get(s) == expected["docs"][s]
            assert db.contains(s) == expected["contains"][s]
            assert edges(db.edges_from(s)) == expected["out"][s]
            assert edges(db.edges_to(s)) == expected["in"][s]
        assert answers(db) == expected


def test_paged_damaged_block_fails_the_first_call_that_loads(d):
    build(d, compacted=True, later=False, dangling=False)
    unrecorded(d)
    p = os.path.join(d, "slugs.bin")
    with open(p, "r+b") as f:  # the second offset of the table, past the end
        f.seek(24 + 8)
        f.write((os.path.getsize(p) + 100).to_bytes(8, "little"))
    with quendal.DB.open_paged(d) as db:
        for _ in range(2):  # compact loads the files first
            with pytest.raises(OSError, match="topology: slugs.bin is damaged"):
                db.compact()


def test_paged_open_without_edgemeta_and_spatial_files(d):
    # The edges answer without attributes; loading the files, which a
    # compaction would then write back without them, is refused instead.
    build(d, compacted=True, later=False, dangling=False)
    unrecorded(d)
    for name in ("edgemeta.bin", "spatial.bin"):
        os.remove(os.path.join(d, name))
    before = fingerprint(d)
    with quendal.DB.open_paged(d) as db:
        assert edges(db.edges_from("users/2")) == [("users/2", "items/0", "rated", "None")]
        for _ in range(2):
            with pytest.raises(OSError, match="topology: edgemeta.bin is damaged"):
                db.compact()
    assert fingerprint(d) == before


def test_paged_writes_match_a_full_open_of_a_copy(tmp_path):
    d = str(tmp_path / "a")
    build(d, compacted=True, later=False)
    copy = str(tmp_path / "b")
    subprocess.run(["cp", "-r", d, copy], check=True)

    def writes(db):
        later_writes(db)
        db.put("items/0", json.dumps({"_collection": "users", "t": "moved", "n": 9}))
        db.unlink_where("users/3", "items/1", "rated", '{"tag": "x"}')
        db.update_edge("users/2", "items/0", "rated", "{}", '{"stars": 5}')
        db.link_meta("users/2", "items/2", "rated", '{"_key": "r1", "stars": 1}')
        db.execute("UPDATE users SET n = 7 WHERE t = 'zz'")
        db.execute("DELETE FROM users WHERE t = 'b'")
        db.put_vector("users/1", "emb", [1.0, 0.0])

    def stable(a):
        # Documents written during the check carry their own stamps.
        a = dict(a)
        a["docs"] = {s: (json.loads(v) if v else v) for s, v in a["docs"].items()}
        for v in a["docs"].values():
            if isinstance(v, dict):
                v.pop("_updated_unix", None)
                v.pop("_created_unix", None)
        return {k: v for k, v in a.items() if k not in QUERIES}

    with quendal.DB.open_paged(d) as paged, quendal.DB(copy) as full:
        writes(paged)
        writes(full)
        assert stable(answers(paged)) == stable(answers(full))
        before = answers(paged)
        paged.compact()
        assert answers(paged) == before
    for reopen in (quendal.DB.open_paged, quendal.DB):
        with reopen(d) as db:
            assert answers(db) == before


def test_paged_open_takes_the_lock(d):
    build(d)
    with quendal.DB(d):
        with pytest.raises(OSError, match="database is locked by another process"):
            quendal.DB.open_paged(d)


def test_paged_open_without_collections_bin_opens_as_the_full_open(d):
    expected = build(d)
    unrecorded(d)
    os.remove(os.path.join(d, "collections.bin"))
    with quendal.DB(d) as full:
        expected = answers(full)
    with quendal.DB.open_paged(d) as db:
        assert answers(db) == expected


def test_paged_open_leaves_out_the_file_of_a_dropped_index(d):
    """A field-index file that the snapshot names no index for (here the
    file of a dropped index, put back) is never used: a paged open answers
    and explains as the full open, and its checkpoint deletes the file."""
    build(d, compacted=True, later=False)
    (name,) = [n for n in os.listdir(d) if n.startswith("fieldidx_") and n.endswith("_74.bin")]
    stray = open(os.path.join(d, name), "rb").read()
    with quendal.DB(d) as db:
        db.execute("DROP INDEX ON users USING btree (t)")
        db.put("users/4", json.dumps({"_collection": "users", "t": "ab", "n": 4}))
        db.compact()
    assert name not in os.listdir(d)
    open(os.path.join(d, name), "wb").write(stray)
    probe = "SELECT * FROM users WHERE t = 'ab'"

    def seen(db):
        return answers(db), sorted(h.slug for h in db.query(probe)), [h.payload for h in db.explain(probe)]

    with quendal.DB(d) as full:
        expected = seen(full)
    assert "btree" not in str(expected[2])
    with quendal.DB.open_paged(d) as db:
        assert seen(db) == expected
        db.compact()
    assert name not in os.listdir(d)
    with quendal.DB(d) as db:
        assert seen(db) == expected


def damage_cut(path, n):
    with open(path, "r+b") as f:
        f.truncate(n)


def damage_magic(path):
    with open(path, "r+b") as f:
        f.seek(1)
        b = f.read(1)
        f.seek(1)
        f.write(bytes([b[0] ^ 0xFF]))


def damage_version(path, v):
    with open(path, "r+b") as f:
        f.seek(8)
        f.write(v.to_bytes(4, "little"))


def damage_short_idx(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:-16])


@pytest.mark.parametrize("name,damage,message", [
    ("nodes.bin", lambda p: damage_cut(p, 15), "topology: bad or missing magic"),
    ("nodes.bin", damage_magic, "topology: bad or missing magic"),
    ("dict.bin", lambda p: damage_version(p, 3), "topology: version 3 newer than supported 2"),
    ("idx.bin", damage_short_idx, "topology: idx.bin is damaged"),
])
def test_paged_open_refuses_damaged_topology_files(d, name, damage, message):
    build(d, later=False)
    unrecorded(d)
    damage(os.path.join(d, name))
    with pytest.raises(OSError) as e:
        quendal.DB.open_paged(d)
    assert str(e.value) == message


# ---- The read-only open.


def torn_log(d):
    expected = build(d, compacted=True, later=True)
    with open(os.path.join(d, "wal.log"), "ab") as f:
        f.write(b"\x01\x02\x03\x04\x40\x00\x00\x00partial")
    return expected


@pytest.mark.parametrize("prepare", [
    lambda d: build(d, compacted=False, later=True),
    lambda d: build(d, compacted=True, later=True),
    torn_log,
], ids=["log-only", "compacted-with-log", "torn-last-frame"])
def test_read_only_open_writes_nothing(d, prepare, capfd):
    expected = prepare(d)
    before = fingerprint(d)
    db = quendal.DB.open_read_only(d)
    assert answers(db) == expected
    assert fingerprint(d) == before
    for call in refused_calls():
        with pytest.raises(OSError):
            call(db)
    assert answers(db) == expected
    db.close()
    assert fingerprint(d) == before
    # A torn tail with no writer holding db.lock gets the writable open's
    # notice, without its advice to compact, which this handle cannot.
    err = capfd.readouterr().err
    assert ("corrupted frame" in err) == (prepare is torn_log)
    assert "compact()" not in err


def refused_calls():
    return [
        lambda db: db.put("users/9", '{"_collection": "users"}'),
        lambda db: db.remove("users/0"),
        lambda db: db.put_many([("a", "{}")]),
        lambda db: db.put_vector("users/0", "emb", [1.0, 1.0]),
        lambda db: db.link("a", "b", "t"),
        lambda db: db.link_meta("a", "b", "t", '{"w": 1}'),
        lambda db: db.link_many([("a", "b", "t")]),
        lambda db: db.unlink("users/0", "users/1", "knows"),
        lambda db: db.unlink_where("users/0", "users/1", "knows", "{}"),
        lambda db: db.update_edge("users/2", "items/0", "rated", "{}", '{"stars": 1}'),
        lambda db: db.compact(),
    ]


@pytest.mark.parametrize("i", range(11))
def test_read_only_write_methods_raise_their_message(d, i):
    expected = build(d)
    with quendal.DB.open_read_only(d) as db:
        with pytest.raises(OSError) as e:
            refused_calls()[i](db)
        assert str(e.value) == READ_ONLY
        assert answers(db) == expected


WRITING_STATEMENTS = [
    "INSERT INTO users (_key, t) VALUES ('u9', 'q')",
    "UPDATE users SET n = 1",
    "DELETE FROM users",
    "INSERT ('users/0')-[:knows]->('users/2')",
    "DELETE ('users/0')-[:knows]->('users/1')",
    "CREATE TABLE things (a TEXT)",
    "CREATE INDEX ON items USING btree (w)",
    "DROP TABLE items",
    "DROP INDEX ON users USING btree (t)",
    "ALTER TABLE users ADD COLUMN z TEXT",
    "REINDEX ON users USING btree (t)",
    "CREATE MATERIALIZED VIEW v AS SELECT * FROM users",
    "COMPACT",
    "SET WAL_FORMAT = JSON",
]


@pytest.mark.parametrize("sql", WRITING_STATEMENTS)
def test_read_only_writing_statements_are_refused(d, sql):
    expected = build(d)
    with quendal.DB.open_read_only(d) as db:
        with pytest.raises(Exception) as e:
            db.execute(sql)
        assert str(e.value) == "invalid value: " + READ_ONLY
        assert answers(db) == expected


def test_read_only_statements_that_change_no_file_run(d):
    expected = build(d)
    before = fingerprint(d)
    with quendal.DB.open_read_only(d) as db:
        for sql in ["BEGIN", "COMMIT", "BEGIN", "ROLLBACK", "SET WAL_MODE = LOGICAL", "SET WAL_SYNC = FULL"]:
            db.execute(sql)
        db.begin_bulk()
        db.end_bulk()
        assert answers(db) == expected
    assert fingerprint(d) == before


def test_read_only_open_of_a_missing_directory_creates_nothing(tmp_path):
    d = tmp_path / "missing"
    with pytest.raises(OSError):
        quendal.DB.open_read_only(str(d))
    assert not d.exists()


# ---- Beside a live writer in another process.

WRITER = textwrap.dedent("""
    import json, sys, quendal
    db = quendal.DB(sys.argv[1])
    for line in sys.stdin:
        cmd = line.split()
        if cmd[0] == "put":
            db.put(cmd[1], json.dumps({"_collection": "c", "v": cmd[2]}))
            db.link("hub", cmd[1], "has")
        elif cmd[0] == "compact":
            db.compact()
        print("ok", flush=True)
""")


class Writer:
    def __init__(self, d):
        env = dict(os.environ)
        self.p = subprocess.Popen([sys.executable, "-c", WRITER, d], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)

    def __call__(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline().strip() == "ok"

    def kill(self):
        self.p.kill()
        self.p.wait()


def view(db):
    return sorted((s, json.loads(db.get(s))["v"]) for s in db.all_slugs()), edges(db.edges_from("hub"))


def test_read_only_beside_a_live_writer(d):
    os.makedirs(d)
    w = Writer(d)
    try:
        for i in range(5):
            w(f"put n{i} a")
        w("compact")
        for i in range(5, 8):
            w(f"put n{i} a")
        with pytest.raises(OSError, match="database is locked by another process"):
            quendal.DB(d)
        with pytest.raises(OSError, match="database is locked by another process"):
            quendal.DB.open_paged(d)
        ro = quendal.DB.open_read_only(d)
        seen = view(ro)
        assert [s for s, _ in seen[0]] == [f"n{i}" for i in range(8)]
        assert len(seen[1]) == 8
        for i in range(8, 12):
            w(f"put n{i} b")
        w("put n0 changed")
        w("compact")
        w("put n12 c")
        assert view(ro) == seen
        ro.close()
        with quendal.DB.open_read_only(d) as again:
            now = view(again)
        assert len(now[0]) == 13 and dict(now[0])["n0"] == "changed"
    finally:
        w.kill()
    with quendal.DB(d) as db:
        assert view(db) == now


PAGED_WRITER = textwrap.dedent("""
    import sys, quendal
    d, r = sys.argv[1], sys.argv[2]
    db = quendal.DB.open_paged(d)
    for i in range(100000):
        db.put(f"w{r}/{i}", '{"_collection": "w", "i": %d}' % i)
        db.link("hub", f"w{r}/{i}", "has")
        print(f"w{r}/{i}", flush=True)
        if i % 10 == 9:
            db.compact()
""")


def test_kill_of_a_paged_writer_loses_no_acknowledged_write(d):
    import collections
    import random
    import time
    rng = random.Random(25)
    with quendal.DB(d) as db:
        db.put("w-seed", '{"_collection": "w"}')
        db.compact()
    acked = []
    for r in range(7):
        p = subprocess.Popen([sys.executable, "-c", PAGED_WRITER, d, str(r)], stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + rng.uniform(0.05, 0.4)
        line = p.stdout.readline()  # at least one write per round
        while line and time.monotonic() < deadline:
            acked.append(line.strip())
            line = p.stdout.readline()
        p.kill()
        p.wait()
        with quendal.DB(d) as db:
            hub = collections.Counter(str(e.to_slug) for e in db.edges_from("hub"))
            for slug in acked:
                assert db.contains(slug), slug
                assert hub[slug] == 1, slug
    assert len(acked) > 20
