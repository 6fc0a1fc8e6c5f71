"""The spatial grid after every kind of write, in every open mode: each
write kind (put, UPDATE of the geometry or of another member, DELETE,
ALTER TABLE RENAME COLUMN, a materialized view's refresh) runs on a handle
that keeps a grid (in memory with a declared spatial index, a directory, a
directory reopened over its log, a paged handle, a read-only open) and on
an in-memory handle without one, and every spatial predicate, distance
filter and distance order must give the same rows in the same order. The
shapes include points, lines and polygons across longitude +-180 and
around the poles, and rows at equal distances."""
import json

import pytest

import quendal


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


def line(*coords):
    return {"type": "LineString", "coordinates": [list(c) for c in coords]}


def polygon(*coords):
    ring = [list(c) for c in coords]
    return {"type": "Polygon", "coordinates": [ring + [ring[0]]]}


def square(lon, lat, size):
    return polygon((lon, lat), (lon + size, lat), (lon + size, lat + size), (lon, lat + size))


# An edge from 147.06 to -152.94 runs 60 degrees east across +-180.
ACROSS = polygon((147.06, -19.35), (-152.94, -19.35), (-152.94, -79.35), (147.06, -79.35))

DOCS = {
    "a": {"geometry": point(1, 2), "name": "a"},
    "b": {"geometry": point(3.001, 4), "name": "b"},
    "twin": {"geometry": point(1, 2), "name": "twin"},
    "road": {"geometry": line((0, 0), (2, 1), (2.5, 3)), "name": "road"},
    "sq": {"geometry": square(2, 2, 1), "name": "sq"},
    "ell": {"geometry": polygon((5, 5), (6, 5), (6, 5.2), (5.2, 5.2), (5.2, 6), (5, 6)), "name": "ell"},
    "across": {"geometry": ACROSS, "name": "across"},
    "dateline": {"geometry": line((179, 0), (-179, 0)), "name": "dateline"},
    "east": {"geometry": point(179.99, 10), "name": "east"},
    "west": {"geometry": point(-179.99, 10), "name": "west"},
    "fan": {"geometry": polygon((170, 60), (-170, 60), (-170, 65), (170, 65)), "name": "fan"},
    "north": {"geometry": point(30, 89.95), "name": "north"},
    "cap": {"geometry": polygon((-180, 85), (-90, 85), (0, 85), (90, 85), (180, 85)), "name": "cap"},
    "south": {"geometry": polygon((10, -89), (100, -89), (-170, -89)), "name": "south"},
    "over": {"geometry": line((0, 88), (180, 88)), "name": "over"},
    # Longitude 185 is -175 on the globe.
    "past": {"geometry": point(185, 10.5), "name": "past"},
    "none": {"name": "none"},
}

HERE = [(3, 4), (1, 2), (0, 0), (-155.844541, -20.102832), (179.995, 10), (-179.5, 0.5), (175, 61),
        (-175, 62.5), (0, 89.9), (120, 86), (55, -89.5), (-150, -60), (-175, 10.5)]

QUERIES = (
    [f"ST_DWITHIN(geometry, POINT({x} {y}), {r})" for (x, y) in HERE for r in (1, 30001, 400000)]
    + [f"ST_DISTANCE(geometry, POINT({x} {y}), {r})" for (x, y) in HERE for r in (1, 250000)]
    + [f"ST_CONTAINS(geometry, POINT({x} {y}))" for (x, y) in [(2.5, 2.5), (5.1, 5.1), (0, -30), (170, -30),
                                                               (-160, -30), (0, 86), (175, 62), (50, -89.5)]]
    + ["ST_INTERSECTS(geometry, POLYGON((0 0, 4 0, 4 4, 0 4)))",
       "ST_INTERSECTS(geometry, POLYGON((178 -1, 179.5 -1, 179.5 1, 178 1)))",
       "ST_INTERSECTS(geometry, POLYGON((-10 -25, 10 -25, 10 -15, -10 -15)))",
       "ST_INTERSECTS(geometry, POLYGON((-180 80, 180 80, 180 90, -180 90)))",
       "ST_INTERSECTS(geometry, POLYGON((-180 -90, 180 -90, 180 -85, -180 -85)))"]
)

ORDERS = [f"ORDER BY ST_DISTANCE(geometry, POINT({x} {y})) ASC LIMIT {k}" for (x, y) in HERE for k in (1, 3, 100)]


def doc(fields, collection="p"):
    return json.dumps(dict(fields, _collection=collection))


def fill(db):
    db.execute("CREATE TABLE p (name TEXT, geometry JSON)")
    for key, fields in DOCS.items():
        db.put(f"p/{key}", doc(fields))


