"""Node writes into collections with field indexes stay on a paged handle's
overlay: its files stay mapped while puts, re-puts, moves and removals of
compacted and new members keep the indexes, and index-served answers
(WHERE equalities and ranges, ORDER BY, GROUP BY, COUNT) equal those of
the constructor's open of a copy given the same writes. So they do after
a reopen, which replays the log into the overlay, and after the paged
handle's own compaction, which does not load either."""
import json

import pytest

from compacted_twins import compacted_twins, stamps_out
from unrecorded import as_unrecorded

probe = pytest.importorskip("_quendal_probe")
PagedDB = type(probe.new_db())


def user(i, t, n=None, coll="users"):
    return json.dumps({"_collection": coll, "t": t, "n": i if n is None else n})


def fill(db):
    db.execute("CREATE INDEX ON users USING btree (t)")
    db.execute("CREATE INDEX ON users USING btree (n)")
    db.execute("CREATE INDEX ON items USING btree (w)")
    for i, t in enumerate(["ab", "ab c", "b", "ab", "zz", "b", "ab c", "q"]):
        db.put(f"users/{i}", user(i, t))
    for i in range(4):
        db.put(f"items/{i}", json.dumps({"_collection": "items", "w": i * 1.5}))
    db.put("notes/0", json.dumps({"_collection": "notes", "n": 1}))


def writes(db):
    """Re-puts, moves and removals of compacted members, and of members
    only memory holds."""
    db.put("users/1", user(1, "b", n=10))  # compacted, new keys
    db.put("users/3", user(3, "ab"))  # compacted, same keys
    db.put("users/2", json.dumps({"_collection": "items", "w": 2.5}))  # moved between indexes
    db.put("items/0", user(20, "ab"))  # ...and back the other way
    db.remove("users/4")
    db.remove("users/5")
    db.put("users/5", user(5, "zz", n=50))  # removed, then put again
    db.put("users/9", user(9, "ab"))
    db.put("users/9", user(9, "q", n=30))  # new, then re-put
    db.put("users/10", user(10, "b"))
    db.remove("users/10")  # new, then removed
    db.put("users/6", json.dumps({"_collection": "users"}))  # without the fields
    db.put("users/7", json.dumps({"t": "q"}))  # out of every collection
    db.put_many([("users/11", user(11, "ab c")), ("users/0", user(0, "ab", n=-1))])
    db.put("notes/1", json.dumps({"_collection": "notes", "n": 2}))


def more_writes(db):
    db.put("users/3", user(3, "zz", n=4))
    db.remove("users/9")
    db.put("users/12", user(12, "b", n=2))
    db.put("items/3", json.dumps({"_collection": "items", "w": -1}))


QUERIES = [
    "SELECT * FROM users WHERE t = 'ab'",
    "SELECT * FROM users WHERE t = 'ab' ORDER BY n DESC",
    "SELECT * FROM users WHERE n >= 2 AND n < 11",
    "SELECT * FROM users WHERE n BETWEEN 0 AND 5",
    "SELECT * FROM users WHERE t IN ('b', 'zz')",
    "SELECT * FROM users WHERE t != 'ab'",
    "SELECT * FROM users ORDER BY n",
    "SELECT * FROM users ORDER BY n DESC LIMIT 4",
    "SELECT t, COUNT(*) AS c FROM users GROUP BY t ORDER BY t",
    "SELECT t, MAX(n) AS m FROM users GROUP BY t",
    "SELECT COUNT(*) AS c FROM users WHERE t = 'b'",
    "SELECT MIN(n) AS lo, MAX(n) AS hi FROM users",
    "SELECT * FROM items WHERE w > 1 ORDER BY w",
    "SELECT * FROM items ORDER BY w DESC",
    "SELECT * FROM notes",
]



