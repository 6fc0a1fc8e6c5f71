"""The compaction of a paged handle writes its files and overlay without
loading them: after writes of every kind on compacted nodes and edges,
`compact()` leaves the handle's answers unchanged and its node map empty,
and a new paged open and a new full open of the directory give exactly
those answers, timestamps included. The same writes on a full open of a
copy agree on everything but the stamps."""
import json
import os

import pytest

import quendal

from compacted_twins import compacted_twins

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can look into.
PagedDB = type(probe.new_db())

SLUGS = ["users/0", "users/1", "users/2", "users/3", "items/0", "items/1", "items/2", "loose", "new/0", "ghost"]
COLLECTIONS = ["users", "items", "admins", "none"]
QUERIES = [
    "SELECT * FROM users",
    "SELECT * FROM users ORDER BY n",
    "SELECT COUNT(*) AS c FROM users",
    "SELECT * FROM items WHERE w >= 1",
    "SELECT * FROM items ORDER BY w DESC",
    "SELECT * FROM admins",
]


def fill(db):
    # An index on a collection no write below touches: its file is carried
    # as an image, not rebuilt from the overlay.
    db.execute("CREATE INDEX ON items USING btree (w)")
    for i in range(4):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "n": i}))
    for i in range(3):
        db.put(f"items/{i}", json.dumps({"_collection": "items", "w": i}))
    db.put("loose", json.dumps({"n": 9}))
    db.link("users/0", "users/1", "knows")
    db.link("users/0", "users/1", "knows")  # parallel
    db.link("users/0", "users/2", "knows")
    db.link_meta("users/2", "items/0", "rated", '{"_key": "r1", "stars": 4}')
    db.link_meta("users/3", "items/1", "rated", '{"stars": 2, "tag": "x"}')
    db.link("users/1", "items/2", "owns")


WRITES = [
    ("put", ("users/1", json.dumps({"_collection": "users", "n": 10}))),  # re-put
    ("put", ("users/3", json.dumps({"_collection": "admins", "n": 3}))),  # move
    ("remove", ("loose",)),
    ("unlink", ("users/0", "users/1", "knows")),  # compacted parallel edges
    ("update_edge", ("users/3", "items/1", "rated", '{"tag": "x"}', '{"stars": 5}')),
    ("link_meta", ("users/2", "items/1", "rated", '{"_key": "r1", "stars": 1}')),  # re-points r1
    ("put", ("new/0", json.dumps({"_collection": "users", "n": 7}))),
    ("link", ("new/0", "users/0", "knows")),
]


def edge_rows(es):
    return sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in es)


def answers(db, docs=True):
    slugs = sorted(db.all_slugs())
    out = {
        "slugs": slugs,
        "count": db.node_count(),
        "contains": {s: db.contains(s) for s in SLUGS},
        "collections": sorted(db.collection_names()),
        "edge_count": db.edge_count(),
        "out": {s: edge_rows(db.edges_from(s)) for s in SLUGS},
        "in": {s: edge_rows(db.edges_to(s)) for s in SLUGS},
        "between": {(a, b): edge_rows(db.edges_between(a, b)) for a in COLLECTIONS for b in COLLECTIONS},
    }
    # Member lists come in id order from the files, so a query without
    # ORDER BY is compared as a set.
    for q in QUERIES:
        found = [(h.slug, h.payload if docs else None) for h in db.query(q)]
        out[q] = found if "ORDER BY" in q else sorted(found)
    if docs:
        out["docs"] = {s: db.get(s) for s in SLUGS}
    return out


def loaded(db):
    """Whether the handle loaded its files: a paged handle that kept them
    mapped holds only its overlay in the node map."""
    return not probe.topology_mapped(db) or probe.overlay_node_count(db) > 0


@pytest.fixture
def dirs(tmp_path):
    return compacted_twins(tmp_path, fill, quendal.DB)


def test_paged_compaction_keeps_the_answers_without_loading(dirs):
    d, copy = dirs
    with PagedDB.open_paged(d) as paged, quendal.DB(copy) as full:
        for db in (paged, full):
            for method, args in WRITES:
                getattr(db, method)(*args)
        assert answers(paged, docs=False) == answers(full, docs=False)
        before = answers(paged)
        paged.compact()
        assert not loaded(paged)
        assert answers(paged) == before
        # The re-based handle takes further writes, and compacts them too.
        paged.put("new/0", json.dumps({"_collection": "users", "n": 8}))
        paged.unlink("users/0", "users/2", "knows")
        full.put("new/0", json.dumps({"_collection": "users", "n": 8}))
        full.unlink("users/0", "users/2", "knows")
        assert answers(paged, docs=False) == answers(full, docs=False)
        paged.compact()
        assert not loaded(paged)
        final = answers(paged)
    assert any(n.startswith("fieldidx_") for n in os.listdir(d))
    with PagedDB.open_paged(d) as again:
        assert answers(again) == final
    with quendal.DB(d) as reopened:
        assert answers(reopened) == final


def test_paged_compaction_without_edgemeta_fails_and_changes_nothing(dirs):
    d, _ = dirs
    os.remove(os.path.join(d, "edgemeta.bin"))
    # Without checkpoint.sums (a directory written before it existed) the
    # open cannot tell that the file is gone; the compaction meets it.
    os.remove(os.path.join(d, "checkpoint.sums"))
    with quendal.DB.open_paged(d) as db:
        db.put("users/9", json.dumps({"_collection": "users", "n": 9}))
        before = {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n != "wal.log"}
        with pytest.raises(OSError, match="topology: edgemeta.bin is damaged"):
            db.compact()
        assert {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n != "wal.log"} == before
        assert db.contains("users/9") and db.contains("users/0")
