"""A select item's AS alias names that item in ORDER BY and GROUP BY, as in
sqlite3: the rows sort by the item's value (a field, a ->> path, a CASE, a
function), alone or mixed with field keys, through the full sort, the
top-k of a LIMIT, a field index, DISTINCT and group rows; GROUP BY an alias
of a computed item groups by its value for each row, and HAVING may name
the alias. A qualified item x.f whose x is not the table is refused with
the x->>'f' form. Every answer is held to sqlite3 over the same rows, in
memory, after compaction and reopen, and on a paged handle that also reads
rows written after the compaction."""
import json
import random
import sqlite3

import pytest

import quendal

CITIES = ["Oslo", "Rome", "Lima", "Baku"]


def people():
    rnd = random.Random(65)
    out = []
    for i in range(120):
        doc = {"_collection": "p", "k": f"p{i:03d}", "name": f"{rnd.choice('aBcD')}{i:03d}"}
        if rnd.random() < 0.9:
            doc["age"] = rnd.randint(18, 70)
        if rnd.random() < 0.9:
            doc["city"] = rnd.choice(CITIES)
        if rnd.random() < 0.85:
            doc["address"] = {"city": rnd.choice(CITIES)}
        if rnd.random() < 0.9:
            doc["tags"] = ["t"] * rnd.randint(0, 4)
        out.append(doc)
    return out


PEOPLE = people()
# Written after the compaction: the paged handle reads them from its log.
COMPACTED, LOGGED = PEOPLE[:90], PEOPLE[90:]


# The three rows of the first story a user tells.
STORY = [(f"q/{k}", json.dumps({"_collection": "q", "age": a, "city": c, "address": {"city": c}}))
         for k, a, c in [("a", 30, "Oslo"), ("b", 25, "Rome"), ("c", 20, "Oslo")]]


def put(db, docs):
    db.put_many([(f"p/{d['k']}", json.dumps(d)) for d in docs])


def in_memory(_path):
    db = quendal.DB()
    db.execute("CREATE INDEX ON p USING btree (name)")
    db.execute("CREATE INDEX ON p USING btree (city)")
    put(db, PEOPLE)
    db.put_many(STORY)
    return db


OPENS = {"memory": in_memory, "reopened": quendal.DB, "paged": quendal.DB.open_paged}


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("aliases") / "db")
    with quendal.DB(path) as db:
        db.execute("CREATE INDEX ON p USING btree (name)")
        db.execute("CREATE INDEX ON p USING btree (city)")
        put(db, COMPACTED)
        db.put_many(STORY)
        db.compact()
    with quendal.DB(path) as db:
        put(db, LOGGED)
    return path


@pytest.fixture(scope="module", params=sorted(OPENS))
def handle(request, directory):
    with OPENS[request.param](directory) as db:
        yield db


@pytest.fixture(scope="module")
def lite():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE p (k TEXT, name TEXT, age INTEGER, city TEXT, address TEXT, tags TEXT)")
    as_json = lambda d, f: json.dumps(d[f]) if f in d else None  # noqa: E731
    con.executemany("INSERT INTO p VALUES (?, ?, ?, ?, ?, ?)",
                    [(d["k"], d["name"], d.get("age"), d.get("city"), as_json(d, "address"), as_json(d, "tags"))
                     for d in PEOPLE])
    return con


def answer(db, sql, columns):
    return [tuple(json.loads(h.payload).get(c) for c in columns) for h in db.query(sql)]


GRP = "CASE WHEN age > 40 THEN 'old' ELSE 'young' END AS grp"

