"""Checkpoints of a directory database: compact() writes the topology files,
the field-index files and snapshot.json as one unit and starts an empty
log; the open restores them and replays only the log written since. A
failure or a crash at any step leaves either the old checkpoint with its
whole log or the new one with the log that follows it."""
import json
import os
import random
import signal
import struct
import subprocess
import sys
import time

import pytest

import quendal

BINARY_HEADER = b"QDWB\x01\x00\x00\x00"
TOPOLOGY = {
    "nodes.bin": b"QDNODES", "adj_fwd.bin": b"QDADJF", "adj_rev.bin": b"QDADJR", "idx.bin": b"QDIDX",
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
