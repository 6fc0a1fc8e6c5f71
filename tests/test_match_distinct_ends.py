"""SELECT DISTINCT over the end nodes of a walk from a key, filtered on a
member of the end node: the rows the matcher gives when it tests each
distinct end node once on the member alone. The graph reaches end nodes by
several paths, holds the member as an integer, a float, a string, null, an
object, a boolean or not at all, has an end node of another collection
whose `_key` equals a person's, and one end node removed after it was
linked. Every case gives the same rows in memory, after a full open of the
directory and on a paged handle (in the order each handle meets them, so
the rows are compared as sets, ORDER BY aside)."""

import json

import pytest

import quendal

AGES = {"c1": 70, "c2": 61.5, "c3": "70", "c4": None, "c6": {"v": 70}, "c7": 60, "c8": True, "gone": 99, "c9": 61}
PEOPLE = ["a", "b1", "b2", "b3", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "gone", "c9"]
FOLLOWS = [("a", "b1"), ("a", "b2"), ("a", "b3"), ("b1", "c1"), ("b1", "c2"), ("b1", "c3"), ("b2", "c1"),
           ("b2", "c4"), ("b2", "c5"), ("b2", "c6"), ("b3", "c2"), ("b3", "c7"), ("b3", "gone"), ("b3", "c8"),
           ("b3", "c9")]


def fill(d):
    for k in PEOPLE:
        doc = {"_collection": "people", "name": k}
        if k in AGES:
            doc["age"] = AGES[k]
        if k == "c9":
            doc["info"] = {"age": 75}
        d.put(f"people/{k}", json.dumps(doc))
    # Reached from b1 after people/c1, with the same `_key`.
    d.put("bots/c1", json.dumps({"_collection": "bots", "age": 90}))
    d.link_many([(f"people/{x}", f"people/{y}", "follows") for x, y in FOLLOWS])
    d.link("people/b1", "bots/c1", "follows")
    d.remove("people/gone")


@pytest.fixture(scope="module", params=["memory", "full", "paged"])
def db(request, tmp_path_factory):
    if request.param == "memory":
        d = quendal.DB()
        fill(d)
    else:
        path = str(tmp_path_factory.mktemp("ends") / "db")
        with quendal.DB(path) as w:
            fill(w)
            w.compact()
        d = quendal.DB(path) if request.param == "full" else quendal.DB.open_paged(path)
    yield d
    d.close()


Q = "SELECT DISTINCT {items} FROM MATCH (a:people)-[:follows]->(b)-[:follows]->(c) WHERE a._key = $1{where}"


@pytest.mark.parametrize(
    "items, where, expected",
    [
        # Integers and floats compare as numbers; "70", true and an object
        # never compare with one; the removed node is gone; bots/c1 gives
        # the row of people/c1 again, which DISTINCT drops.
        ("c._key", " AND c.age > 60", [{"c._key": "c1"}, {"c._key": "c2"}, {"c._key": "c9"}]),
        ("c._key, c.age", " AND c.age > 60",
         [{"c._key": "c1", "c.age": 70}, {"c._key": "c2", "c.age": 61.5}, {"c._key": "c1", "c.age": 90},
          {"c._key": "c9", "c.age": 61}]),
        ("c._key", " AND c.age >= 60 AND c.age < 62", [{"c._key": "c2"}, {"c._key": "c7"}, {"c._key": "c9"}]),
        # Null differs from every non-null value; a missing member fails
        # every test, != included.
        ("c._key", " AND c.age != 70", [{"c._key": "c2"}, {"c._key": "c1"}, {"c._key": "c4"}, {"c._key": "c7"},
                                        {"c._key": "c9"}]),
        ("c._key", " AND c.age = NULL", [{"c._key": "c4"}]),
        ("c._key", " AND c.age = '70'", [{"c._key": "c3"}]),
        ("c._key", " AND c.info > 60", []),
        # Items read without a filter: one row per distinct value, nulls
        # for a missing member, objects whole.
        ("c.age", " AND c.age > 60", [{"c.age": 70}, {"c.age": 61.5}, {"c.age": 90}, {"c.age": 61}]),
        ("c.name, c.info", " AND c._key != 'c3' AND c.age > 60",
         [{"c.info": None, "c.name": "c1"}, {"c.info": None, "c.name": "c2"}, {"c.info": None, "c.name": None},
          {"c.info": {"age": 75}, "c.name": "c9"}]),
        ("c._key AS k, c._key", "",
         [{"k": f"c{i}", "c._key": f"c{i}"} for i in range(1, 10)]),
        ("c.age AS x, c.name AS x", " AND c.age > 61", [{"x": "c1"}, {"x": "c2"}, {"x": None}]),
    ],
)
def test_distinct_end_rows(db, items, where, expected):
    sql = Q.format(items=items, where=where)
    want = sorted(json.dumps(r, sort_keys=True) for r in expected)
    assert len(set(want)) == len(want)
    for hits in (db.query(sql, ["a"]), db.query_prepared(db.prepare(sql), ["a"])):
        assert sorted(json.dumps(json.loads(h.payload), sort_keys=True) for h in hits) == want


def test_hidden_order_key_keeps_rows_apart_by_their_visible_members(db):
    # ORDER BY a member no item reads adds a hidden item; DISTINCT still
    # compares the visible `_key` alone.
    sql = Q.format(items="c._key", where=" AND c.age > 60") + " ORDER BY c.age DESC"
    assert [json.loads(h.payload) for h in db.query(sql, ["a"])] == [{"c._key": "c1"}, {"c._key": "c2"},
                                                                     {"c._key": "c9"}]


def test_equal_keys_the_slugs_do_not_hold_give_one_row():
    # Two members of one collection set the same `_key` themselves, one
    # under a slug of another form: their rows are equal and DISTINCT keeps
    # one.
    d = quendal.DB()
    d.put("people/a", json.dumps({"_collection": "people"}))
    d.put("people/k1", json.dumps({"_collection": "people", "_key": "same", "age": 70}))
    d.put("odd", json.dumps({"_collection": "people", "_key": "same", "age": 80}))
    d.link_many([("people/a", "people/k1", "f"), ("people/a", "odd", "f")])
    sql = "SELECT DISTINCT c._key FROM MATCH (a:people)-[:f]->(c) WHERE a._key = 'a' AND c.age > 60"
    assert [h.payload for h in d.query(sql)] == ['{"c._key":"same"}']
    d.close()
