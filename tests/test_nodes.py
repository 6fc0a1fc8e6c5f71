"""Storing, reading and removing documents: the stamped text, the system
members, refusals, collections, batches, bulk scopes, the closed handle and
re-entrant calls."""
import json
import re
import time

import pytest

import quendal


def now_ms():
    return int(time.time() * 1000)


def put_timed(db, key, text):
    """Puts and returns the stored text with its time replaced by T."""
    before = now_ms()
    db.put(key, text)
    after = now_ms()
    stored = db.get(key)
    stamp = json.loads(stored)["_updated_unix"]
    assert before - 1 <= stamp <= after + 1
    return stored.replace(str(stamp), "T")


@pytest.mark.parametrize("key, text, expected", [
    ("users/u1", '{"a":1}', '{"a":1,"_updated_unix":T,"_created_unix":T,"_id":"users/u1","_key":"u1"}'),
    ("k", "{ }", '{ "_updated_unix":T,"_created_unix":T,"_id":"k","_key":"k"}'),
    # The caller's spacing, member order and trailing white space stay; a
    # top-level _updated_unix is replaced where it stands.
    ("k", '{"z" : [1, 2],\n "_updated_unix": 1 }\n',
     '{"z" : [1, 2],\n "_updated_unix": T ,"_created_unix":T,"_id":"k","_key":"k"}\n'),
    # Nested members of the same names are left alone.
    ("users/u1", '{"doc":{"_key":"y"}}',
     '{"doc":{"_key":"y"},"_updated_unix":T,"_created_unix":T,"_id":"users/u1","_key":"u1"}'),
    ("k", '{"_updated_unix":1,"history":[{"_updated_unix":5}]}',
     '{"_updated_unix":T,"history":[{"_updated_unix":5}],"_created_unix":T,"_id":"k","_key":"k"}'),
    # _key is the part after the first slash, or the whole slug.
    ("a/b/c", "{}", '{"_updated_unix":T,"_created_unix":T,"_id":"a/b/c","_key":"b/c"}'),
    ("plain", "{}", '{"_updated_unix":T,"_created_unix":T,"_id":"plain","_key":"plain"}'),
    ('q"u\\o/t', "{}", '{"_updated_unix":T,"_created_unix":T,"_id":"q\\"u\\\\o/t","_key":"t"}'),
    # Members the caller gives are kept.
    ("users/u1", '{"_key":"mine","_id":"x","_created_unix":5}',
     '{"_key":"mine","_id":"x","_created_unix":5,"_updated_unix":T}'),
    # ... also under escaped names, which are the same names.
    ("users/u1", '{"\\u005fkey":"mine","_\\u0069d":"x"}',
     '{"\\u005fkey":"mine","_\\u0069d":"x","_updated_unix":T,"_created_unix":T}'),
    # Names that only resemble system members are plain members.
    ("k", '{"_i":1,"_ids":2,"_Key":3,"_created_unixx":4,"_updated_unic":5,"_collectio":6}',
     '{"_i":1,"_ids":2,"_Key":3,"_created_unixx":4,"_updated_unic":5,"_collectio":6,'
     '"_updated_unix":T,"_created_unix":T,"_id":"k","_key":"k"}'),
    # A slug with a control character is escaped in _id and _key.
    ("a/b\tc", "{}", '{"_updated_unix":T,"_created_unix":T,"_id":"a/b\\tc","_key":"b\\tc"}'),
])
def test_put_stores_the_callers_text_with_system_members(db, key, text, expected):
    assert put_timed(db, key, text) == expected


