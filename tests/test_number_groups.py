"""Numbers of equal value are one value wherever rows are grouped or
de-duplicated: GROUP BY, DISTINCT and COUNT(DISTINCT), in SELECT and in
MATCH (its grouping shortcuts, its general path and its WITH route), for
numbers at the top of a member and inside arrays. 3 and 3.0 are one group,
-0.0 and 0 too, while integers that share one double (2^62 and 2^62 + 1)
stay apart. A group's row shows the value of its first member as stored.
Each answer is checked against Python's own grouping, which compares ints
and floats exactly, on an in-memory database, after compaction and reopen,
paged and read-only."""
import json

import pytest

import quendal

# Neighbouring integers and doubles: both sides of 2^53, 2^62 and the ends
# of the signed and unsigned 64-bit ranges, with zeros of both signs.
NEIGHBOURS = [
    3, 3.0, -0.0, 0, 0.5, -3, -3.0,
    2**53, 2**53 + 1, float(2**53),
    2**62 + 1, 2**62, float(2**62),
    2**63 - 2, 2**63 - 1, float(2**63), 2**63,
    2**64 - 2, 2**64 - 1, float(2**64), 1e20,
    -(2**63) + 1, -(2**63), float(-(2**63)),
]
# Written after the compaction, so the paged and reopened handles read
# some from the files and some from the log.
LOGGED = [3, 2**62 + 1, 0.0, float(2**64), 2**64 - 1]
VALUES = NEIGHBOURS + LOGGED


def doc(i, v):
    return json.dumps({"_collection": "n", "i": i, "v": v, "arr": [v, 1]})


def put(db, i, v):
    db.put(f"n/{i:03d}", doc(i, v))
    db.link("h/root", f"n/{i:03d}", "HAS")


def fill(db):
    db.put("h/root", json.dumps({"_collection": "h"}))
    for i, v in enumerate(NEIGHBOURS):
        put(db, i, v)


def log_more(db):
    for i, v in enumerate(LOGGED, start=len(NEIGHBOURS)):
        put(db, i, v)


def in_memory(_path):
    db = quendal.DB()
    fill(db)
    log_more(db)
    return db


OPENS = {
    "memory": in_memory,
    "reopened": quendal.DB,
    "paged": quendal.DB.open_paged,
    "read_only": quendal.DB.open_read_only,
}


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("groups") / "db")
    with quendal.DB(path) as db:
        fill(db)
        db.compact()
    with quendal.DB(path) as db:
        log_more(db)
    return path


@pytest.fixture(scope="module", params=sorted(OPENS))
def neighbours(request, directory):
    # Every open only reads, so one handle serves the module.
    with OPENS[request.param](directory) as db:
        yield db


def groups(values):
    """Python's grouping by exact value: {key: [first member, count]} in
    first-met order; a list groups by its items' values."""
    out = {}
    for v in values:
        k = tuple(v) if isinstance(v, list) else v
        out.setdefault(k, [v, 0])[1] += 1
    return out


def written(v):
    """The value with its kind: 3 and 3.0 differ here."""
    return json.dumps(v)


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


MATCH = "FROM MATCH (a:h)-[:HAS]->(b:n)"
ARRAYS = [[v, 1] for v in VALUES]

# (query, the column of the grouped value, the column of the count or
# None, the values grouped, whether rows come in first-met order)
GROUPINGS = [
    ("SELECT v, COUNT(*) AS c FROM n GROUP BY v", "v", "c", VALUES, True),
    ("SELECT arr, COUNT(*) AS c FROM n GROUP BY arr", "arr", "c", ARRAYS, True),
    ("SELECT v, COUNT(*) AS c, SUM(i) AS s FROM n GROUP BY v", "v", "c", VALUES, True),
    ("SELECT DISTINCT v FROM n", "v", None, VALUES, True),
    ("SELECT DISTINCT arr FROM n", "arr", None, ARRAYS, True),
    ("SELECT DISTINCT v, arr FROM n", "v", None, VALUES, True),
    ("SELECT v, COUNT(*) AS c FROM n GROUP BY v ORDER BY c DESC", "v", "c", VALUES, False),
    (f"SELECT b.v AS v, COUNT(*) AS c {MATCH} GROUP BY b.v", "v", "c", VALUES, False),
    (f"SELECT b.arr AS arr, COUNT(*) AS c {MATCH} GROUP BY b.arr", "arr", "c", ARRAYS, False),
    (f"SELECT b.v AS v, COUNT(*) AS c, SUM(b.i) AS s {MATCH} GROUP BY b.v", "v", "c", VALUES, False),
    (f"SELECT DISTINCT b.v AS v {MATCH}", "v", None, VALUES, False),
    (f"SELECT DISTINCT b.arr AS arr {MATCH}", "arr", None, ARRAYS, False),
    # The WITH route: grouped by a stage, after a stage, and without hops.
    (f"SELECT g, c {MATCH} WITH b.v AS g, COUNT(*) AS c MATCH ('h/root')", "g", "c", VALUES, False),
    (f"SELECT b.v AS v, COUNT(*) AS c {MATCH} WITH b MATCH ('h/root') GROUP BY b.v", "v", "c", VALUES, False),
    ("SELECT b.arr AS arr, COUNT(*) AS c FROM MATCH (b:n) GROUP BY b.arr", "arr", "c", ARRAYS, False),
    ("SELECT DISTINCT b.v AS v FROM MATCH (b:n)", "v", None, VALUES, False),
]


