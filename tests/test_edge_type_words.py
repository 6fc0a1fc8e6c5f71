"""An edge type is read as written wherever a pattern names one, also when
the text is a SQL keyword: `link` stores any text as a type, so `[:IN]`
must find the edges of type "IN" and `[:in]` those of type "in". Each case
runs in memory, after a checkpoint and reopen, and on a paged handle."""

import json

import pytest

import quendal

KEYWORD_TYPES = ["IN", "INTO", "FROM", "TO", "ORDER", "SELECT", "LIKE", "AND", "IS", "NOT", "BY", "AS",
                 "WHERE", "MATCH", "LIMIT"]
# Types spelt like keywords in other cases, and plain names beside them.
OTHER_TYPES = ["in", "In", "order", "Select", "KNOWS", "knows"]


def fill(db, types):
    db.put("h/hub", '{"_collection":"h"}')
    for i, t in enumerate(types):
        db.put(f"l/x{i}", json.dumps({"_collection": "l", "i": i}))
        db.link(f"l/x{i}", "h/hub", t)


@pytest.fixture(scope="module", params=["memory", "reopened", "paged"])
def handle(request, tmp_path_factory):
    types = KEYWORD_TYPES + OTHER_TYPES
    if request.param == "memory":
        with quendal.DB() as db:
            fill(db, types)
            yield db
        return
    path = str(tmp_path_factory.mktemp(request.param) / "db")
    with quendal.DB(path) as db:
        fill(db, types)
        db.compact()
    opener = quendal.DB if request.param == "reopened" else quendal.DB.open_paged
    with opener(path) as db:
        yield db


@pytest.mark.parametrize("t", KEYWORD_TYPES + OTHER_TYPES)
def test_match_finds_each_type_as_written(handle, t):
    i = (KEYWORD_TYPES + OTHER_TYPES).index(t)
    count = handle.query(f"SELECT COUNT(*) AS n FROM MATCH (a:h)<-[:{t}]-(b) WHERE a._key = 'hub'")
    assert json.loads(count[0].payload)["n"] == 1
    rows = handle.query(f"SELECT b.i FROM MATCH (b:l)-[:{t}]->(a:h) WHERE b._key = 'x{i}'")
    assert [json.loads(r.payload)["b.i"] for r in rows] == [i]


def test_types_differ_by_case(db):
    fill(db, ["IN", "in"])
    got = {
        t: [json.loads(r.payload)["b.i"] for r in db.query(f"SELECT b.i FROM MATCH (a:h)<-[:{t}]-(b)")]
        for t in ("IN", "in", "In")
    }
    assert got == {"IN": [0], "in": [1], "In": []}


def test_edge_statements_take_keyword_types(db):
    db.put("p/a", '{"_collection":"p"}')
    db.put("p/b", '{"_collection":"p"}')
    db.execute("INSERT ('p/a')-[:FROM {w: 1}]->('p/b')")
    db.execute("MATCH (x:p) WHERE x._key = 'b' INSERT (x)-[:TO]->('p/a')")
    assert sorted((e.edge_type, e.to_slug) for e in db.edges_from("p/a")) == [("FROM", "p/b")]
    assert [(e.edge_type, e.to_slug) for e in db.edges_from("p/b")] == [("TO", "p/a")]
    db.execute("UPDATE ('p/a')-[:FROM]->('p/b') SET w = 2")
    assert json.loads(db.edges_from("p/a")[0].meta_json) == {"w": 2}
    path = db.query("SELECT length(p) AS len FROM MATCH shortest(a:p)-[p:FROM]->(b:p) "
                    "WHERE a._key = 'a' AND b._key = 'b'")
    assert [json.loads(r.payload)["len"] for r in path] == [1]
    db.execute("DELETE ('p/a')-[:FROM]->('p/b')")
    assert db.edges_from("p/a") == []
