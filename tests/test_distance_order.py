"""ORDER BY a distance reads nearest first, and a row without a vector or
geometry is the farthest there is.

A key that is one bare ST_DISTANCE, VECTOR_L2 or VECTOR_L1 call sorts
ascending without ASC or DESC; every other score expression (the text
scores, the two similarities, any arithmetic) sorts descending, and a
plain field or an alias ascending. VECTOR_L2 and VECTOR_L1 of a row
without a vector are the largest finite double, as ST_DISTANCE of a row
without a geometry is; VECTOR_COSINE and VECTOR_DOT the lowest. Each
order is checked on a database in memory, one compacted and reopened and
a paged handle, each with and without an HNSW and a spatial index, and
its limited forms against the head of the full order.
"""
import json

import pytest

import quendal

LARGEST = 1.7976931348623157e308
LOWEST = -LARGEST


def names(db, sql, params=None):
    hits = db.query(sql, params) if params is not None else db.query(sql)
    return [json.loads(h.payload)["name"] for h in hits]


def point(lon, lat):
    return {"type": "Point", "coordinates": [lon, lat]}


# ------------------------------------------------------------ the handles

COLOURS = {"red": [1.0, 0.0, 0.0], "green": [0.0, 1.0, 0.0], "blue": [0.0, 0.0, 1.0]}
PLACES = {"east": (1.0, 0.0), "far": (20.0, 20.0), "origin": (0.1, 0.0), "north": (0.0, 2.0)}

# Items for the table over the score functions: "zero" stores a zero
# vector, "bare" has no vector, geometry or text.
ITEMS = [
    ("near", {"body": "apple apple pear", "title": "apple", "geometry": point(0.0, 0.0)}, [1.0, 0.0]),
    ("mid", {"body": "apple pear pear", "title": "apple pie", "geometry": point(3.0, 0.0)}, [0.6, 0.8]),
    ("far", {"body": "pear", "title": "plum", "geometry": point(30.0, 0.0)}, [-1.0, 0.0]),
    ("zero", {"title": "fig", "geometry": point(1.0, 1.0)}, [0.0, 0.0]),
    ("bare", {"title": "kiwi"}, None),
]


def put(db, collection, name, fields=None, vector=None):
    db.put(f"{collection}/{name}", json.dumps(dict(fields or {}, _collection=collection, name=name)))
    if vector is not None:
        db.put_vector(f"{collection}/{name}", "emb", vector)


def fill(db, indexed):
    for name, v in COLOURS.items():
        put(db, "colours", name, vector=v)
    for name, (lon, lat) in PLACES.items():
        put(db, "places", name, {"geometry": point(lon, lat)})
    for name, fields, vector in ITEMS[:-1]:
        put(db, "items", name, fields, vector)
    for sql in ["CREATE INDEX ON items USING bm25 (body)", "CREATE INDEX ON items USING search (title)"]:
        db.execute(sql)
    if indexed:
        for sql in ["CREATE INDEX ON colours USING hnsw (emb)", "CREATE INDEX ON items USING hnsw (emb)",
                    "CREATE INDEX ON places USING spatial (geometry)", "CREATE INDEX ON items USING spatial (geometry)"]:
            db.execute(sql)


def fill_late(db):
    """The rows without a vector or geometry; on a directory they are
    written after the checkpoint, so a paged handle holds them in its
    overlay."""
    put(db, "colours", "grey")
    put(db, "places", "nowhere", {"note": "no geometry"})
    name, fields, vector = ITEMS[-1]
    put(db, "items", name, fields, vector)


@pytest.fixture(scope="module", params=[(m, i) for m in ("memory", "reopened", "paged") for i in (False, True)],
                ids=lambda p: f"{p[0]}-{'indexed' if p[1] else 'plain'}")
def db(request, tmp_path_factory):
    mode, indexed = request.param
    if mode == "memory":
        handle = quendal.DB()
        fill(handle, indexed)
        fill_late(handle)
    else:
        path = str(tmp_path_factory.mktemp(mode) / "db")
        with quendal.DB(path) as d:
            fill(d, indexed)
            d.compact()
        with quendal.DB(path) as d:
            fill_late(d)
        handle = quendal.DB.open_paged(path) if mode == "paged" else quendal.DB(path)
    yield handle
    handle.close()


