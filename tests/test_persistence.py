"""Directory databases: what DB(path) creates, the exact frames writes
append to wal.log, reopening after writes, crashes and damage, the JSON
form of the log, flushes to disk, the lock, and the refusals that keep
entries out of the log."""
import errno
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")
PANIC = probe.panic_type()
LIMIT = 67108864
HEADER = b"QDWB\x01\x00\x00\x00"
# The header of a log this build starts in a directory without a
# checkpoint: the 2 after the magic is its mark "before any checkpoint".
NEW_HEADER = b"QDWB\x02\x00\x00\x00"


# ---------------------------------------------------------------- helpers


def frame(payload):
    n = struct.pack("<I", len(payload))
    return struct.pack("<I", zlib.crc32(n + payload)) + n + payload


def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def put_entry(slug, doc="{}"):
    return b"\x00" + text(slug) + text(doc)


BEGIN, END = b"\x0b", b"\x0c"


def frames_of(log, start):
    """The (offset, payload) of each whole frame from `start`."""
    out, at = [], start
    while at + 8 <= len(log):
        (n,) = struct.unpack_from("<I", log, at + 4)
        out.append((at, log[at + 8:at + 8 + n]))
        at += 8 + n
    return out


def wal(d):
    return os.path.join(d, "wal.log")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def notice_incomplete(d):
    return (f"quendal: WAL at `{wal(d)}` had an incomplete transaction \u2014 "
            "discarded uncommitted entries.\n")


def notice_corrupted(d):
    return (f"quendal: WAL at `{wal(d)}` had a corrupted frame \u2014 replayed up to last "
            "good entry. Run compact() to clean up.\n")


def appended(d, action):
    """The bytes `action` appends to wal.log."""
    before = read(wal(d))
    action()
    after = read(wal(d))
    assert after.startswith(before)
    return after[len(before):]


# The line that follows a recovery notice when the damaged tail was set
# aside in a wal.log.cut-N file; it must name a file that exists.
SET_ASIDE = re.compile(r"quendal: the bytes after it were set aside in `([^`]+)`\.\n")


def recovery_err(capfd):
    """Standard error of the open, with the set-aside line checked and
    taken out."""
    err = capfd.readouterr().err
    for cut in SET_ASIDE.findall(err):
        assert os.path.basename(cut).startswith("wal.log.cut-") and os.path.exists(cut)
    return SET_ASIDE.sub("", err)


def reopen(d, capfd, expected_err=""):
    db = quendal.DB(d)
    assert recovery_err(capfd) == expected_err
    return db


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "db")


# ---------------------------------------------------------------- the open


def test_a_new_directory_gets_its_files(tmp_path, monkeypatch):
    d = tmp_path / "a" / "b" / "db"
    db = quendal.DB(str(d))
    assert sorted(os.listdir(d)) == ["db.lock", "payloads.bin", "payloads.sums", "wal.log"]
    assert read(d / "payloads.bin") == b""
    assert read(d / "payloads.sums") == b""  # its header comes with the first sum or checkpoint
    assert read(d / "wal.log") == NEW_HEADER
    db.close()
    monkeypatch.chdir(tmp_path)
    quendal.DB().close()
    assert sorted(os.listdir(tmp_path)) == ["a"]


