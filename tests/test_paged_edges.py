"""Edge writes and reads on a paged handle, whose compacted edges stay in
the mapped files: each check runs the same calls on the paged handle and
on the constructor's open of a copy of the directory, and compares every
edge answer. The paged handle must not load its files for them."""
import json

import pytest

import quendal

from compacted_twins import compacted_twins

probe = pytest.importorskip("_quendal_probe")
# The probe's own DB class, whose handles the probe can load.
PagedDB = type(probe.new_db())

SLUGS = ["users/0", "users/1", "users/2", "users/3", "items/0", "items/1", "items/2", "nowhere", "ghost"]
COLLECTIONS = ["users", "items", "none"]


def fill(db):
    for i in range(4):
        db.put(f"users/{i}", json.dumps({"_collection": "users", "n": i}))
    for i in range(3):
        db.put(f"items/{i}", json.dumps({"_collection": "items", "w": i}))
    db.link("users/0", "users/1", "knows")
    db.link("users/0", "users/1", "knows")  # parallel
    db.link("users/0", "users/2", "knows")
    db.link("users/1", "items/2", "owns")
    db.link_meta("users/2", "items/0", "rated", '{"_key": "r1", "stars": 4}')
    db.link_meta("users/2", "items/1", "rated", '{"_key": "r2", "stars": 3}')
    db.link_meta("users/3", "items/1", "rated", '{"stars": 2, "tag": "x"}')
    db.link_meta("users/3", "items/1", "rated", '{"stars": 5, "tag": "y"}')
    db.link("users/3", "items/1", "rated")  # plain, beside attributed ones


def rows(es):
    return sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in es)


def edge_answers(db):
    return {
        "out": {s: rows(db.edges_from(s)) for s in SLUGS},
        "in": {s: rows(db.edges_to(s)) for s in SLUGS},
        "between": {(a, b): rows(db.edges_between(a, b)) for a in COLLECTIONS for b in COLLECTIONS},
        "count": db.edge_count(),
        "schema": db.edge_schema(),
        "types": {c: db.edge_types_from_collection(c) for c in COLLECTIONS},
    }


def loaded(db):
    """Whether the handle's nodes are in memory (a paged handle that kept
    its files mapped holds none)."""
    return db.memory_report()["nodes.map (NodeData inline)"] > 0


@pytest.fixture
def pair(tmp_path):
    """A paged handle and a full open of a copy, over one compacted database."""
    d, copy = compacted_twins(tmp_path, fill, quendal.DB)
    paged, full = PagedDB.open_paged(d), quendal.DB(copy)
    yield paged, full, d, copy
    paged.close()
    full.close()


# Each case is a list of (method, args); the results are compared too.
WRITES = {
    "unlink of compacted parallel edges": [("unlink", ("users/0", "users/1", "knows"))],
    "unlink of an edge the files do not hold": [("unlink", ("users/1", "users/0", "knows"))],
    "unlink_where of compacted attributed edges": [
        ("unlink_where", ("users/2", "items/0", "rated", '{"stars": 4}')),
        ("unlink_where", ("users/3", "items/1", "rated", '{"tag": "x"}')),
        ("unlink_where", ("users/0", "users/2", "knows", "{}")),
    ],
    "update_edge of compacted attributed edges": [
        ("update_edge", ("users/3", "items/1", "rated", "{}", '{"stars": 1, "seen": "yes"}')),
        ("update_edge", ("users/2", "items/1", "rated", '{"stars": 3}', '{"tag": "z"}')),
        ("update_edge", ("users/1", "items/2", "owns", "{}", '{"w": 1}')),
    ],
    "link_meta re-pointing the _key of a compacted edge": [
        ("link_meta", ("users/2", "items/2", "rated", '{"_key": "r1", "stars": 1}')),
        ("link_meta", ("users/2", "items/0", "rated", '{"_key": "r3"}')),
    ],
    "links between compacted nodes and new ends": [
        ("link", ("users/0", "ghost", "knows")),
        ("link", ("ghost", "users/3", "knows")),
        ("link_meta", ("users/1", "items/0", "rated", '{"stars": 1}')),
        ("link_many", ([("users/2", "users/3", "knows"), ("nowhere", "items/2", "owns")],)),
    ],
    "a take-over after links of the same pair": [
        ("link", ("users/0", "users/3", "knows")),
        ("unlink", ("users/0", "users/1", "knows")),
        ("link_meta", ("users/2", "items/2", "rated", '{"_key": "r2", "stars": 9}')),
    ],
}


