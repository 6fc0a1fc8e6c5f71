"""Spatial queries end to end: geodesic distances, GeoJSON readers, the ST_
predicates and measures, centroids, the k-nearest order, and the spatial
grid, which must never change an answer: every condition runs over the same
data without a grid and with one (built through the test-only probe module,
as CREATE INDEX ... USING spatial will), and both give the same rows."""

import json
import random
import re

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def polygon(ring):
    return {"type": "Polygon", "coordinates": [ring]}


def square(lon, lat, size):
    return polygon([[lon, lat], [lon + size, lat], [lon + size, lat + size], [lon, lat + size], [lon, lat]])


def load(db, docs, collection="geo"):
    db.put_many([(f"{collection}/{key}", json.dumps(dict(doc, _collection=collection))) for key, doc in docs])


def keys(db, sql, params=None):
    return [json.loads(h.payload)["_key"] for h in db.query(sql, params)]


def gridded(docs, collection="geo"):
    db = probe.new_db()
    load(db, docs, collection)
    probe.build_spatial_grid(db)
    return db


def plain(docs, collection="geo"):
    db = quendal.DB()
    load(db, docs, collection)
    return db


# ------------------------------------------------------------ the dataset


def generated():
    """2,000 points, lines and polygons (some concave) over a small region,
    with the places where a grid could go wrong."""
    rng = random.Random(28)
    docs = []
    for i in range(2000):
        lon, lat = rng.uniform(-6, 6), rng.uniform(40, 50)
        kind = i % 5
        if kind < 2:
            g = point(lon, lat)
        elif kind == 2:
            g = {"type": "LineString", "coordinates": [[lon, lat], [lon + rng.uniform(-0.3, 0.3), lat + rng.uniform(-0.3, 0.3)]]}
        elif kind == 3:
            g = square(lon, lat, rng.uniform(0.01, 0.4))
        else:  # a concave "L" whose vertex mean lies outside it
            s = rng.uniform(0.05, 0.5)
            g = polygon([[lon, lat], [lon + s, lat], [lon + s, lat + s / 5], [lon + s / 5, lat + s / 5],
                         [lon + s / 5, lat + s], [lon, lat + s], [lon, lat]])
        docs.append((f"n{i}", {"geometry": g, "kind": "abcde"[kind]}))
    docs += [
        ("east", {"geometry": point(179.99, 10)}),
        ("west", {"geometry": point(-179.99, 10)}),
        ("pole1", {"geometry": point(0, 89.9)}),
        ("pole2", {"geometry": point(120, 89.9)}),
        ("sq", {"geometry": square(0, 0, 2)}),
        ("origin", {"geometry": point(0, 45)}),
        ("unlocated", {"name": "none"}),
        ("other_member", {"where": point(1, 45)}),
    ]
    return docs


@pytest.fixture(scope="module")
def pair():
    docs = generated()
    return plain(docs), gridded(docs)


