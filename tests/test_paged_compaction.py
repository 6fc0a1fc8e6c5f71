"""The compaction of a paged handle writes its files and overlay without
loading them: after writes of every kind on compacted nodes and edges,
`compact()` leaves the handle's answers unchanged and its node map empty,
and a new paged open and a new full open of the directory give exactly
those answers, timestamps included. The same writes on a full open of a
copy agree on everything but the stamps."""
import json
import math
import os
import shutil

import pytest

import quendal

from compacted_twins import compacted_twins, stamps_out
from unrecorded import as_unrecorded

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
    as_unrecorded(d)
    with quendal.DB.open_paged(d) as db:
        db.put("users/9", json.dumps({"_collection": "users", "n": 9}))
        before = {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n != "wal.log"}
        with pytest.raises(OSError, match="topology: edgemeta.bin is damaged"):
            db.compact()
        assert {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n != "wal.log"} == before
        assert db.contains("users/9") and db.contains("users/0")


# A directory whose checkpoint holds every kind of index, and writes that
# its log holds after it: re-put text, a removed node of the files with
# edges both ways, edges from that removed node and to and from ends that
# are no node, a new node and an unlink.
WORDS = ["kitten", "sitten", "kittens", "river", "stone", "cats"]


def indexed_fill(db):
    for i in range(40):
        w = WORDS[i % len(WORDS)]
        geometry = {"type": "Point", "coordinates": [(i % 8) * 0.5, (i // 8) * 0.5]}
        if i % 5 == 0:
            lon, lat = geometry["coordinates"]
            ring = [[lon, lat], [lon + 0.3, lat], [lon + 0.3, lat + 0.3], [lon, lat + 0.3], [lon, lat]]
            geometry = {"type": "Polygon", "coordinates": [ring]}
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "w": w, "title": f"{w} {i}",
                                        "body": f"{w} {WORDS[(i * 5) % len(WORDS)]} river", "geometry": geometry}))
        db.put_vector(f"docs/{i}", "emb", [math.cos(i * 0.7), math.sin(i * 0.7), (i % 5) / 5.0, 1.0])
    for sql in ["CREATE INDEX ON docs USING search (w, title)", "CREATE INDEX ON docs USING gin (title)",
                "CREATE INDEX ON docs USING bm25 (body)", "CREATE INDEX ON docs USING spatial (geometry)",
                "CREATE INDEX ON docs USING hnsw (emb)"]:
        db.execute(sql)
    for i in range(39):
        db.link(f"docs/{i}", f"docs/{i + 1}", "next")
    db.link_meta("docs/1", "docs/5", "cites", '{"_key": "c1", "w": 2}')


LOGGED = [
    ("put", ("docs/3", json.dumps({"_collection": "docs", "w": "stone", "title": "kitten stone", "body": "stone"}))),
    ("remove", ("docs/5",)),
    ("link", ("docs/5", "docs/6", "next")),
    ("link", ("docs/2", "ghost", "next")),
    ("link_meta", ("ghost", "docs/2", "cites", '{"_key": "g", "w": 5}')),
    ("put", ("docs/new", json.dumps({"_collection": "docs", "w": "cats", "title": "new kitten", "body": "cats river"}))),
    ("unlink", ("docs/0", "docs/1", "next")),
]
# Writes on the re-based handle: the edges kept in its store are unlinked,
# re-pointed and given back their end.
LATER = [
    ("link_meta", ("ghost", "docs/4", "cites", '{"_key": "g", "w": 6}')),
    ("unlink", ("docs/2", "ghost", "next")),
    ("put", ("docs/5", json.dumps({"_collection": "docs", "w": "river", "title": "back", "body": "river"}))),
    ("link", ("docs/7", "ghost2", "next")),
]
EDGE_ENDS = ["docs/0", "docs/1", "docs/2", "docs/4", "docs/5", "docs/6", "docs/7", "ghost", "ghost2"]


def indexed_answers(db):
    def keys(sql, params=None):
        return [h.slug for h in (db.query(sql, params) if params else db.query(sql))]

    out = {
        "slugs": sorted(db.all_slugs()),
        "edge_count": db.edge_count(),
        "out": {s: edge_rows(db.edges_from(s)) for s in EDGE_ENDS},
        "in": {s: edge_rows(db.edges_to(s)) for s in EDGE_ENDS},
        "docs": {s: stamps_out(db.get(s)) for s in ["docs/3", "docs/5", "docs/new"]},
        "bm25": [(s, round(v, 9)) for s, v in db.bm25_search("body", "stone river", 10)],
        "near": keys("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 5)", [[0.3, 0.9, 0.2, 1.0]]),
        "dwithin": sorted(keys("SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(1.1 1.1), 40000)")),
        "contains": sorted(keys("SELECT _key FROM docs WHERE ST_CONTAINS(geometry, POINT(2.6 1.1))")),
    }
    for q in ["SEARCH('kitten')", "SEARCH('kiten', typo => 1)", "title LIKE '%itte%'", "BM25(body, 'stone') > 0"]:
        out[q] = sorted(keys(f"SELECT _key FROM docs WHERE {q}"))
    return out


def edge_rows(es):
    return sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in es)


def files_of(d, but=()):
    """The files' bytes, but for the checkpoint's identity, which each
    compaction draws anew: the last four bytes of checkpoint.sums (and the
    record's CRC over them) and the four after the magic of wal.log."""
    out = {n: open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n not in ("db.lock",) + but}
    if "checkpoint.sums" in out:
        out["checkpoint.sums"] = out["checkpoint.sums"][:12] + out["checkpoint.sums"][16:-4]
    if "wal.log" in out:
        out["wal.log"] = out["wal.log"][:4] + out["wal.log"][8:]
    return out


def test_paged_compaction_of_every_index_kind_writes_the_full_checkpoint(tmp_path):
    d, copy = str(tmp_path / "paged"), str(tmp_path / "full")
    with quendal.DB(d) as db:
        indexed_fill(db)
        db.compact()
    with quendal.DB(d) as db:
        for method, args in LOGGED:
            getattr(db, method)(*args)
    shutil.copytree(d, copy)
    with PagedDB.open_paged(d) as paged, PagedDB(copy) as full:
        # The compaction comes before any reader has built an index over
        # the overlay: it brings them up itself, and never loads.
        probe.refuse_topology_load(paged, True)
        paged.compact()
        full.compact()
        assert probe.topology_mapped(paged) and probe.overlay_node_count(paged) == 0
        assert files_of(d) == files_of(copy)
        assert indexed_answers(paged) == indexed_answers(full)
        # The edges whose end is no node stay with the re-based handle.
        for method, args in LATER:
            getattr(paged, method)(*args)
            getattr(full, method)(*args)
        expected = indexed_answers(full)
        assert indexed_answers(paged) == expected
        paged.compact()
        full.compact()
        assert indexed_answers(paged) == expected
        assert probe.refuse_topology_load(paged, False) == 0
        # The two handles stamped their puts at their own times, so the
        # payload file and the sums that cover its bytes differ.
        stamped = ("payloads.bin", "payloads.sums", "checkpoint.sums")
        assert files_of(d, but=stamped) == files_of(copy, but=stamped)
    with PagedDB.open_paged(d) as again:
        probe.refuse_topology_load(again, True)
        assert indexed_answers(again) == expected
        assert probe.refuse_topology_load(again, False) == 0
    for open_db in (quendal.DB, quendal.DB.open_read_only):
        with open_db(d) as reopened:
            assert indexed_answers(reopened) == expected
