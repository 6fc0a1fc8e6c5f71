"""Checkpoints of a directory database: compact() writes the topology files,
the field-index files and snapshot.json as one unit and starts an empty
log; the open restores them and replays only the log written since. A
failure or a crash at any step leaves either the old checkpoint with its
whole log or the new one with the log that follows it."""
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

import quendal
from unrecorded import as_unrecorded



def is_fresh_log(d):
    """wal.log is a binary header alone whose mark names a checkpoint (a
    value of 16 and up after the magic)."""
    data = open(os.path.join(d, "wal.log"), "rb").read()
    return len(data) == 8 and data[:4] == b"QDWB" and struct.unpack_from("<I", data, 4)[0] >= 16

TOPOLOGY = {
    "nodes.bin": b"QDNODE", "adj_fwd.bin": b"QDADJF", "adj_rev.bin": b"QDADJR", "idx.bin": b"QDIDX",
    "slugs.bin": b"QDSLUG", "dict.bin": b"QDDICT", "edgemeta.bin": b"QDEMET", "collections.bin": b"QDCOLL",
}


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


def write_script(db, part):
    """The writes of the log's reopen script, in two halves."""
    if part == 0:
        db.put("deep", '{"d":' + "[" * 300 + "]" * 300 + "}")
        for i in range(5):
            db.put(f"users/{i}", json.dumps({"_collection": "users", "n": i}))
        db.put("users/1", '{"_collection": "users", "n": 10, "again": true}')
        db.put("users/2", '{"_collection": "staff", "n": 2}')
        db.remove("users/3")
        db.link("hub", "users/0", "has")
        db.link("hub", "users/0", "has")
        db.link("users/0", "users/1", "knows")
        db.link("users/0", "users/1", "knows")
        db.link("users/0", "nowhere", "knows")
        db.link_meta("hub", "users/1", "rel", '{"_key": "k1", "w": 1}')
        db.link_meta("users/0", "users/4", "rel", '{"_key": "k1", "w": 2}')
        db.link_meta("users/0", "users/2", "rel", '{"_key": "k1", "w": 3}')  # re-pointed
        db.link_meta("users/0", "users/4", "rel", '{"w": 3, "tag": "a"}')
        db.put_vector("users/0", "emb", [0.5, -0.0, 1e-3])
        db.put_vector("v0", "emb", [1.0])
        return
    db.link_meta("users/0", "users/4", "rel", '{"w": 4, "tag": "b"}')
    db.unlink_where("users/0", "users/4", "rel", '{"tag": "a"}')
    db.update_edge("users/0", "users/4", "rel", '{"tag": "b"}', '{"w": 5}')
    db.link_meta("users/0", "users/2", "rel", '{"_key": "k1", "w": 6}')  # same identity
    db.link("x", "y", "t")
    db.unlink("x", "y", "t")
    db.begin_bulk()
    for i in range(20):
        db.put(f"bulk/{i}", json.dumps({"i": i}))
    db.end_bulk()
    db.put_many([(f"many/{i}", json.dumps({"_collection": "many", "i": i})) for i in range(20)])
    db.link_many([("hub", f"many/{i}", "m") for i in range(5)])


def state(db):
    slugs = sorted(db.all_slugs())
    ends = slugs + ["hub", "x", "nowhere"]
    return {
        "docs": {s: db.get(s) for s in slugs},
        "out": {s: sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in db.edges_from(s))
                for s in ends},
        "in": {s: sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in db.edges_to(s))
               for s in ends},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs + ["v0"]},
        "query": [(h.slug, h.payload) for h in db.query("SELECT * FROM users ORDER BY n")],
        "many": sorted(h.slug for h in db.query("SELECT * FROM many WHERE i > 14")),
        "counts": (db.node_count(), db.edge_count()),
    }


def leftovers(d):
    return [n for n in os.listdir(d) if n.endswith(".tmp") or n in ("wal.old", "checkpoint.commit")]


@pytest.mark.parametrize("order", ["at_end", "half_way"])
def test_reopen_after_checkpoints_gives_identical_answers(d, order):
    db = quendal.DB(d)
    write_script(db, 0)
    if order == "half_way":
        db.compact()
    write_script(db, 1)
    if order != "half_way":
        db.compact()
    before = state(db)
    db.close()
    time.sleep(0.01)
    with quendal.DB(d) as db:
        assert state(db) == before
        db.compact()
    files = {n: open(os.path.join(d, n), "rb").read() for n in TOPOLOGY}
    with quendal.DB(d) as db:
        assert state(db) == before
        db.compact()
    assert {n: open(os.path.join(d, n), "rb").read() for n in TOPOLOGY} == files