CONDITIONS = [
    "ST_DWITHIN(geometry, POINT(0 45), 20000)",
    "ST_DWITHIN(geometry, POINT(2.5 47.3), 60000)",
    "ST_DWITHIN(geometry, POINT(-3 41), 1000)",
    "ST_DWITHIN(geometry, POINT(0 45), 0)",
    "ST_DWITHIN(geometry, POINT(179.995 10), 2000)",
    "ST_DWITHIN(geometry, POINT(-179.995 10), 2000)",
    "ST_DWITHIN(geometry, POINT(60 89.95), 20000)",
    "ST_DWITHIN(geometry, POINT(0 0), 10000000)",
    # 1 degree west of the 2x2 square: 111190.69 m on the sphere.
    "ST_DWITHIN(geometry, POINT(-1 0.5), 60000)",
    "ST_DWITHIN(geometry, POINT(-1 0.5), 111250)",
    "ST_DWITHIN(geometry, POINT(-1 0.5), 111300)",
    "NOT ST_DWITHIN(geometry, POINT(0 45), 50000)",
    "ST_DWITHIN(geometry, POINT(0 45), 50000) OR kind = 'a'",
    "ST_CONTAINS(geometry, POINT(1 1))",
    "ST_CONTAINS(geometry, POINT(0.5 45.2))",
    "ST_CONTAINS(geometry, POINT(-2.2 43.1))",
    "ST_CONTAINS(geometry, POLYGON((0.1 0.1, 0.2 0.1, 0.2 0.2)))",
    "ST_WITHIN(geometry, POLYGON((0 44, 2 44, 2 46, 0 46, 0 44)))",
    "ST_WITHIN(geometry, POLYGON((-6 40, 6 40, 0 50)))",
    "ST_INTERSECTS(geometry, POLYGON((0 44, 2 44, 2 46, 0 46)))",
    "ST_INTERSECTS(geometry, POLYGON((-1 42, -0.9 42, -0.95 48)))",
    "ST_INTERSECTS(geometry, POLYGON((1 1, 1.1 1, 1.1 1.1)))",
    "NOT ST_INTERSECTS(geometry, POLYGON((0 44, 2 44, 2 46, 0 46)))",
    "ST_DISTANCE(geometry, POINT(0 45), 30000)",
    "ST_DISTANCE(where, POINT(1 45), 1)",
    "ST_LENGTH(geometry, 30000)",
    "ST_PERIMETER(geometry, 100000)",
    "ST_AREA(geometry, 500000000)",
    "kind = 'c' AND ST_DWITHIN(geometry, POINT(1 46), 80000)",
]


@pytest.mark.parametrize("condition", CONDITIONS)
def test_grid_gives_the_scans_rows(pair, condition):
    scan, grid = pair
    sql = f"SELECT _key FROM geo WHERE {condition}"
    without = sorted(keys(scan, sql))
    assert sorted(keys(grid, sql)) == without


def test_the_mend_of_the_square_probe(pair):
    scan, _ = pair
    sql = "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(-1 0.5), {})"
    assert "sq" not in keys(scan, sql.format(60000))
    assert "sq" not in keys(scan, sql.format(111180))
    assert "sq" in keys(scan, sql.format(111250))


def test_antimeridian_neighbours_are_found(pair):
    for db in pair:
        found = keys(db, "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(179.995 10), 2000)")
        assert sorted(found) == ["east", "west"]