def test_a_path_that_is_a_file_is_refused(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x")
    with pytest.raises(IOError):
        quendal.DB(str(f))


def test_a_lone_topology_file_fails_the_open_untouched(tmp_path):
    (tmp_path / "nodes.bin").write_bytes(b"{}")
    (tmp_path / "payloads.bin").write_bytes(b"keep")
    with pytest.raises(IOError):
        quendal.DB(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["db.lock", "nodes.bin", "payloads.bin"]
    assert (tmp_path / "payloads.bin").read_bytes() == b"keep"


def test_the_lock_refuses_a_second_writer_until_closed(d):
    db = quendal.DB(d)
    with pytest.raises(IOError) as raised:
        quendal.DB(d)
    assert str(raised.value) == "database is locked by another process"
    child = subprocess.run(
        [sys.executable, "-c", "import quendal, sys\n"
         "try:\n    quendal.DB(sys.argv[1])\nexcept OSError as e:\n    print(e)", d],
        capture_output=True, text=True)
    assert child.stdout == "database is locked by another process\n"
    db.close()
    quendal.DB(d).close()


# ---------------------------------------------------------------- frames


def test_writes_append_exact_frames(d):
    db = quendal.DB(d)
    assert appended(d, lambda: db.remove("a/b")) == bytes.fromhex(
        "9C332E78080000000103000000612F62")
    added = appended(d, lambda: db.put("p/1", '{"n":1}'))
    assert added == frame(put_entry("p/1", db.get("p/1")))
    for op, action in [
        (2, lambda: db.link("a", "b", "t")),
        (3, lambda: db.link_meta("a", "b", "t", '{"w":1}')),
        (4, lambda: db.unlink("a", "b", "t")),
        (6, lambda: db.put_vector("a", "v", [1.0])),
    ]:
        (only,) = frames_of(appended(d, action), 0)
        assert only[1][0] == op
    db.close()


# ---------------------------------------------------------------- reopen


def state(db):
    slugs = sorted(db.all_slugs())
    return {
        "docs": {s: db.get(s) for s in slugs},
        "edges": {s: [(e.from_slug, e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(s)]
                  for s in slugs + ["hub", "x"]},
        "vectors": {s: db.get_vector(s, "emb") for s in slugs + ["v0"]},
        "query": [(h.slug, h.payload) for h in db.query("SELECT * FROM users ORDER BY n")],
        "counts": (db.node_count(), db.edge_count()),
    }


def test_reopen_sees_every_acknowledged_write(d, capfd):
    db = quendal.DB(d)
    deep = "[" * 300 + "]" * 300
    db.put("deep", '{"d":' + deep + "}")
    for i in range(5):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "n": i}))
    db.put("users/1", '{"_collection": "users", "n": 10, "again": true}')
    db.put("users/2", '{"_collection": "staff", "n": 2}')  # moves collection
    db.remove("users/3")
    db.remove("never")
    db.link("hub", "users/0", "has")
    db.link("hub", "users/0", "has")  # parallel
    db.link_meta("hub", "users/1", "rel", '{"_key": "k1", "w": 1}')
    db.link_meta("hub", "users/4", "rel", '{"_key": "k1", "w": 2}')  # re-pointed
    db.link_meta("hub", "users/4", "rel", '{"w": 3, "tag": "a"}')
    db.link_meta("hub", "users/4", "rel", '{"w": 4, "tag": "b"}')
    db.unlink_where("hub", "users/4", "rel", '{"tag": "a"}')
    db.update_edge("hub", "users/4", "rel", '{"tag": "b"}', '{"w": 5}')
    db.link("x", "y", "t")
    db.unlink("x", "y", "t")
    db.put_vector("users/0", "emb", [0.5, -0.0, 1e-3])
    db.put_vector("v0", "emb", [1.0])
    db.begin_bulk()
    for i in range(20):
        db.put(f"bulk/{i}", json.dumps({"i": i}))
    db.end_bulk()
    db.put_many([(f"many/{i}", json.dumps({"i": i})) for i in range(20)])
    db.link_many([("hub", f"many/{i}", "m") for i in range(5)])
    before = state(db)
    db.close()
    time.sleep(0.01)  # a replay that re-stamped would show a later time
    db = reopen(d, capfd)
    assert state(db) == before
    assert capfd.readouterr().err == ""
    db.close()


# ---------------------------------------------------------------- damage


def three_puts(d):
    db = quendal.DB(d)
    for s in "abc":
        db.put(s, "{}")
    db.close()
    log = read(wal(d))
    return log, [at for at, _ in frames_of(log, 8)]


def damage_cut_3(log, at):
    return log[:-3], at[2]


def damage_stray_5(log, at):
    return log + b"\x01" * 5, len(log)


def damage_flip_b(log, at):
    b = bytearray(log)
    b[at[1] + 12] ^= 0x20
    return bytes(b), at[1]


