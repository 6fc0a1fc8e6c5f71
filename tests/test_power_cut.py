"""A power cut after a checkpoint costs no checkpointed document.

A killed process leaves its unsynced writes in the page cache, where the
next open reads them; a power cut loses them. The states here are built
without special tools: a child writes a checkpoint, then single puts (each
syncs the log, none syncs payloads.bin or payloads.sums) and kills itself;
the parent then takes from payloads.bin the appends that were never
synced, as a power cut may, while payloads.sums keeps the sum the child
appended for the block the checkpoint ended in, computed over bytes that
never reached the disk. Every document must read back after the first
open, after the next checkpoint (asked for, the statement on a paged
handle, or automatic) and on every open after it, in every mode.
"""
import json
import os
import signal
import subprocess
import sys

import pytest

import quendal

BLOCK = 64 << 10
SEALED_DOCS = 60
ALL_DOCS = 68


def blob(i):
    return json.dumps({"_collection": "blob", "i": i, "pad": "x" * 9000})


CHILD = r"""
import json, os, signal, sys
import quendal
from test_power_cut import blob, SEALED_DOCS, ALL_DOCS
d = sys.argv[1]
payloads = os.path.join(d, "payloads.bin")
db = quendal.DB(d)
db.put_many([(f"blob/{i}", blob(i)) for i in range(SEALED_DOCS)])
db.compact()
ends = [os.path.getsize(payloads)]
for i in range(SEALED_DOCS, ALL_DOCS):
    db.put(f"blob/{i}", blob(i))
    ends.append(os.path.getsize(payloads))
print(json.dumps(ends), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def killed_writer(d):
    """The directory a child left when killed after its puts; the length
    of payloads.bin after the checkpoint and after each put."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", CHILD, d], env=env, capture_output=True, text=True)
    assert child.returncode == -signal.SIGKILL, child.stderr
    return json.loads(child.stdout)


def zero(path, start, stop):
    with open(path, "r+b") as f:
        f.seek(start)
        f.write(bytes(stop - start))


# What a power cut may leave of the appends after the checkpoint: their
# bytes lost with the file's size kept; the first two lost and the later
# ones kept; or the file's size kept only up to the fifth append.
SHAPES = {
    "all_zeroed": lambda path, ends: zero(path, ends[0], ends[-1]),
    "first_two_lost": lambda path, ends: zero(path, ends[0], ends[2]),
    "zeroed_and_cut": lambda path, ends: (zero(path, ends[0], ends[5]), os.truncate(path, ends[5])),
}


@pytest.fixture(params=list(SHAPES))
def power_cut(request, tmp_path):
    d = str(tmp_path / "db")
    ends = killed_writer(d)
    # The checkpoint ends inside a block that a later put filled, and the
    # sum of that block is in payloads.sums.
    sealed_block = ends[0] // BLOCK
    assert ends[0] % BLOCK and ends[-1] >= (sealed_block + 1) * BLOCK
    assert os.path.getsize(os.path.join(d, "payloads.sums")) >= 16 + 4 * (sealed_block + 1)
    SHAPES[request.param](os.path.join(d, "payloads.bin"), ends)
    return d


def assert_every_document(db, extra=()):
    for i in range(ALL_DOCS):
        got = json.loads(db.get(f"blob/{i}"))
        assert {k: got[k] for k in ("i", "pad")} == {"i": i, "pad": "x" * 9000}, i
    for slug in extra:
        assert db.get(slug) is not None, slug


def big_puts_until_checkpoint(db, d):
    """Counted writes that grow the log past the automatic checkpoint's
    threshold; true once one was written."""
    big = json.dumps({"_collection": "big", "x": "y" * 1_100_000})
    for i in range(64):
        db.put(f"big/{i}", big)
    with open(os.path.join(d, "wal.log"), "rb") as f:
        return len(f.read()) < 4096


def compact_asked(d):
    with quendal.DB(d) as db:
        assert_every_document(db)
        db.compact()
        assert_every_document(db)
    return ()


def compact_statement_paged(d):
    with quendal.DB.open_paged(d) as db:
        assert_every_document(db)
        db.execute("COMPACT")
        assert_every_document(db)
    return ()


def compact_automatic(d):
    with quendal.DB(d) as db:
        assert_every_document(db)
        assert big_puts_until_checkpoint(db, d)
        assert_every_document(db, ["big/0", "big/63"])
    return ["big/0", "big/63"]


CHECKPOINTS = {"compact": compact_asked, "statement_paged": compact_statement_paged,
               "automatic": compact_automatic}
OPENS = {"full": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}


@pytest.mark.parametrize("checkpoint", list(CHECKPOINTS))
def test_a_power_cut_costs_no_checkpointed_document(power_cut, checkpoint, capfd):
    extra = CHECKPOINTS[checkpoint](power_cut)
    for open_db in [*OPENS.values(), quendal.DB]:
        with open_db(power_cut) as db:
            assert_every_document(db, extra)
    assert "damaged" not in capfd.readouterr().err


def refusals(db):
    out = []
    for i in range(SEALED_DOCS):
        try:
            db.get(f"blob/{i}")
        except OSError as e:
            out.append(str(e))
    return out


@pytest.mark.parametrize("mode", list(OPENS))
def test_damage_in_a_sealed_block_is_still_refused(power_cut, mode):
    # Real damage to a block the checkpoint holds whole is no power cut's:
    # its sealed sum still stands, at the first open and after the next
    # checkpoint alike.
    at = 3 * BLOCK + 100
    with open(os.path.join(power_cut, "payloads.bin"), "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x5A]))
    with OPENS[mode](power_cut) as db:
        first = refusals(db)
    text = f"payloads.bin is damaged at offset {3 * BLOCK}"
    with quendal.DB(power_cut) as db:
        # A checkpoint that rewrites payloads.bin (each writable open
        # appends the replayed payloads again, so the dead share grows)
        # reads the block and refuses; one that keeps the file seals it.
        try:
            db.compact()
        except OSError as e:
            assert str(e) == text
    with OPENS[mode](power_cut) as db:
        later = refusals(db)
    for found in (first, later):
        assert found and set(found) == {text}
