"""Search orders and spatial lookups answered from their indexes give what
the plain forms give: each `ORDER BY <score> LIMIT k` is compared with the
same score selected for every member and sorted in Python (a stable sort,
so ties stay in member order), and each spatial filter with the grid is
compared with the same filter without one. The fixtures hold the awkward
cases: ties, members without the field or the geometry, documents of other
collections in the same index or grid, and polygons nearer than any
point."""

import json
import math
import random

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")

WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron", "inlet", "juniper"]


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


def python_order(db, collection, expr, ascending, limit):
    """The plain form: the score of every member in member order, sorted
    stably in Python."""
    scored = rows(db, f"SELECT _key, {expr} AS s FROM {collection}")
    for r in scored:
        assert not math.isnan(r["s"])
    # reverse=True keeps equal scores in their order too.
    scored.sort(key=lambda r: r["s"], reverse=not ascending)
    return [r["_key"] for r in scored[:limit]]


# ---------------------------------------------------------------- BM25


@pytest.fixture(scope="module")
def text_db():
    rng = random.Random(42)
    db = probe.new_db()
    docs = []
    for i in range(300):
        doc = {"_collection": "d"}
        if i % 13 != 0:  # some members have no text at all
            # Few words, so that many documents tie on their score.
            doc["body"] = " ".join(rng.choice(WORDS[:6]) for _ in range(rng.randint(1, 4)))
        if i % 5 != 0:
            doc["n"] = rng.randint(-3, 3)
        docs.append((f"d/{i}", doc))
    # Another collection shares the field and so the index, with better
    # matches than any member.
    for i in range(40):
        docs.append((f"other/{i}", {"_collection": "other", "body": "amber amber birch birch " * 3}))
    db.put_many([(k, json.dumps(v)) for k, v in docs])
    probe.text_index(db, "bm25", "body")
    return db


BM25_ORDERS = [
    ("BM25(body, 'amber')", False),
    ("BM25(body, 'amber')", True),
    ("BM25(body, 'amber birch')", False),
    ("BM25(body, 'juniper')", False),  # no document holds it: member order
    ("BM25(body, 'cedar') * -1", True),
    ("BM25(body, 'cedar') * -1", False),
    ("BM25(body, 'amber') * 0 - BM25(body, 'cedar delta')", False),
    ("BM25_NORM(body, 'delta ember', 2)", False),
    ("BM25(body, 'amber') + BM25(body, 'fjord grove')", False),
    ("BM25(body, 'amber') * 0", False),
    ("BM25(body, 'birch') * -1 + 3", True),
    ("BM25(body, 'amber') + n", False),  # reads a member: some lack it
    ("BM25(body, 'juniper') + n", True),
    ("BM25(title, 'amber')", False),  # no index on the field
]


@pytest.mark.parametrize("expr, ascending", BM25_ORDERS)
@pytest.mark.parametrize("limit", [1, 10, 45, 1000])
def test_bm25_orders_match_the_plain_sort(text_db, expr, ascending, limit):
    direction = "ASC" if ascending else "DESC"
    got = keys(text_db, f"SELECT _key FROM d ORDER BY {expr} {direction} LIMIT {limit}")
    assert got == python_order(text_db, "d", expr, ascending, limit)


def test_bm25_orders_through_skips_and_projections(text_db):
    expr = "BM25(body, 'amber birch')"
    want = python_order(text_db, "d", expr, False, 15)
    assert keys(text_db, f"SELECT _key FROM d ORDER BY {expr} DESC LIMIT 5 OFFSET 10") == want[10:]
    scored = rows(text_db, f"SELECT _key, {expr} AS s FROM d ORDER BY {expr} DESC LIMIT 15")
    assert [r["_key"] for r in scored] == want


def test_bm25_search_top_k_matches_the_full_ranking(text_db):
    for q in ["amber", "amber birch", "cedar delta ember", "juniper", "birch birch"]:
        everything = text_db.bm25_search("body", q, 10_000)
        assert [s for _, s in everything] == sorted((s for _, s in everything), reverse=True)
        for k in [1, 3, 10, 50]:
            assert text_db.bm25_search("body", q, k) == everything[:k]


# ---------------------------------------------------------------- places


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def ring_around(lon, lat, r, n=7):
    ring = [[lon + r * math.cos(2 * math.pi * i / n), lat + r * math.sin(2 * math.pi * i / n)] for i in range(n)]
    return {"type": "Polygon", "coordinates": [ring + [ring[0]]]}