def damage_long_length(log, at):
    return log + struct.pack("<II", 0, LIMIT + 1) + b"xyz", len(log)


def damage_open_group(log, at):
    return log + frame(BEGIN) + frame(put_entry("x")), len(log)


def damage_open_group_then_garbage(log, at):
    return log + frame(BEGIN) + frame(put_entry("x")) + b"\xff" * 12, len(log)


@pytest.mark.parametrize("damage, nodes, notices", [
    (damage_cut_3, ["a", "b"], [notice_corrupted]),
    (damage_stray_5, ["a", "b", "c"], []),
    (damage_flip_b, ["a"], [notice_corrupted]),
    (damage_long_length, ["a", "b", "c"], [notice_corrupted]),
    (damage_open_group, ["a", "b", "c"], [notice_incomplete]),
    (damage_open_group_then_garbage, ["a", "b", "c"], [notice_incomplete, notice_corrupted]),
])
def test_damaged_logs_recover_to_the_last_good_point(d, capfd, damage, nodes, notices):
    log, at = three_puts(d)
    damaged, keep = damage(log, at)
    write(wal(d), damaged)
    db = reopen(d, capfd, "".join(n(d) for n in notices))
    assert sorted(db.all_slugs()) == nodes
    assert read(wal(d)) == damaged[:keep]
    assert read(wal(d) + ".cut-1") == damaged[keep:]
    db.put("later", "{}")
    db.close()
    db = reopen(d, capfd)
    assert sorted(db.all_slugs()) == sorted(nodes + ["later"])
    db.close()


def test_cut_files_are_numbered_past_the_highest(d, capfd):
    log, _ = three_puts(d)
    write(wal(d) + ".cut-7", b"old")
    write(wal(d), log + b"\x00\x01")
    quendal.DB(d).close()
    assert read(wal(d) + ".cut-8") == b"\x00\x01"
    assert read(wal(d) + ".cut-7") == b"old"


# ---------------------------------------------------------------- replay rules


def open_crafted(d, entries, header=HEADER):
    os.makedirs(d, exist_ok=True)
    write(wal(d), header + b"".join(frame(e) for e in entries))
    return quendal.DB(d)


@pytest.mark.parametrize("entries, nodes, damaged", [
    ([BEGIN, put_entry("A"), BEGIN, put_entry("B"), END], ["B"], False),
    ([put_entry("a"), bytes([200]), BEGIN, bytes([200, 1, 2]), put_entry("b"), END], ["a", "b"], False),
    ([END], [], False),
    ([put_entry("a"), b"", put_entry("b")], ["a"], True),
])
def test_replay_rules(d, capfd, entries, nodes, damaged):
    db = open_crafted(d, entries)
    assert recovery_err(capfd) == (notice_corrupted(d) if damaged else "")
    assert sorted(db.all_slugs()) == nodes
    db.close()


def test_a_zeroed_header_is_cut_aside_and_replaced(d, capfd):
    os.makedirs(d)
    write(wal(d), b"\x00" * 8)
    db = reopen(d, capfd, notice_corrupted(d))
    assert read(wal(d) + ".cut-1") == b"\x00" * 8
    assert read(wal(d)) == NEW_HEADER
    db.put("a", "{}")
    db.close()
    db = reopen(d, capfd)
    assert db.all_slugs() == ["a"]
    db.close()


# ---------------------------------------------------------------- JSON form


def jframe(obj):
    return frame(obj.encode() if isinstance(obj, str) else json.dumps(obj).encode())


