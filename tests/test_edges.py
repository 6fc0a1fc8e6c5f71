"""Edges: plain and attributed links, their listings and attribute text,
`_key` identities, conditional removal and update, the graph catalogue, and
what node removal does to edges."""
import re

import pytest

import quendal


def rows(hits):
    return [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in hits]


def metas(db, key="a"):
    return [h.meta_json for h in db.edges_from(key)]


def test_parallel_plain_edges_go_with_one_unlink(db):
    db.put("a", "{}")
    db.put("b", "{}")
    db.link("a", "b", "t")
    db.link("a", "b", "t")
    db.link("a", "b", "u")
    assert db.edge_count() == 3
    assert rows(db.edges_from("a"))[:2] == [("a", "b", "t", None)] * 2
    assert db.unlink("a", "b", "t") is None
    assert rows(db.edges_from("a")) == [("a", "b", "u", None)]
    assert rows(db.edges_to("b")) == [("a", "b", "u", None)]
    assert db.edge_count() == 1


def test_endpoints_need_not_be_nodes(db):
    db.put("real", "{}")
    db.link("ghost1", "ghost2", "t")
    db.link("ghost3", "real", "t")
    assert rows(db.edges_from("ghost1")) == [("ghost1", None, "t", None)]
    assert rows(db.edges_to("real")) == [(None, "real", "t", None)]
    assert db.edges_from("nobody") == [] and db.edges_to("nobody") == []


def test_link_many_links_in_order(db):
    assert db.link_many([("a", "b", "t"), ("a", "c", "u")]) is None
    assert db.link_many([]) is None
    assert [(h.to_slug, h.edge_type) for h in db.edges_from("a")] == [(None, "t"), (None, "u")]
    assert db.edge_count() == 2


def test_link_many_gives_what_single_links_give():
    # More links than the batch looks ahead, six types (more than it
    # remembers), ends that are nodes and ends that are not, and a type
    # too long to store part-way: the batch stops there, as links one at
    # a time would.
    types = ["t0", "t1", "t2", "t3", "t4", "t5"]
    triples = [(f"n/{i % 7}", f"n/{(i * 3) % 11}", types[(i * 5) % 6]) for i in range(40)]
    triples.insert(30, ("n/1", "n/2", "x" * 70_000))
    with quendal.DB() as batch, quendal.DB() as single:
        for db in (batch, single):
            db.put_many([(f"n/{i}", "{}") for i in range(5)])
        with pytest.raises(OSError, match="edge type too long"):
            batch.link_many(triples)
        for t in triples[:30]:
            single.link(*t)
        for i in range(11):
            assert rows(batch.edges_from(f"n/{i}")) == rows(single.edges_from(f"n/{i}"))
            assert rows(batch.edges_to(f"n/{i}")) == rows(single.edges_to(f"n/{i}"))
        assert batch.edge_count() == single.edge_count() == 30


@pytest.mark.parametrize("edges, message", [
    ("abc", None),
    ([("a", "b", "t"), ["a", "b", "t"]], None),
    ([("a", "b", "t"), ("a", "b")], "expected tuple of length 3, but got tuple of length 2"),
    ([("a", "b", "t"), ("a", "b", 3)], None),
])
def test_link_many_refuses_malformed_triples_and_links_nothing(db, edges, message):
    with pytest.raises(TypeError) as e:
        db.link_many(edges)
    assert str(e.value).startswith("argument 'edges': ")
    if message:
        assert message in str(e.value)
    assert db.edge_count() == 0


@pytest.mark.parametrize("meta, shown", [
    ('{"w":3.0}', '{"w":3}'),
    ('{"w":-2.0}', '{"w":-2}'),
    ('{"w":-0.0}', '{"w":-0.0}'),
    ('{"w":2.5}', '{"w":2.5}'),
    ('{"w":9007199254740992}', '{"w":9007199254740992}'),
    ('{"w":1e300}', '{"w":1e+300}'),
    ('{"_key":7}', '{"_key":7}'),
    ('{"l":[1.0],"s":"x","n":null,"o":{"p":2}}', '{"l":[1.0],"n":null,"o":{"p":2},"s":"x"}'),
    ('{ "b" : true, "a" : "t" }', '{"a":"t","b":true}'),
    ("{}", None),
])
def test_meta_json_shows_bag_and_fast_lane_together(db, meta, shown):
    db.link_meta("a", "b", "t", meta)
    assert metas(db) == [shown]
    assert [h.meta_json for h in db.edges_to("b")] == [shown]