def answers(db, exact=True):
    """Every answer; unless `exact`, the rows of a query without ORDER BY
    sorted, since they follow member order, which a compaction changes to
    node-id order. (Every ORDER BY here sorts on distinct values.)"""
    out = {}
    for q in QUERIES:
        found = [(h.slug, stamps_out(h.payload)) for h in db.query(q)]
        out[q] = found if exact or "ORDER BY" in q else sorted(found, key=repr)
    out["slugs"] = sorted(db.all_slugs())
    out["docs"] = {s: stamps_out(db.get(s)) for s in out["slugs"]}
    return out


@pytest.fixture
def twins(tmp_path):
    return compacted_twins(tmp_path, fill, PagedDB)


def test_writes_into_indexed_collections_stay_on_the_overlay(twins):
    a, b = twins
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        assert answers(paged) == answers(full)
        writes(paged)
        writes(full)
        assert probe.topology_mapped(paged)
        expected = answers(full)
        assert answers(paged) == expected
    # The log replays into the overlay of a new paged handle.
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        assert answers(paged) == expected
        assert probe.topology_mapped(paged)
        # Its compaction writes the indexes and keeps the files mapped.
        paged.compact()
        assert probe.topology_mapped(paged)
        assert answers(paged, exact=False) == answers(full, exact=False)
        more_writes(paged)
        more_writes(full)
        assert probe.topology_mapped(paged)
        assert answers(paged, exact=False) == answers(full, exact=False)
        after = answers(paged)
    # Both opens of the checkpoint and its log agree exactly.
    with PagedDB.open_paged(a) as paged:
        assert answers(paged) == after
        assert probe.topology_mapped(paged)
    with PagedDB(a) as db:
        assert answers(db) == after


# ---- Compactions that once needed the files loaded.


def text_fill(db):
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON docs USING gin (body)")
    for i, body in enumerate(["red fox", "blue fox", "red hen", "green owl"]):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "body": body}))
    for i in range(3):
        db.put(f"geo/{i}", json.dumps({"_collection": "geo", "where": {"type": "Point", "coordinates": [i, 45]}}))


def text_writes(db):
    db.put("docs/1", json.dumps({"_collection": "docs", "body": "red owl"}))
    db.put("docs/9", json.dumps({"_collection": "docs", "body": "red red fox"}))
    db.remove("docs/2")
    db.put("geo/1", json.dumps({"_collection": "geo", "where": {"type": "Point", "coordinates": [5, 45]}}))
    db.put("geo/7", json.dumps({"_collection": "geo", "where": {"type": "Point", "coordinates": [0.01, 45]}}))


TEXT_QUERIES = [
    "SELECT _key FROM docs WHERE body LIKE '%red%'",
    "SELECT _key, BM25(body, 'red') AS s FROM docs ORDER BY BM25(body, 'red') DESC",
    "SELECT _key FROM geo WHERE ST_DWITHIN(where, POINT(0 45), 20000)",
]


def text_answers(db):
    out = {q: sorted(repr(h.payload) for h in db.query(q)) for q in TEXT_QUERIES}
    out["bm25"] = db.bm25_search("body", "red", 5)
    return out


@pytest.mark.parametrize("without_spatial_file", [False, True])
def test_compaction_with_text_indexes_or_without_spatial_file_does_not_load(tmp_path, without_spatial_file):
    """Declared text indexes are left to be built by the next open, and the
    summaries spatial.bin lacks are read from the payloads."""
    a, b = compacted_twins(tmp_path, text_fill, PagedDB)
    if without_spatial_file:
        import os
        # A directory written before checkpoint.sums existed: spatial.bin
        # may be absent there.
        for d in (a, b):
            os.remove(os.path.join(d, "spatial.bin"))
            as_unrecorded(d)
    with PagedDB.open_paged(a) as paged, PagedDB(b) as full:
        text_writes(paged)
        text_writes(full)
        paged.compact()
        assert probe.topology_mapped(paged)
        expected = text_answers(full)
    for open_db in (PagedDB, PagedDB.open_paged):
        with open_db(a) as db:
            assert text_answers(db) == expected