def places():
    rng = random.Random(7)
    docs = []
    for i in range(400):
        lon, lat = round(rng.uniform(0, 4), 2), round(rng.uniform(44, 48), 2)  # rounding makes repeats
        docs.append((f"pts/{i}", {"_collection": "pts", "geometry": point(lon, lat)}))
    for i in range(60):
        docs.append((f"zones/{i}", {"_collection": "zones",
                                    "geometry": ring_around(rng.uniform(0, 4), rng.uniform(44, 48), rng.uniform(0.05, 0.6))}))
    for i in range(300):
        doc = {"_collection": "mixed"}
        kind = i % 10
        lon, lat = round(rng.uniform(0, 4), 1), round(rng.uniform(44, 48), 1)
        if kind < 6:
            doc["geometry"] = point(lon, lat)
        elif kind < 8:
            doc["geometry"] = ring_around(lon, lat, rng.uniform(0.05, 0.8))
        elif kind == 8:
            doc["name"] = "no geometry"
        else:
            # The geometry the grid holds is another member's; "geometry"
            # itself measures nothing.
            doc["geometry"] = {"type": "Unknown"}
            doc["where"] = point(lon, lat)
        docs.append((f"mixed/{i}", doc))
    # A huge polygon over the whole area, and one with a vertex off the
    # points' 0.1 degree lattice: nearer than any point to a probe there.
    docs.append(("mixed/huge", {"_collection": "mixed", "geometry": ring_around(2, 46, 40, 12)}))
    corner = [[1.23, 45.67], [1.5, 45.67], [1.5, 46.0], [1.23, 45.67]]
    docs.append(("mixed/corner", {"_collection": "mixed", "geometry": {"type": "Polygon", "coordinates": [corner]}}))
    return docs


@pytest.fixture(scope="module")
def place_dbs():
    docs = [(k, json.dumps(v)) for k, v in places()]
    gridded = probe.new_db()
    gridded.put_many(docs)
    probe.build_spatial_grid(gridded)
    plain = quendal.DB()
    plain.put_many(docs)
    return gridded, plain


PROBES = [(1.23, 45.67), (1.0, 45.0), (2.5, 46.5), (0.0, 44.0), (3.99, 47.99), (-5.0, 40.0), (2.0, 46.0), (1.2, 45.3)]


@pytest.mark.parametrize("collection", ["pts", "mixed", "zones"])
@pytest.mark.parametrize("limit", [1, 5, 12, 250, 400])
def test_nearest_orders_match_the_plain_sort(place_dbs, collection, limit):
    gridded, plain = place_dbs
    for lon, lat in PROBES:
        expr = f"ST_DISTANCE(geometry, POINT({lon} {lat}))"
        want = python_order(plain, collection, expr, True, limit)
        sql = f"SELECT _key FROM {collection} ORDER BY {expr} ASC LIMIT {limit}"
        assert keys(gridded, sql) == want, (lon, lat)
        assert keys(plain, sql) == want, (lon, lat)


def test_nearest_polygons_before_points(place_dbs):
    gridded, _ = place_dbs
    # A polygon is as near as its nearest vertex.
    assert keys(gridded, "SELECT _key FROM mixed ORDER BY ST_DISTANCE(geometry, POINT(1.23 45.67)) ASC LIMIT 3")[0] == "corner"


SPATIAL_FILTERS = [
    "ST_CONTAINS(geometry, POINT({lon} {lat}))",
    "ST_DWITHIN(geometry, POINT({lon} {lat}), 30000)",
    "ST_DISTANCE(geometry, POINT({lon} {lat}), 40000)",
    "ST_WITHIN(geometry, POLYGON(({lon} {lat}, {lon2} {lat}, {lon2} {lat2}, {lon} {lat2}, {lon} {lat})))",
    "ST_INTERSECTS(geometry, POLYGON(({lon} {lat}, {lon2} {lat}, {lon2} {lat2}, {lon} {lat2}, {lon} {lat})))",
]


@pytest.mark.parametrize("condition", SPATIAL_FILTERS)
@pytest.mark.parametrize("collection", ["pts", "mixed", "zones"])
def test_spatial_filters_match_without_the_grid(place_dbs, condition, collection):
    gridded, plain = place_dbs
    for lon, lat in PROBES:
        c = condition.format(lon=lon, lat=lat, lon2=lon + 0.7, lat2=lat + 0.5)
        sql = f"SELECT _key FROM {collection} WHERE {c}"
        assert sorted(keys(gridded, sql)) == sorted(keys(plain, sql)), c