def test_fast_lane_columns_keep_the_kind_of_their_first_value(db):
    db.link_meta("a", "b", "t", '{"ok":true}')
    db.link_meta("a", "b", "t", '{"ok":5}')
    db.link_meta("a", "b", "t", '{"ok":0}')
    db.link_meta("a", "c", "t", '{"n":2}')
    db.link_meta("a", "c", "t", '{"n":true}')
    assert metas(db) == ['{"ok":true}', '{"ok":true}', '{"ok":false}', '{"n":2}', '{"n":1}']


def test_a_row_past_the_end_of_a_column_reads_from_the_bag(db):
    db.link_meta("a", "b", "t", '{"w":1}')
    db.link_meta("a", "b", "t", '{"w":"text"}')
    assert metas(db) == ['{"w":1}', '{"w":"text"}']


def test_link_meta_refuses_unparsable_json(db):
    with pytest.raises(OSError) as e:
        db.link_meta("a", "b", "t", '{"w":')
    assert re.search(r" at line 1 column \d+$", str(e.value))
    assert db.edge_count() == 0


@pytest.fixture
def abc(db):
    for key in "abc":
        db.put(key, "{}")
    return db


def both_sides(db):
    """(to, meta) of the edges leaving a, and (from, meta) of those entering
    b and c, so that every identity case is checked from both lists."""
    out = [(h.to_slug, h.meta_json) for h in db.edges_from("a")]
    inn = [(h.to_slug, h.meta_json) for k in ("b", "c") for h in db.edges_to(k)]
    return out, inn


@pytest.mark.parametrize("calls, expected", [
    # Same triple, same _key: updated in place; a _key alone clears w.
    ([("a", "b", "t", '{"_key":"x","w":1}'), ("a", "b", "t", '{"_key":"x","w":2}')],
     [("b", '{"_key":"x","w":2}')]),
    ([("a", "b", "t", '{"_key":"x","w":1}'), ("a", "b", "t", '{"_key":"x"}')],
     [("b", '{"_key":"x"}')]),
    # A new target re-points the edge.
    ([("a", "b", "t", '{"_key":"x","w":1}'), ("a", "c", "t", '{"_key":"x","w":2}')],
     [("c", '{"_key":"x","w":2}')]),
    # No _key, a numeric _key, or another type: parallel edges.
    ([("a", "b", "t", '{"w":1}'), ("a", "b", "t", '{"w":2}')], [("b", '{"w":1}'), ("b", '{"w":2}')]),
    ([("a", "b", "t", '{"_key":7}'), ("a", "b", "t", '{"_key":7}')], [("b", '{"_key":7}')] * 2),
    ([("a", "b", "t", '{"_key":"x"}'), ("a", "b", "u", '{"_key":"x"}')], [("b", '{"_key":"x"}')] * 2),
])
def test_key_identities(abc, calls, expected):
    db = abc
    for call in calls:
        db.link_meta(*call)
    out, inn = both_sides(db)
    assert out == expected
    assert sorted(inn) == sorted(expected)


@pytest.mark.parametrize("removed", ["a", "b"])
def test_a_key_whose_edge_went_with_a_node_makes_a_new_edge(db, removed):
    db.put("a", "{}")
    db.put("b", "{}")
    db.link_meta("a", "b", "t", '{"_key":"x","w":1}')
    db.remove(removed)
    db.link_meta("a", "b", "t", '{"_key":"x","w":2}')
    assert [(h.from_slug, h.meta_json) for h in db.edges_to("b")] == [("a" if removed == "b" else None,
                                                                       '{"_key":"x","w":2}')]
    assert db.edge_count() == 1


