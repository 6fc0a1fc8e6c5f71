"""A paged handle and a full open of a copy of the same compacted
database, given the same seeded sequences of writes, removals, links,
statements and compactions, end with the same answers; so does a reopen of
both directories. The first cases are fixed sequences that once parted
the two: an edge linked from a removed node of the files, and the name of
such an edge's end. The second group runs over a database with text,
vector and spatial indexes, where the paged handle must never load its
files, not even to compact with edges whose end is no node."""
import json
import random
import shutil

import pytest

import quendal

from compacted_twins import compacted_twins, edge_rows, stamps_out

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can load.
PagedDB = type(probe.new_db())

SLUGS = [f"p/{c}" for c in "abcdef"] + ["q/a", "q/b", "loose"]
TYPES = ["K", "L"]
QUERIES = [
    "SELECT * FROM p",
    "SELECT * FROM q",
    "SELECT COUNT(*) AS c FROM p",
    "SELECT * FROM p WHERE n >= 2 ORDER BY n, _key",
    "SELECT * FROM p ORDER BY n DESC, _key",
]


def fill(db):
    for i, c in enumerate("abcd"):
        db.put(f"p/{c}", json.dumps({"_collection": "p", "n": i}))
    db.put("q/a", json.dumps({"_collection": "q", "n": 9}))
    db.put("loose", json.dumps({"n": 1}))
    db.link("p/a", "p/b", "K")
    db.link("p/a", "p/b", "K")
    db.link("p/b", "p/c", "L")
    db.link("q/a", "p/a", "K")
    db.link_meta("p/c", "p/d", "K", '{"w": 1}')


def answers(db):
    out = {
        "slugs": sorted(db.all_slugs()),
        "count": db.node_count(),
        "edge_count": db.edge_count(),
        "out": {s: edge_rows(db.edges_from(s)) for s in SLUGS},
        "in": {s: edge_rows(db.edges_to(s)) for s in SLUGS},
        "between": edge_rows(db.edges_between("p", "p")),
        "docs": {s: stamps_out(db.get(s)) for s in SLUGS},
    }
    for q in QUERIES:
        found = [(h.slug, stamps_out(h.payload) if h.slug else h.payload) for h in db.query(q)]
        out[q] = found if "ORDER BY" in q else sorted(found, key=repr)
    return out


FIXED = {
    "an edge from a removed node of the files survives a load": [
        ("remove", ("p/a",)),
        ("link", ("p/a", "p/b", "K")),
        ("load", ()),
    ],
    "an edge's end that is a removed node of the files has no name": [
        ("remove", ("p/a",)),
        ("link", ("p/a", "p/b", "K")),
    ],
    "a removed node put back keeps the edges linked meanwhile": [
        ("remove", ("p/b",)),
        ("link", ("p/c", "p/b", "L")),
        ("put", ("p/b", json.dumps({"_collection": "p", "n": 7}))),
        ("compact", ()),
        ("link", ("p/b", "p/a", "K")),
    ],
}


def random_ops(rng, n):
    ops = []
    for _ in range(n):
        r = rng.random()
        s, t = rng.choice(SLUGS), rng.choice(SLUGS)
        if r < 0.25:
            coll = rng.choice(["p", "q", None])
            doc = {"n": rng.randrange(5)}
            if coll:
                doc["_collection"] = coll
            ops.append(("put", (s, json.dumps(doc))))
        elif r < 0.4:
            ops.append(("remove", (s,)))
        elif r < 0.6:
            ops.append(("link", (s, t, rng.choice(TYPES))))
        elif r < 0.7:
            ops.append(("unlink", (s, t, rng.choice(TYPES))))
        elif r < 0.75:
            ops.append(("link_meta", (s, t, "K", json.dumps({"w": rng.randrange(3)}))))
        elif r < 0.8:
            ops.append(("execute", (f"UPDATE p SET m = {rng.randrange(3)} WHERE n = {rng.randrange(5)}",)))
        elif r < 0.85:
            ops.append(("execute", (f"DELETE FROM q WHERE n = {rng.randrange(10)}",)))
        elif r < 0.9:
            ops.append(("compact", ()))
        elif r < 0.93:
            ops.append(("trim_memory", ()))
        elif r < 0.95:
            ops.append(("load", ()))
        else:
            ops.append(("execute", ("CREATE INDEX ON p USING btree (n)",)))
    return ops


def outcome(db, method, args):
    if method == "load":
        # The paged handle loads its files; a full open has them loaded.
        if probe.topology_mapped(db):
            probe.load_topology(db)
        return None
    try:
        result = getattr(db, method)(*args)
    except Exception as e:  # both sides must fail alike
        return ("error", type(e).__name__)
    if method == "execute":
        return None
    return result


CASES = [(name, ops) for name, ops in FIXED.items()] + [
    (f"seed {seed}", random_ops(random.Random(seed), 12)) for seed in range(200)
]


# ---- The indexed group: BM25, trigram, search, spatial and HNSW indexes
# declared on p, and ends that are never nodes.

INDEXED_SLUGS = SLUGS + ["ghost"]
WORDS = ["kitten", "river", "stone", "sitten"]