@pytest.mark.parametrize("form", ["binary", "json"])
def test_writes_replayed_from_the_log_survive_the_next_checkpoint(d, form):
    """The state an open rebuilt from the log, not the one written live, is
    what the next checkpoint keeps: a vector of a key without a node too."""
    os.makedirs(d)
    if form == "json":
        with open(os.path.join(d, "wal.log"), "wb") as f:
            f.write(b"QDWJ\x01\x00\x00\x00")
    with quendal.DB(d) as db:
        write_script(db, 0)
        write_script(db, 1)
        before = state(db)
    with quendal.DB(d) as db:
        assert state(db) == before
        db.compact()
    with quendal.DB(d) as db:
        assert state(db) == before


def test_a_compaction_leaves_one_checkpoint_and_an_empty_log(d):
    with quendal.DB(d) as db:
        db.compact()
        empty = {n: os.path.getsize(os.path.join(d, n)) for n in TOPOLOGY}
        assert open(os.path.join(d, "snapshot.json"), "rb").read() == (
            b"QDSNAP\0\0" + (3).to_bytes(8, "little") +
            b'{"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,'
            b'"nodes":[],"edges":[],"schemas":[]}')
        for i in range(30):
            db.put(f"c/{i}", json.dumps({"_collection": "c" if i % 2 else "d", "i": i}))
            db.link(f"c/{i}", f"c/{(i * 7) % 30}", "t")
        db.compact()
        assert is_fresh_log(d)
        assert leftovers(d) == []
        for name, magic in TOPOLOGY.items():
            data = open(os.path.join(d, name), "rb").read()
            assert data[:8] == magic.ljust(8, b"\0") and struct.unpack_from("<I", data, 8)[0] == 2, name
        stable = {n: open(os.path.join(d, n), "rb").read()
                  for n in ("nodes.bin", "idx.bin", "slugs.bin", "collections.bin")}
        db.compact()
        assert {n: open(os.path.join(d, n), "rb").read() for n in stable} == stable
    assert empty == {"nodes.bin": 24, "idx.bin": 24, "adj_fwd.bin": 40, "adj_rev.bin": 40, "slugs.bin": 32,
                     "edgemeta.bin": 32, "collections.bin": 32, "dict.bin": 24}


def test_compact_without_a_directory_or_after_close():
    db = quendal.DB()
    db.put("a", "{}")
    assert db.compact() is None
    db.close()
    with pytest.raises(IOError) as e:
        db.compact()
    assert str(e.value) == "DB is closed"


def test_edge_attributes_read_back_through_a_checkpoint(d):
    with quendal.DB(d) as db:
        db.put("a", "{}")
        db.put("b", "{}")
        db.link_meta("a", "b", "w", json.dumps({"w": 2.0, "neg": -3.0, "f": 2.5, "b": True, "s": "x",
                                                "big": 9007199254740992.0}))
        db.compact()
    with quendal.DB(d) as db:
        [edge] = db.edges_from("a")
        assert edge.meta_json == '{"b":true,"big":9007199254740992.0,"f":2.5,"neg":-3,"s":"x","w":2}'


@pytest.mark.parametrize("meta", ["42", '"label"', "[1,2]", "true"])
def test_an_edge_linked_with_a_value_that_is_no_object_stays_attributed(d, meta):
    """link_meta refuses such a value now, but an older log may hold one: the
    whole value is the edge's bag, no attribute shows, but the edge is one
    with attributes, which update_edge selects, through checkpoints."""
    with quendal.DB(d) as db:
        db.put("a", "{}")
        db.put("b", "{}")
        db.compact()
    entry = json.dumps({"op": "link_meta", "from": "a", "to": "b", "edge_type": "w", "meta": meta}).encode()
    n = struct.pack("<I", len(entry))
    with open(os.path.join(d, "wal.log"), "wb") as f:
        f.write(b"QDWJ\x01\x00\x00\x00" + struct.pack("<I", zlib.crc32(n + entry)) + n + entry)
    with quendal.DB(d) as db:
        db.link("a", "b", "w")
        db.compact()
    for _ in range(2):
        with quendal.DB(d) as db:
            assert [e.meta_json for e in db.edges_from("a")] == [None, None]
            db.compact()
    with quendal.DB(d) as db:
        assert db.update_edge("a", "b", "w", "{}", '{"x": "y"}') == 1
        assert sorted(str(e.meta_json) for e in db.edges_from("a")) == ["None", '{"x":"y"}']


