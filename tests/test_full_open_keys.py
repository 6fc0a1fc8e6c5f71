"""The full open's `_key` check over a payloads.bin of several megabytes,
which it reads in pieces of a few megabytes, side by side with the load of
the edges when the process may run on more than one core.

Each case opens the directory with the process on one core and on all of
its cores: a wrong `_key` in the first, a middle or the last piece (the
only one, since while a collection has none the key lookup goes by slug
alone) must answer `WHERE _key = ...` as before the checkpoint, and damage
in two pieces must be reported at the lower offset, as a read in file
order finds it."""
import json
import os

import pytest

import quendal

from test_damage import flip

BLOCK = 65536
# About 2.6 KB a payload: 4,000 of them fill three pieces of 4 MiB.
N = 4000
PIECES = {"first": 0, "middle": N // 2, "last": N - 1}


def body(i, wrong=None):
    fields = {"_collection": "docs", "n": i, "pad": "x" * 2600}
    if i == wrong:
        fields["_key"] = "wrong"
    return json.dumps(fields)


@pytest.fixture(params=["one_core", "all_cores"])
def cores(request):
    """Runs the test's opens on one core or on all of them."""
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity on this platform")
    before = os.sched_getaffinity(0)
    if request.param == "one_core":
        os.sched_setaffinity(0, {min(before)})
    elif len(before) < 2:
        pytest.skip("a single CPU")
    yield request.param
    os.sched_setaffinity(0, before)


def compacted(tmp_path, wrong=None):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        db.put_many([(f"docs/d{i}", body(i, wrong)) for i in range(N)])
        db.link_many([(f"docs/d{i}", f"docs/d{(i * 7 + 1) % N}", "next") for i in range(N)])
        db.compact()
    return d


def key_answers(db, keys):
    return {k: [h.slug for h in db.query("SELECT * FROM docs WHERE _key = $1", [k])] for k in keys}


@pytest.mark.parametrize("piece", PIECES)
def test_a_wrong_key_in_any_piece_answers_as_before(tmp_path, cores, piece):
    wrong = PIECES[piece]
    d = compacted(tmp_path, wrong)
    keys = ["wrong", f"d{wrong}", "d1", f"d{N - 2}", "nobody"]
    with quendal.DB(d) as db:
        got = key_answers(db, keys)
        assert db.node_count() == N and db.edge_count() == N
        assert [e.to_slug for e in db.edges_from(f"docs/d{N - 1}")] == [f"docs/d{((N - 1) * 7 + 1) % N}"]
    assert got == {"wrong": [f"docs/d{wrong}"], f"d{wrong}": [], "d1": ["docs/d1"], f"d{N - 2}": [f"docs/d{N - 2}"],
                   "nobody": []}


def test_damage_in_two_pieces_is_reported_at_the_lower_offset(tmp_path, cores):
    path = os.path.join(compacted(tmp_path), "payloads.bin")
    blocks = os.path.getsize(path) // BLOCK
    assert blocks > 2 * 64  # three pieces: the damage lies in the first and the last
    flip(path, (blocks - 2) * BLOCK + 100)
    flip(path, 3 * BLOCK + 100)
    with pytest.raises(IOError, match=f"payloads.bin is damaged at offset {3 * BLOCK}$"):
        with quendal.DB(os.path.dirname(path)) as db:
            db.query("SELECT COUNT(*) FROM docs WHERE _key = 'd1'")


@pytest.mark.parametrize("nodes", [0, 1], ids=["empty", "single_node"])
def test_small_directories_load_whole(tmp_path, cores, nodes):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        for i in range(nodes):
            db.put(f"docs/d{i}", body(i))
        db.put("gone", "{}")
        db.remove("gone")
        db.compact()
    with quendal.DB(d) as db:
        assert db.node_count() == nodes
        assert key_answers(db, ["d0", "wrong"]) == {"d0": ["docs/d0"] if nodes else [], "wrong": []}
