"""snapshot.json at the directory open: the newer-version refusals, the
refusal of a damaged file with the reader's text and position, the
untouched directory after every refusal, and what restore and compaction
make of the file."""
import os
import signal
import struct
import subprocess
import sys

import pytest

import quendal

MINIMAL = b'{"version":3,"nodes":[],"edges":[]}'


def header(version, upper=0):
    return b"QDSNAP\0\0" + struct.pack("<II", version, upper)


def newer(version):
    return (f"this database was written by a newer quendal (snapshot format v{version}; this build "
            "supports up to v3). Your data is intact \u2014 this is a version check, not corruption.\n"
            "  \u2192 Upgrade quendal to the version that wrote it, then open normally.\n"
            "  \u2192 Or open it with that newer quendal and run `quendal migrate <db>` to rewrite it "
            "in a format this build can read.")


def directory_state(d):
    return {name: ((d / name).read_bytes(), os.stat(d / name).st_mtime_ns)
            for name in sorted(os.listdir(d)) if (d / name).is_file()}


def refused(d, files):
    """Writes the files, opens the directory and returns the error text,
    checking that every file kept its bytes and its time."""
    d.mkdir(exist_ok=True)
    for name, data in files.items():
        (d / name).write_bytes(data)
        os.utime(d / name, ns=(1_000_000_000, 1_000_000_000))
    before = directory_state(d)
    with pytest.raises(IOError) as failure:
        quendal.DB(str(d))
    after = directory_state(d)
    for name in before:
        assert after[name] == before[name], name
    return str(failure.value)


@pytest.mark.parametrize("data,version", [
    (header(4) + MINIMAL, 4),
    (header(3) + b'{"version":4,"nodes":[],"edges":[]}', 4),
    (b'{"version":4,"nodes":[],"edges":[]}', 4),
])
def test_newer_versions_are_refused(tmp_path, data, version):
    files = {"snapshot.json": data, "payloads.bin": b"payload bytes"}
    assert refused(tmp_path / "db", files) == newer(version)


@pytest.mark.parametrize("document,text", [
    (b'{"version":3,"nodes":[{"slug":"a"},{"sl', "EOF while parsing a string at line 1 column 39"),
    (b"{}", "missing field `version` at line 1 column 2"),
    (b'{"version":3,"nodes":[],"nodes":[],"edges":[]}', "duplicate field `nodes` at line 1 column 31"),
    (b'{"version":3,"nodes":[],"edges":[],"vectors":[{"slug":"a","field":"v","data":[null]}]}',
     "invalid type: null, expected f32 at line 1 column 82"),
    (b'{"version":3,"nodes":[],"edges":[],"btree_indexes":[[7,"price"]]}',
     "invalid length 2, expected struct SnapBtree with 3 elements at line 1 column 63"),
    (b'{"version":3,"nodes":[],"edges":[],"hnsw_indexes":[{"field":"v","metric":"cosine"}]}',
     "unknown variant `cosine`, expected one of `Cosine`, `L2`, `Dot`, `L1` at line 1 column 81"),
])
def test_damaged_snapshots_fail_the_open_and_change_nothing(tmp_path, document, text):
    files = {"snapshot.json": header(3) + document, "payloads.bin": b"payload bytes"}
    assert refused(tmp_path / "db", files) == "parsing snapshot: " + text


def test_short_files_are_json_and_the_header_upper_half_is_ignored(tmp_path):
    assert refused(tmp_path / "a", {"snapshot.json": b"{}"}) == \
        "parsing snapshot: missing field `version` at line 1 column 2"
    upper = header(3, 0xFFFFFFFF) + MINIMAL
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "snapshot.json").write_bytes(upper)
    quendal.DB(str(tmp_path / "b")).close()


def test_deep_input_never_crashes(tmp_path):
    deep = b"[" * 1_000_000
    skipped = b'{"version":3,"nodes":[],"edges":[],"x":' + deep + b"]" * 1_000_000 + b"}"
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "snapshot.json").write_bytes(skipped)
    quendal.DB(str(tmp_path / "a")).close()
    unclosed = b'{"version":3,"nodes":[],"edges":[],"x":' + deep
    assert refused(tmp_path / "b", {"snapshot.json": unclosed}).startswith(
        "parsing snapshot: EOF while parsing a list")
    payload = b'{"version":3,"nodes":[{"slug":"a","payload":' + b"[" * 125 + b"]" * 125 + b'}],"edges":[]}'
    assert refused(tmp_path / "c", {"snapshot.json": payload}).startswith(
        "parsing snapshot: recursion limit exceeded")


# ---- Restore and compaction ------------------------------------------------

def test_vector_components_survive_compaction(tmp_path):
    data = [0.1, -0.0, 1e-45, 3.4028235e38]
    with quendal.DB(str(tmp_path)) as db:
        db.put("a", "{}")
        db.put_vector("a", "v", data)
        db.compact()
    with quendal.DB(str(tmp_path)) as db:
        got = db.get_vector("a", "v")
    assert [struct.pack("<f", x) for x in got] == [struct.pack("<f", x) for x in data]


def test_compacted_empty_database_bytes(tmp_path):
    with quendal.DB(str(tmp_path)) as db:
        db.compact()
    assert (tmp_path / "snapshot.json").read_bytes() == header(3) + (
        b'{"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":true,'
        b'"nodes":[],"edges":[],"schemas":[]}')


def test_hand_written_forms_open_alike(tmp_path):
    forms = [
        b'{"version":3,"nodes":[{"slug":"a","payload":{"x":1,"_updated_unix":5,"_created_unix":4}}],"edges":[]}',
        b'[3,false,false,false,[["a",{"_created_unix":4,"x":1,"_updated_unix":5},null,null,null,null]],[],null,null,null,null]',
        b' {"extra" : {"y":[1,2]},\n "version":3, "edges":[], "nodes":[ {"payload":{"x":1,"_updated_unix":5,"_created_unix":4}, "slug":"a"} ] } ',
    ]
    seen = []
    for i, form in enumerate(forms):
        d = tmp_path / str(i)
        d.mkdir()
        (d / "snapshot.json").write_bytes(form)
        with quendal.DB(str(d)) as db:
            seen.append(db.get("a"))
    assert seen[0] is not None and seen.count(seen[0]) == len(seen)


def test_a_crash_remnant_is_ignored_and_then_removed(tmp_path):
    with quendal.DB(str(tmp_path)) as db:
        db.put("a", "{}")
        db.compact()
    (tmp_path / "snapshot.json.tmp").write_bytes(b"junk" * 1000)
    with quendal.DB(str(tmp_path)) as db:
        assert db.get("a") is not None
        db.compact()
    assert not (tmp_path / "snapshot.json.tmp").exists()


CHILD = """
import sys, quendal
db = quendal.DB(sys.argv[1])
i = 0
while True:
    db.put("k%d" % (i % 50), '{"v": %d}' % i)
    i += 1
    if i % 20 == 0:
        db.compact()
        print("compacted", flush=True)
"""


def test_killed_compactions_never_leave_an_unreadable_snapshot(tmp_path):
    for _ in range(7):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path)], stdout=subprocess.PIPE)
        child.stdout.readline()
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        quendal.DB(str(tmp_path)).close()