def checkpoint_files(d):
    return {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))
            if n in TOPOLOGY or n in ("snapshot.json", "spatial.bin") or n.startswith("fieldidx_")}


def parallel_writes(db, tag):
    db.put(f"n/{tag}", json.dumps({"tag": tag}))
    db.link("n/a", f"n/{tag}", "p")
    db.link("n/a", f"n/{tag}", "p")


def test_a_failure_before_the_commit_changes_nothing(d):
    db = quendal.DB(d)
    parallel_writes(db, "a")
    db.compact()
    parallel_writes(db, "b")
    files, log = checkpoint_files(d), open(os.path.join(d, "wal.log"), "rb").read()
    os.mkdir(os.path.join(d, "snapshot.json.tmp"))
    with pytest.raises(IOError):
        db.compact()
    assert checkpoint_files(d) == files
    assert open(os.path.join(d, "wal.log"), "rb").read() == log
    assert [n for n in os.listdir(d) if n.endswith(".tmp")] == ["snapshot.json.tmp"]
    parallel_writes(db, "c")
    before = state(db)
    db.close()
    os.rmdir(os.path.join(d, "snapshot.json.tmp"))
    with quendal.DB(d) as db:
        assert state(db) == before
        assert [e.to_slug for e in db.edges_from("n/a")].count("n/c") == 2


@pytest.mark.parametrize("name", ["snapshot.json.tmp", "nodes.bin.tmp", "fieldidx_7_61.bin.tmp",
                                  "checkpoint.commit.tmp"])
def test_a_directory_under_a_checkpoint_name_is_refused_by_its_path(d, name):
    """An open (and a checkpoint) deletes the temporary files a stopped
    checkpoint left, but a directory under such a name is none of those:
    they stop with an error naming it, and nothing is lost. The read-only
    open, which deletes nothing, reads on."""
    with quendal.DB(d) as db:
        parallel_writes(db, "a")
        db.compact()
        parallel_writes(db, "b")
        before = state(db)
    path = os.path.join(d, name)
    os.mkdir(path)
    refusal = f"quendal: `{path}` is a directory, not a checkpoint file"
    for opener in (quendal.DB, quendal.DB.open_paged):
        with pytest.raises(OSError, match=re.escape(refusal)):
            opener(d)
    with quendal.DB.open_read_only(d) as db:
        assert state(db) == before
    os.rmdir(path)
    with quendal.DB(d) as db:
        os.mkdir(path)
        with pytest.raises(OSError, match=re.escape(refusal)):
            db.compact()
        os.rmdir(path)
        assert state(db) == before
    assert os.path.isdir(d)


def test_a_failed_rotation_keeps_every_write_logged_once(d):
    db = quendal.DB(d)
    parallel_writes(db, "a")
    os.makedirs(os.path.join(d, "wal.old", "x"))
    with pytest.raises(IOError):
        db.compact()
    assert os.path.exists(os.path.join(d, "checkpoint.commit"))
    parallel_writes(db, "b")
    before = state(db)
    db.close()
    with quendal.DB(d) as db:
        assert state(db) == before
        assert sorted(e.to_slug for e in db.edges_from("n/a")) == ["n/a", "n/a", "n/b", "n/b"]
        parallel_writes(db, "c")
        before = state(db)
    os.rmdir(os.path.join(d, "wal.old", "x"))
    os.rmdir(os.path.join(d, "wal.old"))
    with quendal.DB(d) as db:
        assert state(db) == before
        db.compact()
        assert leftovers(d) == []
    with quendal.DB(d) as db:
        assert state(db) == before


KILL_CHILD = """
import sys, quendal
db = quendal.DB(sys.argv[1])
i = int(sys.argv[2])
while True:
    db.put("k%d" % i, '{"v": %d}' % i)
    db.link("k%d" % i, "k%d" % (i // 2), "half")
    print(i, flush=True)
    db.compact()
    i += 1
"""


def test_kill_during_compaction_loses_and_doubles_nothing(d):
    acknowledged = []
    start = 0
    rng = random.Random(7)
    for _ in range(7):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, d, str(start)],
                                 stdout=subprocess.PIPE, text=True)
        child.stdout.readline()
        time.sleep(rng.uniform(0.0, 0.2))
        os.kill(child.pid, signal.SIGKILL)
        out, _ = child.communicate()
        acknowledged += [int(line) for line in out.split()]
        with quendal.DB(d) as db:
            for i in acknowledged:
                assert db.get(f"k{i}") is not None, i
                assert [e.to_slug for e in db.edges_from(f"k{i}")] == [f"k{i // 2}"], i
            # A put the kill cut off before its link is passed over.
            start = db.node_count()