@pytest.mark.parametrize("first, carried", [
    ('{"_created_unix":5}', 5),
    ('{"_created_unix" : 5}', 5),
    ('{"_created_unix":-3}', -3),
    ('{"_created_unix":9223372036854775807}', 9223372036854775807),
    ('{"_created_unix":9223372036854775808}', None),
    ('{"_created_unix":5.0}', None),
    ('{"_created_unix":"5"}', None),
    ('{"x":{"_created_unix":5}}', None),
])
def test_reput_carries_an_integer_creation_time_over(db, first, carried):
    db.put("k", first)
    before = now_ms()
    db.put("k", '{"a":2}')
    created = json.loads(db.get("k"))["_created_unix"]
    if carried is None:
        assert before - 1 <= created <= now_ms() + 1
    else:
        assert created == carried


def test_reput_after_removal_is_created_anew(db):
    db.put("k", '{"_created_unix":5}')
    db.remove("k")
    before = now_ms()
    db.put("k", "{}")
    assert json.loads(db.get("k"))["_created_unix"] >= before - 1


@pytest.mark.parametrize("payload", ["[1]", "42", '"s"', "null", "true"])
def test_put_refuses_what_is_not_an_object(db, payload):
    with pytest.raises(OSError) as e:
        db.put("k", payload)
    assert e.value.args == ("payload must be a JSON object",)
    assert not db.contains("k") and db.node_count() == 0


@pytest.mark.parametrize("text, line", [("{bad", 1), ('{"a":1,\n bad}', 2)])
def test_put_reports_where_the_text_stops_parsing(db, text, line):
    with pytest.raises(OSError) as e:
        db.put("k", text)
    assert re.search(rf" at line {line} column \d+$", str(e.value))
    assert db.node_count() == 0


def test_deep_nesting_is_refused_without_crashing(db):
    with pytest.raises(OSError):
        db.put("k", '{"a":' + "[" * 500_000 + "]" * 500_000 + "}")
    with pytest.raises(OSError):
        db.put("k", "[" * 500_000 + "]" * 500_000)
    assert db.node_count() == 0
    # A deep object is either refused or stored and readable.
    for depth in (100, 2000):
        text = '{"a":' * depth + "1" + "}" * depth
        try:
            db.put("deep", text)
        except OSError:
            continue
        assert db.get("deep").startswith('{"a":{"a":')


@pytest.mark.parametrize("value, names", [
    ('"users"', ["users"]),
    ("5", []), ("null", []), ('["users"]', []), ('""', []),
])
def test_a_string_collection_member_joins_that_collection(db, value, names):
    db.put("k", '{"_collection":%s}' % value)
    assert db.collection_names() == names


def test_an_escaped_collection_name_and_value_join_that_collection(db):
    db.put("k", '{"\\u005fcollection":"us\\u0065rs","_collection":"caf\u00e9"}')
    db.put("j", '{"_coll\\u0065ction":"us\\u0065rs"}')
    assert db.collection_names() == ["caf\u00e9", "users"]


def test_nested_collection_member_joins_none(db):
    db.put("k", '{"x":{"_collection":"c"}}')
    assert db.collection_names() == []


def test_collections_follow_reputs_and_removals(db):
    db.put("x", '{"_collection":"A"}')
    db.put("y", '{"_collection":"A"}')
    db.put("x", '{"_collection":"B"}')
    assert db.collection_names() == ["A", "B"]
    db.put("y", '{"_collection":"B"}')
    assert db.collection_names() == ["B"]
    db.remove("x")
    assert db.collection_names() == ["B"]
    db.remove("y")
    assert db.collection_names() == []


def test_collection_names_are_sorted_by_bytes_and_distinct(db):
    for i, name in enumerate(["b", "é", "a", "B", "a"]):
        db.put(f"n{i}", json.dumps({"_collection": name}))
    assert db.collection_names() == ["B", "a", "b", "é"]


def test_put_many_counts_pairs_and_later_values_win(db):
    assert db.put_many([]) == 0
    assert db.put_many([("a", '{"v":1}'), ("b", "{}"), ("a", '{"v":2}')]) == 3
    assert db.node_count() == 2
    assert json.loads(db.get("a"))["v"] == 2