def geojson(g):
    return "ST_GeomFromGeoJSON('" + json.dumps(g) + "')"


# Each write kind, run alike on both handles.
WRITES = {
    "put": lambda db: [
        db.put("p/a", doc({"geometry": point(3, 4), "name": "a"})),
        db.put("p/sq", doc({"geometry": polygon((178, 20), (-178, 20), (-178, 22), (178, 22))})),
        db.put("p/fresh", doc({"geometry": point(1, 2), "name": "fresh"})),
        db.put("p/cap", doc({"name": "cap"})),
    ],
    "update geometry": lambda db: [
        db.execute(f"UPDATE p SET geometry = {geojson(point(3, 4))} WHERE _key = 'a'"),
        # The log holds the statement itself from here; a reopen replays it.
        db.execute("SET WAL_MODE = logical"),
        db.execute(f"UPDATE p SET geometry = {geojson(ACROSS)} WHERE _key = 'sq'"),
        db.execute(f"UPDATE p SET geometry = {geojson(point(-155.8, -20.2))} WHERE _key = 'across'"),
        db.execute("UPDATE p SET geometry = 7 WHERE _key = 'south'"),
        db.execute(f"UPDATE p SET geometry = {geojson(line((-1, 0.5), (4, 4)))} WHERE name = 'road'"),
    ],
    "update another member": lambda db: [
        db.execute("SET WAL_MODE = logical"),
        db.execute("UPDATE p SET name = 'renamed' WHERE _key IN ('a', 'across', 'cap')"),
        db.execute(f"UPDATE p SET place = {geojson(point(3, 4))} WHERE _key = 'none'"),
        db.execute("UPDATE p SET name = 'moved', note = 1 WHERE _key = 'twin'"),
    ],
    "delete": lambda db: [
        db.execute("DELETE FROM p WHERE _key = 'a'"),
        db.execute("DELETE FROM p WHERE _key IN ('across', 'north')"),
    ],
    "rename column": lambda db: [db.execute("ALTER TABLE p RENAME COLUMN geometry TO shape")],
    "view refresh": lambda db: [
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM p WHERE name != 'b'"),
        db.execute(f"UPDATE p SET geometry = {geojson(point(3, 4))} WHERE _key = 'a'"),
        db.execute(f"UPDATE p SET geometry = {geojson(point(-155.8, -20.2))} WHERE _key = 'b'"),
        db.execute("DELETE FROM p WHERE _key = 'across'"),
        db.execute("REFRESH MATERIALIZED VIEW v"),
    ],
}


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


def answers(db, conditions=True):
    """Per query, its rows: sorted for a condition (the grid may propose
    the rows in another order than a scan visits them), as they come for
    a distance order."""
    out = {}
    for collection in ("p", "v"):
        for condition in QUERIES if conditions else []:
            sql = f"SELECT _key FROM {collection} WHERE {condition}"
            out[sql] = sorted(keys(db, sql))
        for order in ORDERS:
            sql = f"SELECT _key FROM {collection} {order}"
            out[sql] = keys(db, sql)
    return out


def scan_twin(db):
    """An in-memory handle without a grid holding the same documents in the
    same member order, which orders equal distances."""
    twin = quendal.DB()
    for collection in ("p", "v"):
        for h in db.query(f"SELECT * FROM {collection}"):
            twin.put(h.slug, h.payload)
    return twin


def index(db):
    db.execute("CREATE INDEX ON p USING spatial (geometry)")


# Each mode fills a handle that keeps a grid, runs the writes and returns
# the handle to ask; `indexed` declares a spatial index first.
def filled(db, indexed, write=None, compact=False):
    if indexed:
        index(db)
    fill(db)
    if compact:
        db.compact()
    if write:
        write(db)
    return db


def memory(tmp_path, write, indexed):
    return filled(quendal.DB(), indexed, write)


def directory(tmp_path, write, indexed):
    return filled(quendal.DB(str(tmp_path / "d")), indexed, write)


def reopened(tmp_path, write, indexed):
    path = str(tmp_path / "d")
    filled(quendal.DB(path), indexed, write, compact=True).close()
    return quendal.DB(path)


def read_only(tmp_path, write, indexed):
    reopened(tmp_path, write, indexed).close()
    return quendal.DB.open_read_only(str(tmp_path / "d"))


def paged(tmp_path, write, indexed):
    path = str(tmp_path / "d")
    filled(quendal.DB(path), indexed, compact=True).close()
    db = quendal.DB.open_paged(path)
    write(db)
    return db