def corrupt(d, name, at, data):
    path = os.path.join(d, name)
    b = bytearray(open(path, "rb").read())
    b[at:at + len(data)] = data
    open(path, "wb").write(bytes(b))


def directory_state(d):
    return {n: (open(os.path.join(d, n), "rb").read(), os.stat(os.path.join(d, n)).st_mtime_ns)
            for n in sorted(os.listdir(d))}


@pytest.mark.parametrize("damage, message", [
    (lambda d: corrupt(d, "nodes.bin", 0, b"XX"), "topology: bad or missing magic"),
    (lambda d: corrupt(d, "dict.bin", 8, b"\x03"), "topology: version 3 newer than supported 2"),
    # A version no quendal could have written is damage, not a newer format.
    (lambda d: corrupt(d, "dict.bin", 11, b"\x59"), "checkpoint file dict.bin is damaged"),
    (lambda d: corrupt(d, "snapshot.json", 8, b"\x59"), "checkpoint file snapshot.json is damaged"),
    (lambda d: open(os.path.join(d, "field_table.bin"), "wb").write(b"QDFT\x59" + bytes(5)),
     "checkpoint file field_table.bin is damaged"),
    (lambda d: (corrupt(d, "nodes.bin", 0, b"XX"), os.remove(os.path.join(d, "snapshot.json"))),
     "topology: bad or missing magic"),
    (lambda d: os.remove(os.path.join(d, "edgemeta.bin")), "topology: edgemeta.bin is damaged"),
    (lambda d: open(os.path.join(d, "field_table.bin"), "wb").write(b"QDFT\x02" + bytes(5)),
     "this database was written by a newer quendal (field table format v2; this build supports up to v1). "
     "Your data is intact \u2014 this is a version check, not corruption.\n"
     "  \u2192 Upgrade quendal to the version that wrote it, then open normally.\n"
     "  \u2192 Or open it with that newer quendal and run `quendal migrate <db>` to rewrite it in a format "
     "this build can read."),
])
def test_damaged_binary_files_fail_the_open_untouched(d, damage, message):
    with quendal.DB(d) as db:
        db.put("a", "{}")
        db.put("b", "{}")
        db.link_meta("a", "b", "w", '{"w": 1}')
        db.compact()
    # Without checkpoint.sums (a directory written before it existed) the
    # files' own header checks speak; with it, test_damage.py covers them.
    as_unrecorded(d)
    damage(d)
    before = directory_state(d)
    with pytest.raises(IOError) as e:
        quendal.DB(d)
    assert str(e.value) == message
    assert directory_state(d) == before


def test_auto_compaction_starts_past_64_mib(d):
    big = json.dumps({"x": "y" * 1_100_000})
    with quendal.DB(d) as db:
        for i in range(63):
            db.put(f"n{i}", big)
        assert os.path.getsize(os.path.join(d, "wal.log")) > 64 << 20
        assert not os.path.exists(os.path.join(d, "snapshot.json"))
        db.put("n63", big)
        assert is_fresh_log(d)
    with quendal.DB(d) as db:
        assert db.node_count() == 64


def test_bulk_scopes_count_once_for_auto_compaction(d):
    big = json.dumps({"x": "y" * 1_100_000})
    with quendal.DB(d) as db:
        db.begin_bulk()
        for i in range(70):
            db.put(f"n{i}", big)
        assert not os.path.exists(os.path.join(d, "snapshot.json"))
        db.end_bulk()
        assert not os.path.exists(os.path.join(d, "snapshot.json"))
        for i in range(62):
            db.put("small", "{}")
        assert not os.path.exists(os.path.join(d, "snapshot.json"))
        db.put("small", "{}")
        assert is_fresh_log(d)


def test_names_the_checkpoint_cannot_hold_are_refused_before_logging(d):
    with quendal.DB(d) as db:
        long = "c" * 65536
        for write, message in [
            (lambda: db.put("a", json.dumps({"_collection": long})), "collection name too long (limit 65535 bytes)"),
            (lambda: db.link("a", "b", long), "edge type too long (limit 65535 bytes)"),
            (lambda: db.link_meta("a", "b", long, "{}"), "edge type too long (limit 65535 bytes)"),
            (lambda: db.link_many([("a", "b", "t"), ("a", "b", long)]), "edge type too long (limit 65535 bytes)"),
        ]:
            with pytest.raises(IOError) as e:
                write()
            assert str(e.value) == message
        assert b"c" * 65536 not in open(os.path.join(d, "wal.log"), "rb").read()
        assert db.edge_count() == 1 and db.get("a") is None
        db.put("ok", json.dumps({"_collection": "c" * 65535}))
        db.compact()
    with quendal.DB(d) as db:
        assert db.get("ok") is not None