@pytest.mark.parametrize("unlink", [
    lambda db: db.unlink("a", "b", "t"),
    lambda db: db.unlink_where("a", "b", "t", "{}"),
])
def test_unlinking_one_target_keeps_the_keys_of_other_targets(abc, unlink):
    db = abc
    db.link_meta("a", "b", "t", '{"_key":"j"}')
    db.link_meta("a", "c", "t", '{"_key":"k","w":1}')
    unlink(db)
    db.link_meta("a", "c", "t", '{"_key":"k","w":2}')
    assert both_sides(db) == ([("c", '{"_key":"k","w":2}')], [("c", '{"_key":"k","w":2}')])


@pytest.fixture
def mixed(db):
    """One triple holding five different edges, next to edges of another
    type and to another target."""
    for meta in ('{"w":1.0}', '{"w":"1"}', None, '{"l":[1]}', '{"ok":true}'):
        if meta is None:
            db.link("a", "b", "t")
        else:
            db.link_meta("a", "b", "t", meta)
    db.link_meta("a", "b", "other", '{"w":1}')
    db.link_meta("a", "c", "t", '{"w":1}')
    return db


@pytest.mark.parametrize("props, removed", [
    ('{"w":1}', 1), ('{"w":"1"}', 1), ('{"l":[1.0]}', 0), ('{"l":[1]}', 1), ('{"ok":1}', 0),
    ('{"ok":true}', 1), ('{"missing":null}', 0), ('{"w":1,"ok":true}', 0), ("{}", 5),
])
def test_unlink_where_matches_attributes(mixed, props, removed):
    db = mixed
    assert db.unlink_where("a", "b", "t", props) == removed
    into_b = [h.edge_type for h in db.edges_to("b")]
    assert into_b.count("t") == 5 - removed
    assert into_b.count("other") == 1
    assert [h.edge_type for h in db.edges_to("c")] == ["t"]
    assert db.edge_count() == 7 - removed


@pytest.mark.parametrize("props, sets", [
    ("{w: 1}", "{}"), ("[1]", "{}"), ("null", "{}"), ("5", "{}"),
    ("{}", "garbage"), ("{}", '"w"'),
])
def test_malformed_conditions_and_assignments_are_refused(mixed, props, sets):
    db = mixed
    before = rows(db.edges_from("a"))
    with pytest.raises(OSError) as e:
        db.update_edge("a", "b", "t", props, sets)
    message = str(e.value)
    assert (message in ("props_json must be a JSON object", "sets_json must be a JSON object")
            or re.search(r" at line \d+ column \d+$", message))
    if sets == "{}":
        with pytest.raises(OSError):
            db.unlink_where("a", "b", "t", props)
    assert rows(db.edges_from("a")) == before


DEEP = "[" * 500_000 + "]" * 500_000


@pytest.mark.parametrize("call", [
    lambda db: db.link_meta("a", "b", "t", '{"w":%s}' % DEEP),
    lambda db: db.unlink_where("a", "b", "t", '{"w":%s}' % DEEP),
    lambda db: db.update_edge("a", "b", "t", "{}", '{"w":%s}' % DEEP),
])
def test_deeply_nested_edge_json_is_refused(db, call):
    db.link_meta("a", "b", "t", '{"w":1}')
    with pytest.raises(OSError):
        call(db)
    assert metas(db) == ['{"w":1}']


def test_not_an_object_names_the_argument(db):
    with pytest.raises(OSError) as e:
        db.unlink_where("a", "b", "t", "[1]")
    assert e.value.args == ("props_json must be a JSON object",)
    with pytest.raises(OSError) as e:
        db.update_edge("a", "b", "t", "{}", '"w"')
    assert e.value.args == ("sets_json must be a JSON object",)


def test_update_edge_never_selects_plain_edges(db):
    db.link("a", "b", "t")
    db.link("a", "b", "t")
    db.link_meta("a", "b", "t", '{"w":1}')
    assert db.update_edge("a", "b", "t", "{}", '{"w":2}') == 1
    assert metas(db) == [None, None, '{"w":2}']