def test_put_many_stamps_one_time_and_releases_the_clock(db):
    db.put_many([(f"k{i}", "{}") for i in range(50)])
    stamps = {json.loads(db.get(f"k{i}"))["_updated_unix"] for i in range(50)}
    assert len(stamps) == 1
    time.sleep(0.005)
    db.put("after", "{}")
    assert json.loads(db.get("after"))["_updated_unix"] > stamps.pop()

    with pytest.raises(OSError):
        db.put_many([("x", "{}"), ("y", "[]")])
    stamp = json.loads(db.get("x"))["_updated_unix"]
    time.sleep(0.005)
    db.put("later", "{}")
    assert json.loads(db.get("later"))["_updated_unix"] > stamp


def test_put_many_stops_at_the_first_refused_pair(db):
    with pytest.raises(OSError) as e:
        db.put_many([("a", "{}"), ("b", "[1]"), ("c", "{}")])
    assert e.value.args == ("payload must be a JSON object",)
    assert db.contains("a") and not db.contains("b") and not db.contains("c")


def _pairs_generator():
    yield ("a", "{}")


@pytest.mark.parametrize("pairs, message", [
    ("ab", None),
    ({"a": "{}"}, None),
    (_pairs_generator(), None),
    ([("a", "{}"), ["b", "{}"]], None),
    ([("a", "{}"), ("b", 5)], None),
    ([("a", "{}"), (b"b", "{}")], None),
    ([("a", "{}"), ("b", "{}", "x")], "expected tuple of length 2, but got tuple of length 3"),
])
def test_put_many_refuses_malformed_pairs_and_stores_nothing(db, pairs, message):
    with pytest.raises(TypeError) as e:
        db.put_many(pairs)
    assert str(e.value).startswith("argument 'pairs': ")
    if message:
        assert message in str(e.value)
    assert db.node_count() == 0


def test_unknown_keys_read_as_absent(db):
    assert db.get("nope") is None
    assert db.contains("nope") is False
    assert db.remove("nope") is None


def test_removed_node_is_gone_everywhere(db):
    db.put("users/a", '{"_collection":"users"}')
    db.put("users/b", '{"_collection":"users"}')
    db.remove("users/a")
    assert db.get("users/a") is None
    assert not db.contains("users/a")
    assert db.node_count() == 1
    assert set(db.all_slugs()) == {"users/b"}
    db.put("x", '{"_collection":"other"}')
    db.link("x", "users/b", "t")
    assert db.edges_between("other", "users")[0].to_slug == "users/b"
    db.remove("users/b")
    assert db.edges_between("other", "users") == []
    assert db.collection_names() == ["other"]


def test_all_slugs_lists_every_key_once(db):
    keys = {f"c/{i}" for i in range(300)}
    db.put_many([(k, "{}") for k in keys])
    for k in list(keys)[:100]:
        db.remove(k)
        keys.discard(k)
    slugs = db.all_slugs()
    assert len(slugs) == len(keys) and set(slugs) == keys


def test_bulk_scope_needs_no_pairing_and_reads_back_at_once(db):
    assert db.end_bulk() is None
    assert db.begin_bulk() is None
    assert db.begin_bulk() is None
    db.put("k", '{"a":1}')
    assert json.loads(db.get("k"))["a"] == 1
    assert db.end_bulk() is None
    assert db.end_bulk() is None


NODE_METHODS = [
    ("put", ("k", "{}")), ("get", ("k",)), ("remove", ("k",)), ("contains", ("k",)),
    ("put_many", ([],)), ("begin_bulk", ()), ("end_bulk", ()), ("all_slugs", ()),
    ("node_count", ()), ("collection_names", ()), ("put_vector", ("k", "f", [1.0])),
    ("get_vector", ("k", "f")),
]


@pytest.mark.parametrize("name, args", NODE_METHODS)
def test_closed_db_refuses_every_node_method(name, args):
    db = quendal.DB()
    db.close()
    with pytest.raises(OSError) as e:
        getattr(db, name)(*args)
    assert e.value.args == ("DB is closed",)


