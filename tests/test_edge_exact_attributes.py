"""Edge attributes hold what was given: integers a double cannot hold
exactly keep their value and kind through every edge write, compaction and
reopen, and MATCH compares them by exact value; link_meta takes only a JSON
object, while logs that hold another value still replay."""

import json
import os
import struct
import zlib

import pytest

import quendal

BIG = [2**53 + 1, 2**63 - 1, 2**64 - 1, -(2**53) - 1, -(2**63), 2**53, 2**60]


def attrs(db, slug="p/a"):
    return [json.loads(e.meta_json) for e in db.edges_from(slug) if e.meta_json]


def make_nodes(db):
    db.put("p/a", '{"_collection":"p"}')
    db.put("p/b", '{"_collection":"p"}')


# Each writer makes one edge p/a -> p/b whose attribute `id` is `value`.
WRITERS = {
    "link_meta": lambda db, v: db.link_meta("p/a", "p/b", "R", json.dumps({"id": v, "n": 1})),
    "insert": lambda db, v: db.execute("INSERT ('p/a')-[:R {id: $1, n: 1}]->('p/b')", [v]),
    "update_edge": lambda db, v: (db.link_meta("p/a", "p/b", "R", '{"id": 0, "n": 1}'),
                                  db.update_edge("p/a", "p/b", "R", "{}", json.dumps({"id": v}))),
    "update": lambda db, v: (db.link_meta("p/a", "p/b", "R", '{"id": "old", "n": 1}'),
                             db.execute("UPDATE ('p/a')-[:R {n: 1}]->('p/b') SET id = $1", [v])),
}


def check_exact(db, value):
    [got] = attrs(db)
    assert got["id"] == value and type(got["id"]) is int
    assert got["n"] == 1
    rows = db.query("SELECT b._key AS k FROM MATCH (a:p)-[w:R]->(b) WHERE w.id = $1", [value])
    assert [json.loads(r.payload)["k"] for r in rows] == ["b"]
    # A neighbour one apart is another number (-2**63 - 1 would be a float).
    neighbour = value - 1 if value > -(2**63) else value + 1
    assert db.query("SELECT b._key AS k FROM MATCH (a:p)-[w:R]->(b) WHERE w.id = $1", [neighbour]) == []


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("value", BIG)
def test_big_integer_attributes_stay_exact_in_memory(db, writer, value):
    make_nodes(db)
    WRITERS[writer](db, value)
    check_exact(db, value)
    db.compact()
    check_exact(db, value)


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_big_integer_attributes_survive_reopen_paged_and_read_only(tmp_path, writer):
    path = str(tmp_path / "d")
    value = 2**64 - 1
    with quendal.DB(path) as db:
        make_nodes(db)
        WRITERS[writer](db, value)
    with quendal.DB(path) as db:  # from the log
        check_exact(db, value)
        db.compact()
    with quendal.DB(path) as db:  # from the checkpoint
        check_exact(db, value)
    with quendal.DB.open_paged(path) as db:
        check_exact(db, value)
    with quendal.DB.open_read_only(path) as db:
        check_exact(db, value)


def test_small_numbers_keep_their_answers(db):
    make_nodes(db)
    db.link_meta("p/a", "p/b", "R", '{"i": 9007199254740991, "f": 1.5, "z": -0.0, "t": true, "m": -3}')
    [got] = attrs(db)
    assert got == {"i": 2**53 - 1, "f": 1.5, "z": -0.0, "t": True, "m": -3}
    assert type(got["i"]) is int and type(got["z"]) is float and str(got["z"]) == "-0.0"


def test_a_big_integer_replacing_a_fast_value_and_back(db):
    make_nodes(db)
    db.link_meta("p/a", "p/b", "R", '{"_key": "e", "id": 5}')
    db.link_meta("p/a", "p/b", "R", json.dumps({"_key": "e", "id": 2**63 + 1}))
    assert attrs(db) == [{"_key": "e", "id": 2**63 + 1}]
    db.update_edge("p/a", "p/b", "R", "{}", '{"id": 7}')
    assert attrs(db) == [{"_key": "e", "id": 7}]
    assert db.unlink_where("p/a", "p/b", "R", '{"id": 7}') == 1


NOT_OBJECTS = ["[1, 2, 3]", "1", '"text"', "null"]


@pytest.mark.parametrize("text", NOT_OBJECTS)
def test_link_meta_refuses_a_text_that_is_no_object(tmp_path, text):
    path = str(tmp_path / "d")
    with quendal.DB(path) as db:
        make_nodes(db)
        with pytest.raises(OSError) as raised:
            db.link_meta("p/a", "p/b", "R", text)
        assert str(raised.value) == "meta_json must be a JSON object"
        with pytest.raises(OSError) as unlink_raised:
            db.unlink_where("p/a", "p/b", "R", text)
        assert "must be a JSON object" in str(unlink_raised.value)
        assert db.edges_from("p/a") == [] and db.edge_count() == 0
    with quendal.DB(path) as db:  # nothing was logged
        assert db.edge_count() == 0


def test_an_old_log_with_a_non_object_bag_still_replays(tmp_path):
    """A log written before the refusal may hold a link_meta entry with an
    array text: its replay still makes the edge."""
    path = str(tmp_path / "d")
    quendal.DB(path).close()
    entry = {"op": "link_meta", "from": "p/a", "to": "p/b", "edge_type": "R", "meta": "[1, 2, 3]"}
    payload = json.dumps(entry).encode()
    n = struct.pack("<I", len(payload))
    with open(os.path.join(path, "wal.log"), "wb") as f:
        f.write(b"QDWJ\x01\x00\x00\x00" + struct.pack("<I", zlib.crc32(n + payload)) + n + payload)
    with quendal.DB(path) as db:
        [edge] = db.edges_from("p/a")
        assert (edge.edge_type, edge.meta_json) == ("R", None)  # only an object shows
