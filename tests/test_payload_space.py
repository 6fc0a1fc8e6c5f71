"""payloads.bin keeps only what is live once a compaction finds most of it
dead, and its block sums (payloads.sums) stay true to it through rewrites,
lagging sums and directories written before them.

Every case checks the answers of the three opens (full, paged, read-only)
against those the writing handle gave, so a node left pointing at its old
offset, or a sum that no longer matches its block, shows as a difference or
a refused read."""
import json
import os
import shutil

import pytest

import quendal

from test_damage import flip
from unrecorded import as_unrecorded

N = 60
MODES = {"full": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}


def doc(i, rnd):
    return json.dumps({"_collection": "docs", "n": i, "round": rnd, "word": f"w{i % 7}", "pad": "x" * (1500 + i)})


def fill(db):
    db.execute("CREATE INDEX ON docs USING btree (n)")
    for i in range(N):
        db.put(f"docs/{i}", doc(i, 0))
    for i in range(N - 1):
        db.link(f"docs/{i}", f"docs/{i + 1}", "next")


def update(db, rounds, start=1):
    for rnd in range(start, start + rounds):
        for i in range(N):
            db.put(f"docs/{i}", doc(i, rnd))


def answers(db):
    out = {f"docs/{i}": db.get(f"docs/{i}") for i in range(N + 2)}
    out["edges"] = sorted((e.to_slug, e.edge_type) for e in db.edges_from("docs/3"))
    for sql in ["SELECT _key, round FROM docs WHERE n >= 10 AND n < 20 ORDER BY n",
                "SELECT _key, round, pad FROM docs ORDER BY n",
                "SELECT COUNT(*) AS c FROM docs", "SELECT _key FROM docs WHERE word = 'w3' ORDER BY n"]:
        out[sql] = [h.payload for h in db.query(sql)]
    return out


def size(d, name="payloads.bin"):
    return os.path.getsize(os.path.join(d, name))


def assert_every_open_answers(d, tmp_path, expected):
    for mode, open_db in MODES.items():
        copy = str(tmp_path / f"open-{mode}")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(d, copy)
        with open_db(copy) as db:
            assert answers(db) == expected, mode


@pytest.fixture
def compacted(tmp_path):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        fill(db)
        db.compact()
    return d


@pytest.mark.parametrize("writer", ["full", "paged"])
def test_a_compaction_drops_the_dead_payloads_and_every_open_agrees(compacted, tmp_path, writer):
    d = compacted
    first = size(d)
    with MODES[writer](d) as db:
        update(db, 3)
        before = answers(db)
        grown = size(d)
        db.compact()
        assert answers(db) == before
        # Appends after the rewrite go to the new file, at its end.
        db.put(f"docs/{N}", doc(N, 9))
        before = answers(db)
    assert grown > 3 * first
    assert size(d) < 1.3 * first
    assert_every_open_answers(d, tmp_path, before)
    # The new file's sums are those a later open checks.
    with quendal.DB(d) as db:
        db.compact()
        assert answers(db) == before
    assert_every_open_answers(d, tmp_path, before)


def test_a_compaction_with_little_dead_keeps_the_file(compacted, tmp_path):
    d = compacted
    inode, length = os.stat(os.path.join(d, "payloads.bin")).st_ino, size(d)
    with quendal.DB(d) as db:
        db.put("docs/0", doc(0, 1))
        db.compact()
        expected = answers(db)
    assert os.stat(os.path.join(d, "payloads.bin")).st_ino == inode
    assert size(d) > length
    assert_every_open_answers(d, tmp_path, expected)


def test_a_directory_without_block_sums_opens_unchecked_and_its_next_compaction_writes_them(compacted, tmp_path):
    d = compacted
    as_unrecorded(d)
    with quendal.DB(d) as db:
        db.put("docs/1", doc(1, 1))
        expected = answers(db)
        db.compact()
    assert size(d, "payloads.sums") == 16 + 4 * (size(d) // 65536)
    assert_every_open_answers(d, tmp_path, expected)
    flip(os.path.join(d, "payloads.bin"), 65536 + 10)
    for open_db in MODES.values():
        with pytest.raises(IOError, match="payloads.bin is damaged at offset 65536"):
            with open_db(d) as db:
                answers(db)


@pytest.mark.parametrize("cut", ["torn_entry", "no_entries_after_checkpoint", "sums_past_the_payloads"])
def test_block_sums_out_of_step_after_a_crash_are_no_damage(compacted, tmp_path, cut):
    """A kill may leave payloads.sums behind payloads.bin (the block filled,
    its sum not yet written, or half written); a lost power cut may leave it
    ahead of a payloads.bin that lost its last appends, which the log then
    brings back."""
    d = compacted
    with quendal.DB(d) as db:
        # Enough kept bytes that the payloads the reopen's replay appends
        # again stay under the share a compaction rewrites for; n apart from
        # the docs' own, so that ORDER BY n has no ties whose member order a
        # reopen after the checkpoint would change.
        db.put_many([(f"base/{i}", doc(i, 0).replace(f'"n": {i},', f'"n": {10 * N + i},')) for i in range(800)])
        db.compact()
    sealed_payloads, sealed_sums = size(d), size(d, "payloads.sums")
    with quendal.DB(d) as db:
        # New documents only: the compaction below keeps the file and
        # seals the sums this open continued.
        for i in range(N + 2, 2 * N + 2):
            db.put(f"docs/{i}", doc(i, 1))
        expected = answers(db)
    assert size(d, "payloads.sums") > sealed_sums
    if cut == "torn_entry":
        os.truncate(os.path.join(d, "payloads.sums"), size(d, "payloads.sums") - 6)
    elif cut == "no_entries_after_checkpoint":
        os.truncate(os.path.join(d, "payloads.sums"), sealed_sums)
    else:
        os.truncate(os.path.join(d, "payloads.bin"), sealed_payloads)
    with quendal.DB(d) as db:
        assert answers(db) == expected
        db.put("docs/1", doc(1, 5))
        expected = answers(db)
        inode = os.stat(os.path.join(d, "payloads.bin")).st_ino
        db.compact()
    assert os.stat(os.path.join(d, "payloads.bin")).st_ino == inode
    assert_every_open_answers(d, tmp_path, expected)


def test_a_compacted_directory_without_payloads_reopens_unchanged(tmp_path):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        db.compact()
    for _ in range(2):
        for open_db in MODES.values():
            with open_db(d) as db:
                assert db.get("docs/0") is None
