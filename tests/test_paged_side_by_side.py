"""A paged handle and a full open of a copy of the same compacted
database, given the same seeded sequences of writes, removals, links,
statements and compactions, end with the same answers; so does a reopen of
both directories. The first cases are fixed sequences that once parted
the two: an edge linked from a removed node of the files, and the name of
such an edge's end."""
import json
import random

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


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """One compacted directory; each case works on two copies of it."""
    return compacted_twins(tmp_path_factory.mktemp("base"), fill, quendal.DB)[0]


@pytest.mark.parametrize("ops", [ops for _, ops in CASES], ids=[name for name, _ in CASES])
def test_paged_and_full_handles_agree(base, tmp_path, ops):
    import shutil

    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    shutil.copytree(base, a)
    shutil.copytree(base, b)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        for method, args in ops:
            assert outcome(paged, method, args) == outcome(full, method, args), (method, args)
        assert answers(paged) == answers(full)
    with quendal.DB.open_paged(a) as paged, quendal.DB(b) as full:
        assert answers(paged) == answers(full)