def test_stale_index_files_are_deleted_by_the_checkpoint(d):
    with quendal.DB(d) as db:
        db.put("a", "{}")
        for name in ("vecidx.bin", "fieldidx_7_61.bin", "spatialgrid.bin"):
            open(os.path.join(d, name), "wb").write(b"stale")
        open(os.path.join(d, "fieldidx_7_61.bin.tmp"), "wb").write(b"junk")
        db.compact()
        names = set(os.listdir(d))
        assert {"gin.bin", "search.bin"} <= names
        assert not names & {"vecidx.bin", "fieldidx_7_61.bin", "fieldidx_7_61.bin.tmp", "vecidx.bin.tmp"}
        # A directory database always holds a grid: the stale file is
        # replaced by the empty grid's.
        empty_grid = b"QDGRID01" + struct.pack("<IdIIQ", 1, 0.01, 0, 0, 0)
        assert open(os.path.join(d, "spatialgrid.bin"), "rb").read() == empty_grid


def test_a_hand_written_inline_snapshot_keeps_its_stamps(d):
    os.makedirs(d)
    doc = {"version": 3, "nodes": [
        {"slug": "a", "payload": {"_collection": "c", "x": 1, "_updated_unix": 11, "_created_unix": 10}},
        {"slug": "bad", "payload": [1, 2]},
        {"slug": "b", "payload": {"_collection": "c", "x": 2, "_updated_unix": 21, "_created_unix": 20}},
    ], "edges": [{"from": "a", "to": "b", "edge_type": "t", "meta": {"w": 1.5, "_key": "e"}},
                 {"from": "b", "to": "ghost", "edge_type": "u"}],
        "vectors": [{"slug": "a", "field": "emb", "data": [0.25, -1.0]}]}
    open(os.path.join(d, "snapshot.json"), "wb").write(json.dumps(doc).encode())
    with quendal.DB(d) as db:
        a, b = json.loads(db.get("a")), json.loads(db.get("b"))
        assert (a["_updated_unix"], a["_created_unix"], b["_updated_unix"]) == (11, 10, 21)
        assert db.get("bad") is None
        assert [(e.to_slug, e.meta_json) for e in db.edges_from("a")] == [("b", '{"_key":"e","w":1.5}')]
        assert db.get_vector("a", "emb") == [0.25, -1.0]
        before = state(db)
        db.compact()
    with quendal.DB(d) as db:
        assert state(db) == before
        assert [e.edge_type for e in db.edges_from("b")] == ["u"]


def test_the_full_open_finds_every_member_by_key_as_before_the_checkpoint(d):
    """The load checks each member's `_key` against its slug: the key a put
    stamps, a matching key given by hand (also one written with escapes, or
    one that needs them), a key that differs and a slug under another
    prefix must all answer `WHERE _key = ...` as they did before."""
    members = [
        ("users/u1", {"name": "stamped"}),
        ("users/u2", {"_key": "u2", "name": "same by hand"}),
        ("users/u3", {"_key": "other", "name": "differs"}),
        ("elsewhere/u4", {"name": "other prefix"}),
        ("users/q\"x", {"name": "needs an escape"}),
    ]
    keys = ["u1", "u2", "u3", "other", "u4", "elsewhere/u4", "q\"x", "u5"]
    db = quendal.DB(d)
    for slug, body in members:
        db.put(slug, json.dumps({"_collection": "users", **body}))
    db.put("users/u5", '{"_collection":"users","_key":"\\u0075\\u0035","name":"escaped"}')
    db.link("users/u1", "users/u3", "knows")

    def answers(handle):
        return {k: sorted(h.slug for h in handle.query("SELECT * FROM users WHERE _key = $1", [k])) for k in keys}

    before = answers(db)
    assert before["u1"] == ["users/u1"] and before["other"] == ["users/u3"] and before["u3"] == []
    db.compact()
    db.close()
    reopened = quendal.DB(d)
    assert answers(reopened) == before
    assert [(e.to_slug, e.edge_type) for e in reopened.edges_from("users/u1")] == [("users/u3", "knows")]