MODES = {"memory": memory, "directory": directory, "reopened": reopened, "read-only": read_only, "paged": paged}


@pytest.fixture(scope="module")
def scans():
    """The answers of a handle without a grid, per write kind."""
    out = {}
    for name, write in WRITES.items():
        db = quendal.DB()
        fill(db)
        write(db)
        out[name] = answers(db)
    return out


@pytest.mark.parametrize("indexed", [False, True], ids=["no index", "spatial index"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("write", WRITES)
def test_grid_answers_as_the_scan(tmp_path, scans, write, mode, indexed):
    if mode == "memory" and not indexed:
        pytest.skip("an in-memory handle without a spatial index keeps no grid")
    db = MODES[mode](tmp_path, WRITES[write], indexed)
    try:
        got = answers(db)
        # A reopen may list the members in another order: equal distances
        # follow the handle's own order, which its twin keeps.
        twin = answers(scan_twin(db), conditions=False)
    finally:
        db.close()
    want = dict(scans[write], **twin)
    wrong = {sql: (rows, want[sql]) for sql, rows in got.items() if rows != want[sql]}
    assert not wrong, f"{len(wrong)} of {len(got)} answers differ: {dict(list(wrong.items())[:5])}"
    # The twin holds what the writes left: its distance orders are the
    # scan's but for the order of equal distances.
    assert all(sorted(rows) == sorted(scans[write][sql]) for sql, rows in twin.items() if "LIMIT 100" in sql)


# ------------------------------------------------------------ the three cases


def test_update_moves_the_node_in_the_grid(tmp_path):
    with quendal.DB(str(tmp_path / "d")) as db:
        db.put("p/a", doc({"geometry": point(1, 2)}))
        db.put("p/b", doc({"geometry": point(3.001, 4)}))
        db.execute(f"UPDATE p SET geometry = {geojson(point(3, 4))} WHERE _key = 'a'")
        for condition in ["WHERE ST_DWITHIN(geometry, POINT(3 4), 1)", "WHERE ST_DISTANCE(geometry, POINT(3 4), 1)",
                          "ORDER BY ST_DISTANCE(geometry, POINT(3 4)) ASC LIMIT 1"]:
            assert keys(db, f"SELECT _key FROM p {condition}") == ["a"], condition
        assert keys(db, "SELECT _key FROM p WHERE ST_DWITHIN(geometry, POINT(1 2), 1)") == []


@pytest.mark.parametrize("mode", ["memory", "directory", "reopened", "paged"])
def test_a_polygon_across_the_antimeridian_is_found(tmp_path, mode):
    sql = "SELECT _key FROM p WHERE ST_DWITHIN(geometry, POINT(-155.844541 -20.102832), 30001)"
    path = str(tmp_path / "d")
    if mode == "memory":
        db = quendal.DB()
        index(db)
    else:
        db = quendal.DB(path)
    db.put("p/poly", doc({"geometry": ACROSS}))
    if mode in ("reopened", "paged"):
        db.compact()
        db.close()
        db = quendal.DB.open_paged(path) if mode == "paged" else quendal.DB(path)
    with db:
        assert keys(db, sql) == ["poly"]
        # 27.4 km away: a smaller radius leaves it out.
        assert keys(db, sql.replace("30001", "27000")) == []


@pytest.mark.parametrize("written_after", [False, True], ids=["files only", "written since the open"])
def test_k_nearest_ties_follow_member_order_on_a_paged_handle(tmp_path, written_after):
    path = str(tmp_path / "d")
    with quendal.DB(path) as db:
        db.put("g/a", json.dumps({"_collection": "g", "geometry": point(1, 1)}))
        db.put("g/b", json.dumps({"_collection": "g", "geometry": point(5, 5)}))
        if not written_after:
            db.put("g/c", json.dumps({"_collection": "g", "geometry": point(1, 1)}))
        db.compact()
    order = "SELECT _key FROM g ORDER BY ST_DISTANCE(geometry, POINT(0 0)) ASC"
    with quendal.DB.open_paged(path) as db:
        if written_after:
            # A row written since the open comes after the files' rows.
            db.put("g/c", json.dumps({"_collection": "g", "geometry": point(1, 1)}))
            assert keys(db, order) == ["a", "c", "b"]
        for k in (1, 2, 3):
            assert keys(db, f"{order} LIMIT {k}") == keys(db, order)[:k]
        # A re-put moves a row of the files to the end of the member list.
        db.put("g/a", json.dumps({"_collection": "g", "geometry": point(1, 1)}))
        assert keys(db, order)[:2] == ["c", "a"]
        assert keys(db, f"{order} LIMIT 2") == ["c", "a"]