def test_a_large_polygon_put_after_a_fine_grid():
    # 400 points within 0.02 degrees give cells of 0.001 degrees.
    docs = [(f"p{i}", {"geometry": point(30 + (i % 20) * 0.001, 30 + (i // 20) * 0.001)}) for i in range(400)]
    grid = gridded(docs)
    big = {"geometry": square(0, 0, 20)}
    grid.put("geo/big", json.dumps(dict(big, _collection="geo")))
    scan = plain(docs + [("big", big)])
    for condition in ["ST_DWITHIN(geometry, POINT(20.1 20.1), 20000)",
                      "ST_INTERSECTS(geometry, POLYGON((19.9 19.9, 20.1 19.9, 20.1 20.1, 19.9 20.1)))",
                      "ST_CONTAINS(geometry, POINT(19.99 0.01))"]:
        sql = f"SELECT _key FROM geo WHERE {condition}"
        assert keys(grid, sql) == keys(scan, sql) == ["big"], condition


# ------------------------------------------------------------ figures


@pytest.fixture
def two_points():
    return [("a", {"geometry": point(1, 0)}), ("b", {"geometry": point(0, 1)}), ("c", {"name": "x"})]


@pytest.mark.parametrize("make", [plain, gridded])
def test_distance_items(two_points, make):
    db = make(two_points)
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["d"]
           for h in db.query("SELECT _key, ST_DISTANCE(geometry, POINT(0 0)) AS d FROM geo")}
    assert got["a"] == pytest.approx(111319.491, abs=0.001)
    assert got["b"] == pytest.approx(110574.389, abs=0.001)
    assert got["c"] == 1.7976931348623157e308


def test_distance_at_the_point_itself(two_points):
    db = plain(two_points)
    assert keys(db, "SELECT _key FROM geo WHERE ST_DISTANCE(geometry, POINT(1 0), 0)") == []
    assert keys(db, "SELECT _key FROM geo WHERE ST_DISTANCE(geometry, POINT(1 0), 0.001)") == ["a"]
    assert keys(db, "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(1 0), 0)") == ["a"]


def test_centroids():
    db = plain([
        ("sq", {"geometry": polygon([[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]])}),
        ("loc", {"geometry": None, "location": point(10, 20)}),
        ("ab", {"b_shape": point(5, 5), "a_shape": point(1, 2)}),
        ("lower", {"geometry": {"type": "point", "coordinates": [1, 2]}}),
    ])
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload).get("__ST_Centroid__geometry")
           for h in db.query("SELECT _key, ST_CENTROID(geometry) FROM geo")}
    assert got == {
        "sq": {"type": "Point", "coordinates": [0.4, 0.4]},
        "loc": {"type": "Point", "coordinates": [10.0, 20.0]},
        "ab": {"type": "Point", "coordinates": [1.0, 2.0]},
        "lower": None,
    }


def test_overflowing_centroid_stays_finite():
    db = plain([("far", {"geometry": {"type": "LineString", "coordinates": [[1e308, 0], [1e308, 2]]}})])
    (h,) = db.query("SELECT ST_CENTROID(geometry) FROM geo")
    assert json.loads(h.payload)["__ST_Centroid__geometry"]["coordinates"] == [1e308, 1.0]


UNIT = polygon([[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]])
HOLED = {"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]],
                                            [[1, 1], [2, 1], [2, 2], [1, 2], [1, 1]]]}


@pytest.mark.parametrize("make", [plain, gridded])
@pytest.mark.parametrize(
    "docs, condition, expected",
    [
        ([("u", {"geometry": UNIT})], "ST_CONTAINS(geometry, POINT(0.5 0.5))", ["u"]),
        ([("u", {"geometry": UNIT})], "ST_CONTAINS(geometry, POINT(0 0.5))", ["u"]),
        ([("u", {"geometry": UNIT})], "ST_CONTAINS(geometry, POINT(0.5 1))", []),
        ([("h", {"geometry": HOLED})], "ST_CONTAINS(geometry, POINT(1.5 1.5))", ["h"]),
        ([("l", {"geometry": {"type": "LineString", "coordinates": [[0.5, -1], [0.5, 2]]}})],
         "ST_INTERSECTS(geometry, POLYGON((0 0, 1 0, 1 1, 0 1)))", ["l"]),
        ([("l", {"geometry": {"type": "LineString", "coordinates": [[1, 1], [2, 2]]}})],
         "ST_INTERSECTS(geometry, POLYGON((0 0, 1 0, 1 1, 0 1)))", ["l"]),
        ([("m", {"geometry": {"type": "MultiPoint", "coordinates": [[-1, 0.5], [2, 0.5]]}})],
         "ST_INTERSECTS(geometry, POLYGON((0.4 0, 0.6 0, 0.6 1, 0.4 1)))", ["m"]),
        ([("big", {"geometry": square(-5, -5, 10)})],
         "ST_INTERSECTS(geometry, POLYGON((0 0, 1 0, 1 1, 0 1)))", ["big"]),
        # A polygon collapsed onto one point is measured on the sphere
        # (111194.93 m), a point on the ellipsoid (111319.49 m).
        ([("d", {"geometry": polygon([[0, 0], [0, 0], [0, 0], [0, 0]])}), ("p", {"geometry": point(0, 0)})],
         "ST_DWITHIN(geometry, POINT(1 0), 111250)", ["d"]),
        ([("p", {"geometry": point(0.5, 0.5)})], "ST_WITHIN(geometry, POLYGON((0 0, 1 1)))", []),
        ([("p", {"geometry": point(0.5, 0.5)})], "ST_WITHIN(geometry, POLYGON((0 0, 1 0, 1 1, 0 1)))", ["p"]),
    ],
)
def test_predicates(make, docs, condition, expected):
    assert keys(make(docs), f"SELECT _key FROM geo WHERE {condition}") == expected


MULTI = {"type": "MultiLineString", "coordinates": [[[0, 0], [0, 1]], [[1, 0], [1, 1]]]}


@pytest.mark.parametrize(
    "geometry, condition, passes",
    [
        ({"type": "LineString", "coordinates": [[0, 0], [0, 1]]}, "ST_LENGTH(g, 110574)", True),
        ({"type": "LineString", "coordinates": [[0, 0], [0, 1]]}, "ST_LENGTH(g, 110575)", False),
        ({"type": "LineString", "coordinates": [[0, 0], [1, 0]]}, "ST_LENGTH(g, 111319)", True),
        ({"type": "LineString", "coordinates": [[0, 0], [1, 0]]}, "ST_LENGTH(g, 111320)", False),
        (MULTI, "ST_LENGTH(g, 221000)", True),
        (MULTI, "ST_LENGTH(g, 300000)", False),
        (UNIT, "ST_AREA(g, 12308776000)", True),
        (UNIT, "ST_AREA(g, 12308777000)", False),
        (polygon([[0, 0], [0, 1], [1, 1], [1, 0]]), "ST_AREA(g, 12308776000)", True),
        (polygon([[0, 0], [0, 1], [1, 1], [1, 0]]), "ST_AREA(g, 12308777000)", False),
        ({"type": "LineString", "coordinates": [[0, 0], [1, 0]]}, "ST_PERIMETER(g, -1)", False),
        ({"type": "LineString", "coordinates": [[0, 0], [1, 0]]}, "ST_AREA(g, -1)", False),
        (UNIT, "ST_LENGTH(g, -1)", True),
        (UNIT, "ST_PERIMETER(g, 442000)", True),
        (UNIT, "ST_PERIMETER(g, 444000)", False),
    ],
)
def test_measures(geometry, condition, passes):
    db = plain([("x", {"g": geometry})])
    assert keys(db, f"SELECT _key FROM geo WHERE {condition}") == (["x"] if passes else [])


def test_not_dwithin_is_the_complement_within_the_collection():
    docs = [(f"p{i}", {"geometry": point(i * 0.1, 0)}) for i in range(10)] + [("bare", {"n": 1})]
    db = plain(docs)
    load(db, [("q", {"geometry": point(0, 0)})], collection="other")
    near = keys(db, "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(0 0), 30000)")
    far = keys(db, "SELECT _key FROM geo WHERE NOT ST_DWITHIN(geometry, POINT(0 0), 30000)")
    assert sorted(near) == ["p0", "p1", "p2"]
    assert sorted(near + far) == sorted(k for k, _ in docs)


# ------------------------------------------------------------ k nearest


def nearest(db, lon, lat, k, order="ASC", collection="geo"):
    return keys(db, f"SELECT _key FROM {collection} ORDER BY ST_DISTANCE(geometry, POINT({lon} {lat})) {order} LIMIT {k}")


def brute_force(db, lon, lat, collection="geo"):
    rows = [json.loads(h.payload) for h in db.query(
        f"SELECT _key, ST_DISTANCE(geometry, POINT({lon} {lat})) AS d FROM {collection}")]
    return [r["_key"] for r in sorted(rows, key=lambda r: r["d"])]


def test_k_nearest_random_points():
    rng = random.Random(5)
    docs = [(f"p{i}", {"geometry": point(rng.uniform(-20, 20), rng.uniform(30, 60))}) for i in range(300)]
    scan, grid = plain(docs), gridded(docs)
    for lon, lat, k in [(0, 45, 10), (-19, 59, 1), (5, 31, 25), (100, 0, 3), (0, 45, 300)]:
        want = brute_force(scan, lon, lat)[:k]
        assert nearest(scan, lon, lat, k) == want
        assert nearest(grid, lon, lat, k) == want


def test_k_nearest_far_from_a_packed_cluster():
    docs = [(f"p{i}", {"geometry": point(10 + (i % 7) * 0.0007, 40 + (i // 7) * 0.0007)}) for i in range(50)]
    scan, grid = plain(docs), gridded(docs)
    assert nearest(grid, 25, 40, 3) == nearest(scan, 25, 40, 3) == brute_force(scan, 25, 40)[:3]


def test_k_nearest_descending_gives_the_farthest():
    docs = [(f"p{i}", {"geometry": point(i, 0)}) for i in range(6)]
    for db in (plain(docs), gridded(docs)):
        assert nearest(db, 0, 0, 2, "DESC") == ["p5", "p4"]


def test_k_nearest_with_unlocated_members():
    docs = [("u1", {"n": 1}), ("l1", {"geometry": point(3, 0)}), ("u2", {"n": 2}),
            ("l2", {"geometry": point(1, 0)}), ("u3", {"n": 3}), ("l3", {"geometry": point(2, 0)}), ("u4", {"n": 4})]
    for db in (plain(docs), gridded(docs)):
        assert nearest(db, 0, 0, 5) == ["l2", "l3", "l1", "u1", "u2"]


def test_k_nearest_passes_over_other_collections():
    docs = [(f"p{i}", {"geometry": point(10 + i, 0)}) for i in range(5)]
    for make in (plain, gridded):
        db = make(docs)
        load(db, [(f"o{i}", {"geometry": point(i * 0.01, 0)}) for i in range(40)], collection="other")
        if make is gridded:
            probe.build_spatial_grid(db)
        assert nearest(db, 0, 0, 3) == ["p0", "p1", "p2"]


# ------------------------------------------------------------ grid upkeep


def test_upkeep_after_put_and_remove():
    db = gridded([("a", {"geometry": square(0, 0, 1)}), ("b", {"geometry": point(5, 5)})])
    contains = "SELECT _key FROM geo WHERE ST_CONTAINS(geometry, POINT({} {}))"
    assert keys(db, contains.format(0.5, 0.5)) == ["a"]
    db.put("geo/a", json.dumps({"_collection": "geo", "geometry": square(10, 10, 1)}))
    assert keys(db, contains.format(0.5, 0.5)) == []
    assert keys(db, contains.format(10.5, 10.5)) == ["a"]
    db.remove("geo/b")
    assert keys(db, "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(5 5), 1000)") == []
    db.put("geo/c", json.dumps({"_collection": "geo", "geometry": point(5, 5)}))
    assert keys(db, "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(5 5), 1000)") == ["c"]


def test_debug_lines(capfd, monkeypatch):
    docs = [("a", {"geometry": square(0, 0, 1)}), ("b", {"geometry": square(5, 5, 1)})]
    pattern = (r"^\[QD_DEBUG\] StContains (FILTER n_in=\d+ cached_rings=\d+/\d+ out=\d+|"
               r"STARTER n_in=0 grid_cands=\d+ out=\d+) \S+$")
    sql = "SELECT _key FROM geo WHERE ST_CONTAINS(geometry, POINT(0.5 0.5))"
    monkeypatch.setenv("QD_DEBUG", "")
    assert keys(gridded(docs), sql) == ["a"]
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and re.match(pattern, lines[0]), lines
    assert "FILTER n_in=2 cached_rings=2/2 out=1" in lines[0]
    # A filter after another step.
    keys(gridded(docs), "SELECT _key FROM geo WHERE ST_DWITHIN(geometry, POINT(0.5 0.5), 1000000) "
                        "AND ST_CONTAINS(geometry, POINT(0.5 0.5))")
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 1 and re.match(pattern, lines[0]), lines
    # Nothing without a grid, nor when unset.
    keys(plain(docs), sql)
    monkeypatch.delenv("QD_DEBUG")
    keys(gridded(docs), sql)
    assert capfd.readouterr().err == ""