def test_update_edge_assignments_read_back(db):
    db.link_meta("a", "b", "t", '{"w":5,"s":"x"}')
    assert db.update_edge("a", "b", "t", "{}", '{"w":"heavy"}') == 1
    assert metas(db) == ['{"s":"x","w":"heavy"}']
    assert db.update_edge("a", "b", "t", '{"w":"heavy"}', '{"w":5}') == 1
    assert metas(db) == ['{"s":"x","w":5}']
    assert db.update_edge("a", "b", "t", '{"w":5.0}', '{"ok":false}') == 1
    assert metas(db) == ['{"ok":false,"s":"x","w":5}']
    assert db.update_edge("a", "b", "t", '{"w":6}', '{"w":7}') == 0
    assert db.update_edge("a", "b", "t", '{"s":"x"}', "{}") == 1
    assert metas(db) == ['{"ok":false,"s":"x","w":5}']


def test_listing_order_and_collections(db):
    for key, coll in [("p1", "p"), ("p2", "p"), ("q1", "q"), ("r1", "r"), ("loose", None)]:
        db.put(key, "{}" if coll is None else '{"_collection":"%s"}' % coll)
    db.link("p1", "q1", "visited")
    db.link("p1", "r1", "likes")
    db.link("p1", "q1", "likes")
    db.link("p2", "ghost", "likes")
    db.link("q1", "p2", "back")
    db.link("loose", "q1", "likes")
    assert [(h.to_slug, h.edge_type) for h in db.edges_from("p1")] == [
        ("q1", "visited"), ("r1", "likes"), ("q1", "likes")]
    assert [(h.from_slug, h.edge_type) for h in db.edges_to("q1")] == [
        ("p1", "visited"), ("p1", "likes"), ("loose", "likes")]
    assert sorted(rows(db.edges_between("p", "q"))) == [("p1", "q1", "likes", None), ("p1", "q1", "visited", None)]
    assert db.edge_schema() == [("p", "likes", "q"), ("p", "likes", "r"), ("p", "visited", "q"),
                                ("q", "back", "p")]
    assert db.edge_types_from_collection("p") == ["likes", "visited"]
    assert db.edge_types_from_collection("nothing") == []
    assert db.edge_count() == 6


def test_removing_a_node_removes_its_edges_and_only_those(db):
    for key in "abc":
        db.put(key, "{}")
    db.link("a", "b", "t1")
    db.link("a", "b", "t2")
    db.link("b", "c", "t1")
    db.link("a", "c", "t1")
    db.link("b", "b", "self")
    db.remove("b")
    assert rows(db.edges_from("a")) == [("a", "c", "t1", None)]
    assert rows(db.edges_to("c")) == [("a", "c", "t1", None)]
    assert db.edges_from("b") == [] and db.edges_to("b") == []
    assert db.edge_count() == 1


EDGE_METHODS = [
    ("link", ("a", "b", "t")), ("link_meta", ("a", "b", "t", "{}")), ("unlink", ("a", "b", "t")),
    ("link_many", ([],)), ("unlink_where", ("a", "b", "t", "{}")),
    ("update_edge", ("a", "b", "t", "{}", "{}")), ("edges_from", ("a",)), ("edges_to", ("a",)),
    ("edges_between", ("p", "q")), ("edge_count", ()), ("edge_schema", ()),
    ("edge_types_from_collection", ("p",)),
]


@pytest.mark.parametrize("name, args", EDGE_METHODS)
def test_closed_db_refuses_every_edge_method(name, args):
    db = quendal.DB()
    db.close()
    with pytest.raises(OSError) as e:
        getattr(db, name)(*args)
    assert e.value.args == ("DB is closed",)


def test_link_many_converts_its_triples_under_the_write_borrow(db):
    class Reentrant(list):
        def __iter__(self):
            db.edge_count()
            return super().__iter__()

    with pytest.raises(RuntimeError) as e:
        db.link_many(Reentrant([("a", "b", "t")]))
    assert e.value.args == ("Already mutably borrowed",)
    assert db.edge_count() == 0