def run(db, writes):
    return [getattr(db, method)(*args) for method, args in writes]


@pytest.mark.parametrize("case", list(WRITES))
def test_paged_edge_writes_match_a_full_open_and_do_not_load(pair, case):
    paged, full, d, copy = pair
    assert edge_answers(paged) == edge_answers(full)
    assert run(paged, WRITES[case]) == run(full, WRITES[case])
    assert edge_answers(paged) == edge_answers(full)
    assert not loaded(paged)
    # Loading the files afterwards keeps the writes, and so does a reopen
    # that replays them.
    tables = [[h.payload for h in db.show("SHOW TABLES")] for db in (paged, full)]
    assert tables[0] == tables[1]
    probe.load_topology(paged)
    assert loaded(paged)
    assert edge_answers(paged) == edge_answers(full)
    paged.close()
    full.close()
    with quendal.DB.open_paged(d) as again, quendal.DB(copy) as reference:
        assert edge_answers(again) == edge_answers(reference)


@pytest.mark.parametrize("case", list(WRITES))
def test_paged_replay_of_edge_writes_keeps_the_files_mapped(pair, case):
    paged, full, d, copy = pair
    run(paged, WRITES[case])
    run(full, WRITES[case])
    paged.close()
    full.close()
    with quendal.DB.open_paged(d) as again, quendal.DB(copy) as reference:
        assert edge_answers(again) == edge_answers(reference)
        assert not loaded(again)
        again.put("users/9", "{}")  # a node write loads, keeping the edges
        reference.put("users/9", "{}")
        assert loaded(again)
        assert edge_answers(again) == edge_answers(reference)


def test_paged_graph_queries_see_both_layers(pair):
    paged, full, _, _ = pair
    for db in (paged, full):
        run(db, WRITES["unlink_where of compacted attributed edges"] + WRITES["links between compacted nodes and new ends"])
    queries = [
        "SELECT a._key, b._key FROM MATCH (a:users)-[:knows]->(b)",
        "SELECT a._key, e.stars FROM MATCH (a:users)-[e:rated]->(b:items)",
        "SELECT COUNT(*) AS n FROM MATCH (a:users)-[:knows]->(b)-[:knows]->(c)",
    ]
    for q in queries:
        assert sorted(h.payload for h in paged.query(q)) == sorted(h.payload for h in full.query(q))


def test_paged_compaction_after_edge_writes(pair):
    paged, full, d, copy = pair
    for db in (paged, full):
        run(db, WRITES["update_edge of compacted attributed edges"] + WRITES["unlink of compacted parallel edges"])
    paged.compact()
    full.compact()
    assert edge_answers(paged) == edge_answers(full)
    paged.close()
    full.close()
    with quendal.DB.open_paged(d) as again, quendal.DB(copy) as reference:
        assert edge_answers(again) == edge_answers(reference)


def test_paged_link_meta_refuses_bad_json_without_loading(pair):
    paged, _, _, _ = pair
    with pytest.raises(OSError):
        paged.link_meta("users/2", "items/0", "rated", "{")
    with pytest.raises(OSError, match="must be a JSON object"):
        paged.unlink_where("users/2", "items/0", "rated", "[1]")
    assert not loaded(paged)
    assert rows(paged.edges_from("users/2")) == [
        ("users/2", "items/0", "rated", '{"_key":"r1","stars":4}'),
        ("users/2", "items/1", "rated", '{"_key":"r2","stars":3}'),
    ]
