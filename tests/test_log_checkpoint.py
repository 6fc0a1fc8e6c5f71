"""A log belongs to the checkpoint it follows, and a lost checkpoint.sums is
noticed.

Every checkpoint gets an identity, kept in checkpoint.sums, and the log
started after it names that identity in the four header bytes after its
magic. A log that names another checkpoint (restored from a backup, copied
back by mistake) is never replayed over the checkpoint in place: a writable
open moves it to wal.log.stale-N, a read-only one leaves it, and both say
so, naming the files. A log written before the mark existed (1 after the
magic) replays as it always did.

A directory that shows it had a checkpoint.sums (payloads.sums beside a
checkpoint, or a log naming a checkpoint) refuses to open without it, so
that deleting it does not switch every check off.
"""
import json
import os
import shutil
import struct

import pytest

import quendal
from test_damage import flip
from unrecorded import as_unrecorded

MODES = {"full": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}


def doc(v):
    return json.dumps({"_collection": "a", "v": v})


def version(db):
    return json.loads(db.get("a/1"))["v"]


def mark(path):
    with open(path, "rb") as f:
        return struct.unpack("<I", f.read(8)[4:])[0]


def stale_notice(d, moved):
    head = (f"quendal: WAL at `{d}/wal.log` follows another checkpoint than the one recorded in "
            f"`{d}/checkpoint.sums` \u2014 none of it was replayed. ")
    if moved:
        return head + f"It was set aside in `{d}/{moved}`.\n"
    return head + "This read-only handle leaves it as it is.\n"


@pytest.fixture
def stale(tmp_path):
    """The directory of the issue: a log of checkpoint 1 holding "v": 2,
    copied back over the log of checkpoint 2, whose state holds "v": 3 and
    an unlinked edge."""
    d = str(tmp_path / "db")
    old = str(tmp_path / "old.log")
    with quendal.DB(d) as db:
        db.put("a/1", doc(1))
        db.put("a/2", doc(1))
        db.compact()
        db.put("a/1", doc(2))
        db.link("a/1", "a/2", "e")
    shutil.copy(d + "/wal.log", old)
    with quendal.DB(d) as db:
        db.put("a/1", doc(3))
        db.unlink("a/1", "a/2", "e")
        db.compact()
    shutil.copy(old, d + "/wal.log")
    return d, old


@pytest.mark.parametrize("mode", list(MODES))
def test_a_log_of_an_earlier_checkpoint_is_not_replayed(stale, capfd, mode):
    d, old = stale
    capfd.readouterr()
    with MODES[mode](d) as db:
        assert version(db) == 3
        assert db.edges_from("a/1") == []
    err = capfd.readouterr().err
    if mode == "read_only":
        assert err == stale_notice(d, None)
        assert open(d + "/wal.log", "rb").read() == open(old, "rb").read()
        assert not os.path.exists(d + "/wal.log.stale-1")
        return
    assert err == stale_notice(d, "wal.log.stale-1")
    assert open(d + "/wal.log.stale-1", "rb").read() == open(old, "rb").read()
    # The new log names the checkpoint in place: the next open is quiet
    # and keeps what is written now.
    assert mark(d + "/wal.log") not in (mark(old), 1)
    with quendal.DB(d) as db:
        db.put("a/1", doc(4))
    capfd.readouterr()
    for open_db in MODES.values():
        with open_db(d) as db:
            assert version(db) == 4
    assert capfd.readouterr().err == ""


def test_stale_logs_are_numbered_as_they_are_set_aside(stale, capfd):
    d, old = stale
    quendal.DB(d).close()
    shutil.copy(old, d + "/wal.log")
    with quendal.DB(d) as db:
        assert version(db) == 3
    assert capfd.readouterr().err.endswith(f"It was set aside in `{d}/wal.log.stale-2`.\n")
    assert sorted(n for n in os.listdir(d) if "stale" in n) == ["wal.log.stale-1", "wal.log.stale-2"]