def test_json_logs_replay_loosely_and_stay_json(d, capfd):
    os.makedirs(d)
    write(wal(d), b"QDWJ\x01\x00\x00\x00" + b"".join(jframe(e) for e in [
        '{"payload":"{\\"n\\":1}","slug":"a","op":"put"}',
        '["put","b","{}"]',
        '{"op":"put","slug":"c","payload":"{}","extra":[1,{"x":null}]}',
        '{"op":"vacuum","slug":"z"}',
        '{"op":"link","from":"a","to":"b","edge_type":"t"}',
    ]))
    db = reopen(d, capfd)
    assert sorted(db.all_slugs()) == ["a", "b", "c"]
    assert [e.to_slug for e in db.edges_from("a")] == ["b"]
    assert appended(d, lambda: db.remove("b")) == jframe('{"op":"remove","slug":"b"}')
    added = appended(d, lambda: db.put("p", '{"q":"\\n"}'))
    (only,) = frames_of(added, 0)
    assert json.loads(only[1]) == {"op": "put", "slug": "p", "payload": db.get("p")}
    assert only[1].startswith(b'{"op":"put","slug":"p","payload":')
    assert appended(d, lambda: db.put_vector("p/1", "emb", [1.0, 0.5])) == jframe(
        '{"op":"put_vector","slug":"p/1","field":"emb","data":[1.0,0.5]}')
    before = db.get("p")
    db.close()
    db = reopen(d, capfd)
    assert db.get("p") == before and db.get("b") is None
    assert db.get_vector("p/1", "emb") == [1.0, 0.5]
    db.close()


def test_a_headerless_json_log_replays_from_offset_0(d, capfd):
    os.makedirs(d)
    write(wal(d), jframe('{"op":"put","slug":"a","payload":"{}"}'))
    db = reopen(d, capfd)
    assert db.all_slugs() == ["a"]
    assert appended(d, lambda: db.remove("a")) == jframe('{"op":"remove","slug":"a"}')
    db.close()
    assert not read(wal(d)).startswith(b"QDW")


@pytest.mark.parametrize("bad", [
    '{"op":"put","slug":"b","payload":{"n":1}}',
    '{"op":"put","slug":"b","slug":"b","payload":"{}"}',
    '{"op":"put","slug":"b"}',
    '{"op":3,"slug":"b"}',
    '{"op":"remove","slug":"a"} x',
])
def test_json_payloads_that_end_replay_as_damaged(d, capfd, bad):
    os.makedirs(d)
    good = jframe('{"op":"put","slug":"a","payload":"{}"}')
    write(wal(d), b"QDWJ\x01\x00\x00\x00" + good + jframe(bad) + jframe('{"op":"put","slug":"c","payload":"{}"}'))
    db = reopen(d, capfd, notice_corrupted(d))
    assert db.all_slugs() == ["a"]
    db.close()


def test_a_binary_log_stays_binary(d, capfd):
    quendal.DB(d).close()
    db = reopen(d, capfd)
    assert appended(d, lambda: db.remove("x")) == frame(b"\x01" + text("x"))
    db.close()


# ---------------------------------------------------------------- refusals


def test_an_entry_too_large_for_a_frame_is_refused(d):
    db = quendal.DB(d)
    log, payloads = read(wal(d)), read(os.path.join(d, "payloads.bin"))
    with pytest.raises(IOError) as raised:
        db.put("big", '{"x":"' + "a" * LIMIT + '"}')
    m = re.fullmatch(r"invalid value: log entry of (\d+) bytes exceeds the 67108864-byte limit",
                     str(raised.value))
    assert m and int(m.group(1)) > LIMIT
    assert db.get("big") is None
    assert read(wal(d)) == log and read(os.path.join(d, "payloads.bin")) == payloads
    db.put("small", "{}")
    assert db.get("small") is not None
    db.close()


FAILING_CHILD = r"""
import os, resource, signal, sys
import quendal
d = sys.argv[1]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
db = quendal.DB(d)
db.put("before", "{}")
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(d + "/wal.log") + 5, hard))
try:
    db.put("fail1", '{"x":1}')
except BaseException as e:
    print(type(e).__name__, isinstance(e, Exception), str(e))
print(db.get("fail1"))
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
try:
    db.put("fail2", "{}")
except BaseException as e:
    print(type(e).__name__, str(e))
print(db.get("before") is not None)
"""