# ------------------------------------------------------------ the examples

Q = [0.9, 0.1, 0.0]

EXAMPLES = [
    ("SELECT name FROM colours ORDER BY VECTOR_L2(emb, $1) LIMIT 2", [Q], ["red", "green"]),
    ("SELECT name FROM colours ORDER BY VECTOR_L2(emb, $1) ASC LIMIT 2", [Q], ["red", "green"]),
    ("SELECT name, VECTOR_L2(emb, $1) AS d FROM colours ORDER BY d LIMIT 2", [Q], ["red", "green"]),
    ("SELECT name FROM places ORDER BY ST_DISTANCE(geometry, POINT(0 0)) LIMIT 2", None, ["origin", "east"]),
    # The whole orders: the row without a vector or geometry last.
    ("SELECT name FROM colours ORDER BY VECTOR_L1(emb, $1)", [Q], ["red", "green", "blue", "grey"]),
    ("SELECT name FROM colours ORDER BY VECTOR_COSINE(emb, $1)", [Q], ["red", "green", "blue", "grey"]),
    ("SELECT name FROM colours ORDER BY VECTOR_DOT(emb, $1) LIMIT 3", [Q], ["red", "green", "blue"]),
    ("SELECT name FROM places ORDER BY ST_DISTANCE(geometry, POINT(0 0))", None,
     ["origin", "east", "north", "far", "nowhere"]),
    # An explicit direction is obeyed: DESC puts the farthest first, and
    # the row without a vector or geometry is the farthest of all.
    ("SELECT name FROM colours ORDER BY VECTOR_L2(emb, $1) DESC LIMIT 2", [Q], ["grey", "blue"]),
    ("SELECT name FROM places ORDER BY ST_DISTANCE(geometry, POINT(0 0)) DESC LIMIT 2", None, ["nowhere", "far"]),
    ("SELECT name FROM colours ORDER BY VECTOR_COSINE(emb, $1) ASC LIMIT 1", [Q], ["grey"]),
]


@pytest.mark.parametrize("sql, params, want", EXAMPLES)
def test_distances_order_nearest_first(db, sql, params, want):
    assert names(db, sql, params) == want


def test_projected_values_of_rows_without_a_vector(db):
    row = json.loads(db.query(
        "SELECT name, VECTOR_L2(emb, $1) AS l2, VECTOR_L1(emb, $1) AS l1, VECTOR_COSINE(emb, $1) AS cos, "
        "VECTOR_DOT(emb, $1) AS dot FROM colours WHERE name = 'grey'", [Q])[0].payload)
    assert row == {"name": "grey", "l2": LARGEST, "l1": LARGEST, "cos": LOWEST, "dot": LOWEST}


# ------------------------------------------- the eight score functions

V = "[1, 0]"
# (expression, its default direction, the value of "bare", the value of
# "zero" where it differs from what a stored vector measures).
SCORES = [
    ("BM25(body, 'apple')", "DESC", 0.0),
    ("BM25_NORM(body, 'apple', 2)", "DESC", 0.0),
    ("SEARCH_SCORE('apple')", "DESC", 0.0),
    (f"VECTOR_COSINE(emb, {V})", "DESC", LOWEST),
    (f"VECTOR_DOT(emb, {V})", "DESC", LOWEST),
    (f"VECTOR_L2(emb, {V})", "ASC", LARGEST),
    (f"VECTOR_L1(emb, {V})", "ASC", LARGEST),
    ("ST_DISTANCE(geometry, POINT(0 0))", "ASC", LARGEST),
]
# A stored zero vector keeps what it measures: cosine 0, dot 0, and the
# query's own length for the two distances.
ZERO = {"VECTOR_COSINE": 0.0, "VECTOR_DOT": 0.0, "VECTOR_L2": 1.0, "VECTOR_L1": 1.0}