@pytest.mark.parametrize("name, args", [("put", ("k", 5)), ("get", (5,)), ("remove", (None,)),
                                        ("put_many", ("ab",)), ("put_vector", ("k", "f", "ab"))])
def test_closed_db_checks_argument_types_first(name, args):
    db = quendal.DB()
    db.close()
    with pytest.raises(TypeError):
        getattr(db, name)(*args)


def test_put_many_converts_its_pairs_under_the_write_borrow(db):
    class Reentrant(list):
        def __iter__(self):
            db.node_count()
            return super().__iter__()

    with pytest.raises(RuntimeError) as e:
        db.put_many(Reentrant([("a", "{}")]))
    assert e.value.args == ("Already mutably borrowed",)
    assert db.node_count() == 0


@pytest.mark.parametrize("name, signature, summary", [
    ("put", "($self, key, json)", "Store a node. ``json`` must contain ``_collection`` and ``_key``."),
    ("get", "($self, key)", "Retrieve a node's raw JSON string, or ``None``."),
    ("remove", "($self, key)", "Delete a node (and its edges)."),
    ("contains", "($self, key)", "Return ``True`` if the node exists."),
    ("put_many", "($self, pairs)", "Store many nodes in one batch: a list of ``(key, json)`` pairs."),
    ("begin_bulk", "($self)", "Begin a bulk-load scope: defers the per-write disk sync until"),
    ("end_bulk", "($self)", "End a bulk-load scope: one disk sync for everything since"),
    ("put_vector", "($self, key, field, data)", "Store a vector under a named field of a node."),
    ("get_vector", "($self, key, field)", "Retrieve the stored vector for a node's field, or ``None``."),
    ("link", "($self, from, to, edge_type)", "Create a directed edge: ``from -[edge_type]-> to``."),
    ("link_meta", "($self, from, to, edge_type, meta_json)",
     "Create a directed edge with JSON metadata. Primitive attributes route to"),
    ("unlink", "($self, from, to, edge_type)", "Remove a directed edge."),
    ("link_many", "($self, edges)", "Create many edges in one batch: a list of ``(from, to, edge_type)``."),
    ("unlink_where", "($self, from, to, edge_type, props_json)",
     "Remove edges matching attribute values (``props_json`` is a JSON object"),
    ("update_edge", "($self, from, to, edge_type, props_json, sets_json)",
     "Update attributes on matching edges: ``props_json`` selects (equality"),
    ("edges_from", "($self, key)", "All edges leaving a node. Each :class:`EdgeHit` has ``from_slug``,"),
    ("edges_to", "($self, key)", "All edges arriving at a node."),
    ("edges_between", "($self, from_collection, to_collection)", "All edges from one collection to another."),
    ("collection_names", "($self)", "List all collection names in the database."),
    ("edge_schema", "($self)", "Return distinct ``(from_collection, edge_type, to_collection)`` triples."),
    ("edge_types_from_collection", "($self, collection)", "Return distinct edge type names leaving a collection."),
    ("node_count", "($self)", "Total number of nodes."),
    ("edge_count", "($self)", "Total number of edges."),
    ("all_slugs", "($self)", "Every node key in the database."),
    ("compact", "($self)", "Flush WAL snapshot and truncate the log."),
    ("trim_memory", "($self)", "Shrink resident memory to the live working set (also runs inside"),
    ("memory_report", "($self)", "Per-structure resident-memory estimate: ``{name: bytes}``."),
])
def test_method_signatures_and_summaries(name, signature, summary):
    method = getattr(quendal.DB, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(summary)


def test_arguments_bind_by_keyword(db):
    db.put(key="k", json="{}")
    db.link(**{"from": "k", "to": "k", "edge_type": "self"})
    assert db.get(key="k") is not None
    assert [h.edge_type for h in db.edges_to(key="k")] == ["self"]