def test_a_failed_log_write_leaves_the_log_unusable(d, capfd):
    child = subprocess.run([sys.executable, "-c", FAILING_CHILD, d], capture_output=True, text=True)
    assert child.stdout.splitlines() == [
        "PanicException False quendal: WAL write failed \u2014 disk error",
        "None",
        "PanicException quendal: WAL is unusable after an earlier failure \u2014 reopen the database",
        "True",
    ], child.stderr
    db = reopen(d, capfd)
    assert db.all_slugs() == ["before"]
    db.close()


# ---------------------------------------------------------------- crashes


KILLED_CHILD = r"""
import json, sys
import quendal
d, prefix = sys.argv[1], sys.argv[2]
db = quendal.DB(d)
i = 0
while True:
    slug = f"{prefix}/{i}"
    db.put(slug, json.dumps({"i": i, "pad": "x" * (i % 300)}))
    db.link_meta("hub", slug, "has", json.dumps({"i": i}))
    print(i, flush=True)
    i += 1
"""


def test_kill_during_writes_loses_no_acknowledged_write(d, capfd):
    rng = random.Random(7)
    acknowledged = 0
    for round_ in range(7):
        child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, d, f"r{round_}"],
                                 stdout=subprocess.PIPE, text=True)
        first = child.stdout.readline()  # writing has begun
        time.sleep(rng.random() * 0.2)
        child.send_signal(signal.SIGKILL)
        printed = [int(line) for line in (first + child.communicate()[0]).split()]
        acknowledged += len(printed)
        capfd.readouterr()
        db = quendal.DB(d)
        links = {}
        for e in db.edges_from("hub"):
            links.setdefault(e.to_slug, []).append(e.meta_json)
        for i in printed:
            slug = f"r{round_}/{i}"
            assert json.loads(db.get(slug))["i"] == i
            assert links[slug] == [json.dumps({"i": i}, separators=(",", ":"))]
        db.close()
    assert acknowledged > 0


# ---------------------------------------------------------------- flushes


FLUSH_CHILD = r"""
import json, sys
import quendal
d, what = sys.argv[1], sys.argv[2]
db = quendal.DB(d)
docs = [(f"k/{i}", json.dumps({"i": i})) for i in range(100)]
if what == "single":
    for k, v in docs[:7]:
        db.put(k, v)
elif what == "bulk":
    db.begin_bulk()
    for k, v in docs:
        db.put(k, v)
    db.end_bulk()
elif what == "many":
    db.put_many(docs)
elif what == "link_many":
    db.link_many([("a", k, "t") for k, _ in docs])
elif what == "bulk_left_open":
    db.begin_bulk()
    for k, v in docs:
        db.put(k, v)
db.close()
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("what, flushes", [
    ("single", 7), ("bulk", 1), ("many", 1), ("link_many", 1),
    ("bulk_left_open", 1),  # closing flushes what the open scope wrote
])
def test_flushes_to_disk_per_write_and_per_bulk_run(d, tmp_path, what, flushes):
    quendal.DB(d).close()  # the log exists: the open itself flushes nothing
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", str(trace),
                    sys.executable, "-c", FLUSH_CHILD, d, what], check=True, capture_output=True)
    calls = [line for line in trace.read_text().splitlines() if "wal.log>" in line]
    assert len(calls) == flushes, calls


def test_a_log_that_cannot_be_looked_at_fails_the_open(d):
    os.makedirs(d)
    os.symlink("wal.log", wal(d))  # a link to itself: looking it up fails
    with pytest.raises(IOError) as raised:
        quendal.DB(d)
    assert str(raised.value) == os.strerror(errno.ELOOP)
    assert os.readlink(wal(d)) == "wal.log"


@pytest.mark.parametrize("reopen_before_compaction", [False, True])
def test_a_vector_whose_key_is_no_node_survives_compaction(d, reopen_before_compaction):
    # The replay of a logged vector must keep its key text as the live
    # write does, or the next checkpoint cannot name the vector.
    db = quendal.DB(d)
    db.put_vector("people/ghost", "emb", [0.5, 1.0])
    if reopen_before_compaction:
        db.close()
        db = quendal.DB(d)
    db.compact()
    db.close()
    db = quendal.DB(d)
    assert db.get_vector("people/ghost", "emb") == [0.5, 1.0]
    db.close()