def scored(db, expr):
    """Every item with its score, in member order (which breaks ties)."""
    return {json.loads(h.payload)["name"]: json.loads(h.payload)["s"]
            for h in db.query(f"SELECT name, {expr} AS s FROM items")}


def python_order(scores, ascending):
    # A stable sort; reverse=True keeps equal scores in member order too.
    return sorted(scores, key=lambda n: scores[n], reverse=not ascending)


def explained_direction(db, sql):
    steps = [json.loads(h.payload) for h in db.explain(sql)]
    return [s["detail"] for s in steps if s["step"] == "Score Sort"]


@pytest.mark.parametrize("expr, direction, missing", SCORES, ids=[s[0].split("(")[0] for s in SCORES])
def test_score_functions_default_direction_and_missing_value(db, expr, direction, missing):
    scores = scored(db, expr)
    assert scores["bare"] == missing
    function = expr.split("(")[0]
    if function in ZERO:
        assert scores["zero"] == pytest.approx(ZERO[function])
    # Without ASC or DESC the default direction, shown by EXPLAIN; the row
    # without a value comes last in it, under a LIMIT too.
    full = [n for n in names(db, f"SELECT name FROM items ORDER BY {expr}")]
    assert full == python_order(scores, direction == "ASC")
    assert full[-1] == "bare"
    assert explained_direction(db, f"SELECT name FROM items ORDER BY {expr}") == [direction]
    for k in (1, 2, 4):
        assert names(db, f"SELECT name FROM items ORDER BY {expr} LIMIT {k}") == full[:k]
    # An explicit direction is obeyed.
    for written in ("ASC", "DESC"):
        order = python_order(scores, written == "ASC")
        assert names(db, f"SELECT name FROM items ORDER BY {expr} {written}") == order
        assert names(db, f"SELECT name FROM items ORDER BY {expr} {written} LIMIT 2") == order[:2]
    # An alias is a plain field: ascending.
    aliased = names(db, f"SELECT name, {expr} AS s FROM items ORDER BY s")
    assert aliased == python_order(scores, True)
    assert names(db, f"SELECT name, {expr} AS s FROM items ORDER BY s LIMIT 2") == aliased[:2]
    # Arithmetic over any of them sorts descending, the missing value
    # taking part as the number it is.
    combined = f"{expr} * 0.5 + 1"
    halved = {n: s * 0.5 + 1 for n, s in scores.items()}
    assert names(db, f"SELECT name FROM items ORDER BY {combined}") == python_order(halved, False)
    assert names(db, f"SELECT name FROM items ORDER BY {combined} LIMIT 2") == python_order(halved, False)[:2]
    assert explained_direction(db, f"SELECT name FROM items ORDER BY {combined}") == ["DESC"]


def test_operators_keep_rows_without_a_vector_last(db):
    for op in ("<->", "<=>", "<#>", "<+>"):
        assert names(db, f"SELECT name FROM colours ORDER BY emb {op} $1", [Q])[-1] == "grey"
        assert "grey" not in names(db, f"SELECT name FROM colours ORDER BY emb {op} $1 LIMIT 3", [Q])


def test_match_order_by_keeps_its_direction_and_the_missing_value():
    """MATCH's ORDER BY sorts ascending without a direction, as before; a
    node without a vector gets the farthest value there too."""
    db = quendal.DB()
    fill_late(db)
    fill(db, False)
    db.put("hubs/h", json.dumps({"_collection": "hubs"}))
    for name in ("grey", *COLOURS):
        db.link("hubs/h", f"colours/{name}", "HAS")
    base = "SELECT c.name AS name FROM MATCH (h:hubs)-[:HAS]->(c:colours) ORDER BY "
    assert names(db, base + "VECTOR_L2(c.emb, [0.9, 0.1, 0])") == ["red", "green", "blue", "grey"]
    assert names(db, base + "VECTOR_COSINE(c.emb, [0.9, 0.1, 0])") == ["grey", "blue", "green", "red"]
    assert names(db, base + "VECTOR_COSINE(c.emb, [0.9, 0.1, 0]) DESC") == ["red", "green", "blue", "grey"]