@pytest.mark.parametrize("sql, column, count, values, ordered", GROUPINGS)
def test_groups_by_value_as_python_does(neighbours, sql, column, count, values, ordered):
    expected = groups(values)
    got = rows(neighbours, sql)
    keys = [tuple(r[column]) if isinstance(r[column], list) else r[column] for r in got]
    assert len(set(keys)) == len(keys) == len(expected), sql
    for k, r in zip(keys, got):
        if count:
            assert r[count] == expected[k][1], (sql, r)
    if ordered:
        # Each row shows its group's first member, in the order the scan
        # meets them, as it was stored.
        field = "arr" if values is ARRAYS else "v"
        met = [r[field] for r in rows(neighbours, f"SELECT {field} FROM n")]
        assert sorted(map(written, met)) == sorted(map(written, values))
        assert [written(r[column]) for r in got] == [written(first) for first, _ in groups(met).values()]


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT COUNT(DISTINCT v) AS c FROM n",
        "SELECT COUNT(DISTINCT arr) AS c FROM n",
        f"SELECT COUNT(DISTINCT b.v) AS c {MATCH}",
        f"SELECT COUNT(DISTINCT b.arr) AS c {MATCH}",
    ],
)
def test_count_distinct_counts_values(neighbours, sql):
    values = ARRAYS if "arr" in sql else VALUES
    assert rows(neighbours, sql) == [{"c": len(groups(values))}]


def test_count_distinct_per_group(neighbours):
    # One group holds every row; its count of distinct values is Python's.
    got = rows(neighbours, "SELECT COUNT(*) AS n, COUNT(DISTINCT v) AS c FROM n GROUP BY _collection")
    assert got == [{"n": len(VALUES), "c": len(groups(VALUES))}]


@pytest.fixture
def pets(db):
    db.put("h/root", json.dumps({"_collection": "h"}))
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('rex', 'Rex', 3)")
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('tom', 'Tom', $1)", [3])
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('kit', 'Kit', $1)", [2**62])
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('bo', 'Bo', $1)", [2**62 + 1])
    for key in ["rex", "tom", "kit", "bo"]:
        db.link("h/root", f"pets/{key}", "HAS")
    return db


PM = "FROM MATCH (a:h)-[:HAS]->(b:pets)"


@pytest.mark.parametrize(
    "sql, expected",
    [
        # A literal stores 3.0 and the parameter 3: one group, shown as the
        # first member (Rex's 3.0).
        ("SELECT age, COUNT(*) AS n FROM pets GROUP BY age",
         [{"age": 3.0, "n": 2}, {"age": 2**62, "n": 1}, {"age": 2**62 + 1, "n": 1}]),
        ("SELECT DISTINCT age FROM pets", [{"age": 3.0}, {"age": 2**62}, {"age": 2**62 + 1}]),
        ("SELECT COUNT(DISTINCT age) AS n FROM pets", [{"n": 3}]),
        ("SELECT age, COUNT(*) AS n FROM pets GROUP BY age HAVING n > 1", [{"age": 3.0, "n": 2}]),
        ("SELECT DISTINCT age FROM pets WHERE age = 3", [{"age": 3.0}]),
        ("SELECT age, COUNT(*) AS n FROM pets GROUP BY age LIMIT 1", [{"age": 3.0, "n": 2}]),
        (f"SELECT COUNT(DISTINCT b.age) AS n {PM}", [{"n": 3}]),
        (f"SELECT b.age AS age, COUNT(*) AS n {PM} WHERE b.age = 3 GROUP BY b.age", [{"age": 3.0, "n": 2}]),
        (f"SELECT DISTINCT b.age AS age {PM} WHERE b.age < 4", [{"age": 3.0}]),
    ],
)
def test_the_issues_pets(pets, sql, expected):
    assert rows(pets, sql) == expected


def test_match_union_keeps_one_row_per_value(pets):
    got = rows(pets, f"SELECT b.age AS age {PM} WHERE b.name = 'Rex' "
                     f"UNION SELECT b.age AS age {PM} WHERE b.name = 'Tom'")
    assert got == [{"age": 3.0}]