# Every order is total (k and name are unique), so the lists compare as
# they are.
QUERIES = [
    "SELECT city AS c, k FROM p ORDER BY c, k",
    "SELECT city AS c, k FROM p ORDER BY c DESC, k",
    "SELECT city AS c, k FROM p ORDER BY c DESC, k LIMIT 7",
    "SELECT age AS a, k FROM p ORDER BY a DESC, k LIMIT 9 OFFSET 4",
    "SELECT k, age AS a, city AS c FROM p ORDER BY c, a DESC, k LIMIT 20",
    "SELECT address->>'city' AS ac, k FROM p ORDER BY ac, k",
    "SELECT address->>'city' AS ac, k FROM p ORDER BY ac DESC, k LIMIT 5",
    f"SELECT {GRP}, k FROM p ORDER BY grp DESC, k LIMIT 10",
    "SELECT JSON_ARRAY_LENGTH(tags) AS nt, k FROM p ORDER BY nt DESC, k LIMIT 12",
    # One key: the name index serves the order.
    "SELECT name AS nm FROM p ORDER BY nm DESC LIMIT 4",
    "SELECT name AS nm, city AS c FROM p WHERE age > 30 ORDER BY nm",
    "SELECT DISTINCT city AS c FROM p ORDER BY c",
    "SELECT DISTINCT address->>'city' AS ac FROM p ORDER BY ac DESC",
    # Group rows.
    "SELECT city AS c, COUNT(*) AS n FROM p GROUP BY c ORDER BY c",
    "SELECT city AS c, COUNT(*) AS n FROM p GROUP BY city ORDER BY c DESC",
    "SELECT address->>'city' AS c, COUNT(*) AS n FROM p GROUP BY c ORDER BY n DESC, c",
    "SELECT address->>'city' AS c, COUNT(*) AS n, MAX(age) AS m FROM p GROUP BY c ORDER BY c LIMIT 3",
    f"SELECT {GRP}, COUNT(*) AS n, MIN(age) AS lo FROM p GROUP BY grp ORDER BY grp",
    "SELECT JSON_ARRAY_LENGTH(tags) AS nt, COUNT(*) AS n FROM p GROUP BY nt ORDER BY nt",
    "SELECT city AS c, address->>'city' AS ac, COUNT(*) AS n FROM p GROUP BY c, ac ORDER BY c, ac",
    "SELECT address->>'city' AS c, COUNT(*) AS n FROM p GROUP BY c HAVING c IN ('Lima', 'Oslo') ORDER BY c",
    "SELECT address->>'city' AS c, COUNT(*) AS n FROM p GROUP BY c HAVING n > 25 ORDER BY c",
    "SELECT city AS c, COUNT(*) AS n FROM p GROUP BY c HAVING c = 'Lima'",
    f"SELECT {GRP}, COUNT(*) AS n FROM p GROUP BY grp HAVING grp = 'old'",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_aliases_as_sqlite3(handle, lite, sql):
    cursor = lite.execute(sql)
    columns = [d[0] for d in cursor.description]
    assert answer(handle, sql, columns) == cursor.fetchall()


def test_story(handle):
    db = handle
    assert answer(db, "SELECT city AS c FROM q ORDER BY c", ["c"]) == [("Oslo",), ("Oslo",), ("Rome",)]
    assert answer(db, "SELECT city AS c FROM q ORDER BY c DESC LIMIT 1", ["c"]) == [("Rome",)]
    assert answer(db, "SELECT address->>'city' AS c, COUNT(*) AS n FROM q GROUP BY c", ["c", "n"]) == [
        ("Oslo", 2), ("Rome", 1)]
    assert answer(db, "SELECT CASE WHEN age > 26 THEN 'old' ELSE 'young' END AS grp, COUNT(*) AS n "
                      "FROM q GROUP BY grp", ["grp", "n"]) == [("old", 1), ("young", 2)]


def test_alias_groups_numbers_by_value(db):
    """3 and 3.0 reached through a -> path are one group; 2^62 and 2^62 + 1,
    which share a double, are two."""
    values = [3, 3.0, 2**62, 2**62 + 1, 3]
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "o": {"x": x}})) for i, x in enumerate(values)])
    got = answer(db, "SELECT o->'x' AS x, COUNT(*) AS n FROM v GROUP BY x", ["x", "n"])
    assert got == [(3, 3), (2**62, 1), (2**62 + 1, 1)]


@pytest.mark.parametrize("sql, words", [
    ("SELECT address.city FROM p", ["address.city", "address->>'city'"]),
    ("SELECT k, x.y AS z FROM p", ["x.y", "x->>'y'"]),
    ("SELECT q.city FROM p", ["q.city", "q->>'city'"]),
    ("SELECT p.city FROM ALL", ["p.city", "p->>'city'"]),
    ("SELECT city AS c, COUNT(*) AS n FROM p GROUP BY n", ["GROUP BY n", "aggregate"]),
])
def test_refused(handle, sql, words):
    with pytest.raises(Exception) as e:
        handle.query(sql)
    for w in words:
        assert w in str(e.value)


def test_table_qualifier_still_reads_the_field(handle, lite):
    cursor = lite.execute("SELECT p.city AS c, k FROM p ORDER BY c DESC, k LIMIT 6")
    assert answer(handle, "SELECT p.city AS c, k FROM p ORDER BY c DESC, k LIMIT 6", ["c", "k"]) == cursor.fetchall()