def indexed_fill(db):
    fill(db)
    for i, slug in enumerate(SLUGS[:4]):
        db.put(slug, json.dumps({"_collection": "p", "n": i, "t": f"{WORDS[i]} river",
                                 "geometry": {"type": "Point", "coordinates": [i * 0.5, 1.0]}}))
        db.put_vector(slug, "emb", [1.0 + i, 2.0 - i * 0.3])
    for sql in ["CREATE INDEX ON p USING bm25 (t)", "CREATE INDEX ON p USING gin (t)",
                "CREATE INDEX ON p USING search (t)", "CREATE INDEX ON p USING spatial (geometry)",
                "CREATE INDEX ON p USING hnsw (emb)"]:
        db.execute(sql)


def indexed_answers(db, scores):
    """The answers and those of every index. BM25 scores are compared only
    where both handles built the index over the same nodes (after a
    reopen): a removal leaves a built index's term counts as they were,
    and the paged handle builds its index at its first reader."""
    out = answers(db)
    out["out", "ghost"], out["in", "ghost"] = edge_rows(db.edges_from("ghost")), edge_rows(db.edges_to("ghost"))
    queries = ["SEARCH('kitten')", "SEARCH('siten', typo => 1)", "t LIKE '%ive%'",
               "ST_DWITHIN(geometry, POINT(1 1), 60000)"] + (["BM25(t, 'stone') > 0"] if scores else [])
    for q in queries:
        out[q] = sorted(h.slug for h in db.query(f"SELECT _key FROM p WHERE {q}"))
    hits = db.bm25_search("t", "river stone", 10)
    out["bm25"] = [(s, round(v, 9)) for s, v in hits] if scores else sorted(s for s, _ in hits)
    out["near"] = sorted(h.slug for h in db.query("SELECT _key FROM p WHERE VECTOR_NEAR(emb, [1, 1], 3)"))
    return out


def indexed_ops(rng, n):
    """Writes of every kind on p's members, removals and links to and from
    nodes that are gone or never were, compactions (at least one) and
    readers of the indexes in between."""
    ops = []
    for _ in range(n):
        r = rng.random()
        s, t = rng.choice(INDEXED_SLUGS), rng.choice(INDEXED_SLUGS)
        if r < 0.25:
            # Each slug in the collection it names, so that `_key` tells
            # rows of equal n apart.
            doc = {"n": rng.randrange(5), "t": " ".join(rng.sample(WORDS, 2))}
            if "/" in s:
                doc["_collection"] = s.split("/")[0]
            if rng.random() < 0.5:
                doc["geometry"] = {"type": "Point", "coordinates": [rng.randrange(4) * 0.5, 1.0]}
            ops.append(("put", (s, json.dumps(doc))))
        elif r < 0.4:
            ops.append(("remove", (s,)))
        elif r < 0.58:
            ops.append(("link", (s, t, rng.choice(TYPES))))
        elif r < 0.64:
            ops.append(("unlink", (s, t, rng.choice(TYPES))))
        elif r < 0.7:
            ops.append(("link_meta", (s, t, "K", json.dumps({"_key": "e", "w": rng.randrange(3)}))))
        elif r < 0.75:
            ops.append(("execute", (f"UPDATE p SET t = 'stone {rng.randrange(3)}' WHERE n = {rng.randrange(5)}",)))
        elif r < 0.8:
            ops.append(("execute", (f"DELETE FROM p WHERE n = {rng.randrange(5)}",)))
        elif r < 0.92:
            ops.append(("compact", ()))
        else:
            ops.append(("read", ()))
    if ("compact", ()) not in ops:
        ops.insert(rng.randrange(len(ops) + 1), ("compact", ()))
    return ops


def two_copies(base, tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    shutil.copytree(base, a)
    shutil.copytree(base, b)
    return a, b


INDEXED_CASES = [(f"seed {seed}", indexed_ops(random.Random(1000 + seed), 10)) for seed in range(100)]


@pytest.fixture(scope="module")
def indexed_base(tmp_path_factory):
    return compacted_twins(tmp_path_factory.mktemp("indexed"), indexed_fill, quendal.DB)[0]


@pytest.mark.parametrize("ops", [ops for _, ops in INDEXED_CASES], ids=[name for name, _ in INDEXED_CASES])
def test_indexed_paged_and_full_handles_agree_without_a_load(indexed_base, tmp_path, ops):
    a, b = two_copies(indexed_base, tmp_path)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        probe.refuse_topology_load(paged, True)
        for method, args in ops:
            if method == "read":
                assert indexed_answers(paged, False) == indexed_answers(full, False)
                continue
            assert outcome(paged, method, args) == outcome(full, method, args), (method, args)
        assert indexed_answers(paged, False) == indexed_answers(full, False)
        assert probe.refuse_topology_load(paged, False) == 0
        assert probe.topology_mapped(paged)
    with PagedDB.open_paged(a) as paged, quendal.DB(b) as full:
        probe.refuse_topology_load(paged, True)
        assert indexed_answers(paged, True) == indexed_answers(full, True)
        assert probe.refuse_topology_load(paged, False) == 0


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """One compacted directory; each case works on two copies of it."""
    return compacted_twins(tmp_path_factory.mktemp("base"), fill, quendal.DB)[0]


@pytest.mark.parametrize("ops", [ops for _, ops in CASES], ids=[name for name, _ in CASES])
def test_paged_and_full_handles_agree(base, tmp_path, ops):
    a, b = two_copies(base, tmp_path)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        for method, args in ops:
            assert outcome(paged, method, args) == outcome(full, method, args), (method, args)
        assert answers(paged) == answers(full)
    with quendal.DB.open_paged(a) as paged, quendal.DB(b) as full:
        assert answers(paged) == answers(full)