def test_a_log_from_before_the_first_checkpoint_is_stale_after_it(tmp_path, capfd):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        db.put("a/1", doc(1))
    first = open(d + "/wal.log", "rb").read()
    with quendal.DB(d) as db:
        db.put("a/1", doc(2))
        db.compact()
    open(d + "/wal.log", "wb").write(first)
    capfd.readouterr()
    with quendal.DB.open_read_only(d) as db:
        assert version(db) == 2
    with quendal.DB(d) as db:
        assert version(db) == 2
    assert capfd.readouterr().err == stale_notice(d, None) + stale_notice(d, "wal.log.stale-1")


@pytest.mark.parametrize("mode", list(MODES))
def test_an_unmarked_log_replays_as_before(stale, mode):
    # A log of a build before the mark: the 1 after the magic. Nothing tells
    # it from the log of the checkpoint in place, and it replays as always.
    d, _ = stale
    with open(d + "/wal.log", "r+b") as f:
        f.seek(4)
        f.write(b"\x01\x00\x00\x00")
    with MODES[mode](d) as db:
        assert version(db) == 2


def test_a_log_that_went_on_past_a_failed_rotation_is_not_stale(tmp_path, capfd):
    # A compaction whose rotation failed keeps appending to the log it
    # superseded, which names the previous checkpoint; the marker it leaves
    # vouches for the log, and the frames after the superseded bytes replay.
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        db.put("a/1", doc(1))
        db.compact()
        db.put("a/1", doc(2))
    os.mkdir(d + "/wal.old")  # the rotation's rename of wal.log fails
    with quendal.DB(d) as db:
        db.put("a/1", doc(3))
        with pytest.raises(OSError):
            db.compact()
        db.put("a/1", doc(4))
    os.rmdir(d + "/wal.old")
    assert os.path.exists(d + "/checkpoint.commit")
    capfd.readouterr()
    for open_db in (quendal.DB.open_read_only, quendal.DB.open_paged, quendal.DB):
        with open_db(d) as db:
            assert version(db) == 4
    assert capfd.readouterr().err == ""
    assert not any("stale" in n for n in os.listdir(d))


# ---- A lost checkpoint.sums.


@pytest.fixture
def compacted(tmp_path):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        for i in range(30):
            db.put(f"a/{i}", json.dumps({"_collection": "a", "v": i, "pad": "p" * 5000}))
        db.compact()
        db.put("a/1", doc(7))
    return d


def other_sums_signal_gone(d):
    """Leaves the log's mark as the only sign of the record."""
    os.remove(d + "/payloads.sums")


def log_unmarked_and_sums_kept(d):
    """Leaves payloads.sums beside the checkpoint as the only sign."""
    with open(d + "/wal.log", "r+b") as f:
        f.seek(4)
        f.write(b"\x01\x00\x00\x00")


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("signal", [None, other_sums_signal_gone, log_unmarked_and_sums_kept])
def test_a_lost_checkpoint_sums_fails_the_open(compacted, mode, signal):
    d = compacted
    os.remove(d + "/checkpoint.sums")
    # The second damage the record would have found.
    flip(d + "/payloads.bin", 70000)
    if signal:
        signal(d)
    before = sorted(os.listdir(d))
    with pytest.raises(IOError, match="^checkpoint file checkpoint.sums is missing$"):
        MODES[mode](d)
    assert sorted(os.listdir(d)) == before


@pytest.mark.parametrize("mode", list(MODES))
def test_a_directory_from_before_the_record_opens_unchecked(compacted, mode):
    d = compacted
    as_unrecorded(d)
    with MODES[mode](d) as db:
        assert version(db) == 7


def test_a_checkpoint_without_record_starts_no_payload_sums_until_it_is_compacted(tmp_path):
    # A directory from before the record, with an empty payloads.bin: its
    # writable open must not start payloads.sums, which would tell the next
    # open that a record was lost.
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        db.compact()
    as_unrecorded(d)
    with quendal.DB(d) as db:
        db.put("a/1", doc(1))
    assert not os.path.exists(d + "/payloads.sums")
    for open_db in MODES.values():
        with open_db(d) as db:
            assert version(db) == 1
    with quendal.DB(d) as db:
        db.compact()
    assert os.path.exists(d + "/payloads.sums") and os.path.exists(d + "/checkpoint.sums")
    flip(d + "/payloads.bin", 3)
    with pytest.raises(IOError, match="payloads.bin is damaged at offset 0"):
        with quendal.DB.open_read_only(d) as db:
            db.get("a/1")
