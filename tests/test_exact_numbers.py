"""Numbers compare by their exact value: a 64-bit integer id is never taken
for its neighbour, though 2^62 and 2^62 + 1 round to the same double; 3
equals 3.0; and arrays of integers meet arrays of doubles of equal
values. Python compares an int with a float exactly, so it is the
reference throughout.

Every operator of WHERE, CASE, HAVING and MATCH's WHERE, every ORDER BY
path (full sort, top-k, the btree index walk) and the btree index's own
answers are held to it: in memory, with the index built before and after
the load, after a checkpoint and a reopen, paged and read-only. Grouping
and DISTINCT are left to their own tests."""
import json
import operator
import random

import pytest

import quendal

BIG = 1234567890123456789


def values(db, sql, params=None, member="id"):
    return [json.loads(h.payload)[member] for h in db.query(sql, params or [])]


def keys(db, sql, params=None):
    return [h.slug for h in db.query(sql, params or [])]


# ---- The examples of a new user: big ids, 3 and 3.0, arrays of integers.

def load_examples(db, index):
    if index == "before":
        db.execute("CREATE INDEX ON o USING btree (id)")
        db.execute("CREATE INDEX ON pets USING btree (age)")
    db.put("h/root", json.dumps({"_collection": "h"}))
    for i, v in enumerate([BIG - 1, BIG, 2 ** 62, 2 ** 62 + 1]):
        db.put(f"o/{i}", json.dumps({"_collection": "o", "id": v}))
        db.link("h/root", f"o/{i}", "HAS")
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('rex', 'Rex', 3)")
    db.execute("INSERT INTO pets (_key, name, age) VALUES ('tom', 'Tom', $1)", [3])
    db.put("t/a", json.dumps({"_collection": "t", "tags": [1, 2, 3]}))
    db.put("t/b", json.dumps({"_collection": "t", "tags": [1.5, 2]}))
    if index == "after":
        db.execute("CREATE INDEX ON o USING btree (id)")
        db.execute("CREATE INDEX ON pets USING btree (age)")


def open_examples(tmp_path, mode):
    if mode in ("memory", "index_before", "index_after"):
        db = quendal.DB()
        load_examples(db, {"memory": None, "index_before": "before", "index_after": "after"}[mode])
        return db
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        load_examples(db, "before")
        db.compact()
    opener = {"reopened": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}
    return opener[mode](path)


HANDLES = ["memory", "index_before", "index_after", "reopened", "paged", "read_only"]


@pytest.mark.parametrize("mode", HANDLES)
def test_the_examples_give_exact_answers(tmp_path, mode):
    ids = [BIG - 1, BIG, 2 ** 62, 2 ** 62 + 1]
    with open_examples(tmp_path, mode) as db:
        # Filters in member order, which a checkpoint may renumber: as sets.
        assert values(db, "SELECT id FROM o WHERE id = $1", [BIG]) == [BIG]
        assert sorted(values(db, "SELECT id FROM o WHERE id != $1", [BIG])) == [BIG - 1, 2 ** 62, 2 ** 62 + 1]
        assert values(db, "SELECT id FROM o WHERE id > $1", [2 ** 62]) == [2 ** 62 + 1]
        assert values(db, "SELECT id FROM o WHERE id >= $1", [2 ** 62 + 1]) == [2 ** 62 + 1]
        assert values(db, "SELECT id FROM o WHERE id < $1", [BIG]) == [BIG - 1]
        assert sorted(values(db, "SELECT id FROM o WHERE id BETWEEN $1 AND $2", [BIG, 2 ** 62])) == [BIG, 2 ** 62]
        assert sorted(values(db, "SELECT id FROM o WHERE id IN ($1, $2)", [BIG, 2 ** 62 + 1])) == [BIG, 2 ** 62 + 1]
        assert values(db, "SELECT id FROM o ORDER BY id") == ids
        assert values(db, "SELECT id FROM o ORDER BY id DESC") == ids[::-1]
        assert values(db, "SELECT id FROM o ORDER BY id DESC LIMIT 1") == [2 ** 62 + 1]
        # Aggregates give doubles: MAX is the greatest id's nearest double.
        [top] = values(db, "SELECT MAX(id) AS m FROM o", member="m")
        assert type(top) is float and top == float(2 ** 62 + 1)
        assert values(db, "SELECT id FROM o ORDER BY id LIMIT 2 OFFSET 1") == ids[1:3]
        assert values(db, "SELECT id FROM o ORDER BY id DESC LIMIT 2 OFFSET 1") == ids[::-1][1:3]
        match = "SELECT b.id AS id FROM MATCH (a:h)-[:HAS]->(b:o) WHERE b.id = $1"
        assert values(db, match, [BIG]) == [BIG]
        match = "SELECT b.id AS id FROM MATCH (a:h)-[:HAS]->(b:o) WHERE b.id > $1 ORDER BY id DESC"
        assert values(db, match, [BIG - 1]) == [2 ** 62 + 1, 2 ** 62, BIG]

        assert sorted(values(db, "SELECT name FROM pets WHERE age = 3", member="name")) == ["Rex", "Tom"]
        assert sorted(values(db, "SELECT name FROM pets WHERE age = $1", [3.0], member="name")) == ["Rex", "Tom"]

        assert keys(db, "SELECT _key FROM t WHERE tags @> [1]") == ["t/a"]
        assert keys(db, "SELECT _key FROM t WHERE tags @> $1", [[1]]) == ["t/a"]
        assert sorted(keys(db, "SELECT _key FROM t WHERE tags @> [2]")) == ["t/a", "t/b"]
        assert keys(db, "SELECT _key FROM t WHERE tags = $1", [[1, 2, 3]]) == ["t/a"]
        assert keys(db, "SELECT _key FROM t WHERE tags = ANY([[1, 2, 3], [0]])") == ["t/a"]
        assert keys(db, "SELECT _key FROM t WHERE tags IN ($1)", [[1.5, 2.0]]) == ["t/b"]


# ---- Parameters keep 64-bit integers exact.

@pytest.mark.parametrize("given, kind", [
    (2 ** 64 - 2, int), (2 ** 64 - 1, int), (2 ** 63, int), (2 ** 63 - 1, int), (-(2 ** 63), int),
    # Outside both 64-bit ranges: the nearest double, as before.
    (2 ** 64, float), (-(2 ** 63) - 1, float), (10 ** 30, float),
])
def test_integer_parameters_are_stored_as_given(given, kind):
    with quendal.DB() as db:
        db.execute("INSERT INTO n (_key, v) VALUES ('k', $1)", [given])
        [stored] = values(db, "SELECT v FROM n", member="v")
        assert type(stored) is kind and stored == (given if kind is int else float(given))
        assert keys(db, "SELECT _key FROM n WHERE v = $1", [given]) == ["n/k"]
        if kind is int:
            # Its neighbour rounds to the same double and is another value.
            neighbour = given - 1 if given > 0 else given + 1
            assert keys(db, "SELECT _key FROM n WHERE v = $1", [neighbour]) == []
            assert keys(db, "SELECT _key FROM n WHERE v != $1", [neighbour]) == ["n/k"]


# ---- Neighbouring numbers, each operator and path against Python.

NEIGHBOURS = [
    3, 3.0, 2.5, -0.0, 0,
    2 ** 53, 2 ** 53 + 1, float(2 ** 53),
    2 ** 62, 2 ** 62 + 1, 2 ** 62 - 1, float(2 ** 62),
    2 ** 63 - 1, 2 ** 63 - 2, 2 ** 63, float(2 ** 63),
    -(2 ** 63 - 1), -(2 ** 63 - 2), -(2 ** 63), float(-(2 ** 63)),
    2 ** 64 - 1, 2 ** 64 - 2, 1e300,
]
ROWS = [(f"n/r{i:02}", v) for i, v in enumerate(NEIGHBOURS)]
OPS = {"=": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def load_neighbours(db):
    db.put("h/root", json.dumps({"_collection": "h"}))
    for slug, v in ROWS:
        db.put(slug, json.dumps({"_collection": "n", "v": v}))
        db.link("h/root", slug, "HAS")


@pytest.fixture(scope="module", params=["plain", "indexed", "paged"])
def neighbours(request, tmp_path_factory):
    if request.param == "paged":
        path = str(tmp_path_factory.mktemp("neighbours"))
        with quendal.DB(path) as db:
            db.execute("CREATE INDEX ON n USING btree (v)")
            load_neighbours(db)
            db.compact()
        db = quendal.DB.open_paged(path)
    else:
        db = quendal.DB()
        if request.param == "indexed":
            db.execute("CREATE INDEX ON n USING btree (v)")
        load_neighbours(db)
    yield db
    db.close()


def passing(test):
    return sorted(slug for slug, v in ROWS if test(v))


@pytest.mark.parametrize("op", OPS)
def test_where_compares_exactly(neighbours, op):
    db = neighbours
    for probe in NEIGHBOURS:
        want = passing(lambda v: OPS[op](v, probe))
        assert sorted(keys(db, f"SELECT _key FROM n WHERE v {op} $1", [probe])) == want, (op, probe)
        match = f"SELECT b._id AS k FROM MATCH (a:h)-[:HAS]->(b:n) WHERE b.v {op} $1"
        assert sorted(values(db, match, [probe], member="k")) == want, (op, probe)
        case = f"SELECT _key, CASE WHEN v {op} $1 THEN 'y' ELSE 'n' END AS c FROM n"
        got = [h.slug for h in db.query(case, [probe]) if json.loads(h.payload)["c"] == "y"]
        assert sorted(got) == want, (op, probe)
        # HAVING on the group key: compared as a set of values, so that it
        # holds however numbers of equal value are grouped.
        having = f"SELECT v FROM n GROUP BY v HAVING v {op} $1"
        assert set(values(db, having, [probe], member="v")) == {v for _, v in ROWS if OPS[op](v, probe)}


def test_between_in_and_folded_ranges_compare_exactly(neighbours):
    db = neighbours
    ordered = sorted(set(NEIGHBOURS))
    for lo, hi in zip(ordered, ordered[1:]):
        want = passing(lambda v: lo <= v <= hi)
        assert sorted(keys(db, "SELECT _key FROM n WHERE v BETWEEN $1 AND $2", [lo, hi])) == want, (lo, hi)
        # Nothing lies strictly between two neighbours.
        assert keys(db, "SELECT _key FROM n WHERE v > $1 AND v < $2", [lo, hi]) == [], (lo, hi)
        want = passing(lambda v: v == lo or v == hi)
        assert sorted(keys(db, "SELECT _key FROM n WHERE v IN ($1, $2)", [lo, hi])) == want, (lo, hi)
        assert sorted(keys(db, "SELECT _key FROM n WHERE v = ANY([$1, $2])", [lo, hi])) == want, (lo, hi)
        assert sorted(keys(db, "SELECT _key FROM n WHERE v NOT IN ($1, $2)", [lo, hi])) == \
            passing(lambda v: v != lo and v != hi), (lo, hi)


@pytest.mark.parametrize("desc", [False, True], ids=["asc", "desc"])
def test_order_by_is_the_exact_order(neighbours, desc):
    db = neighbours
    members = keys(db, "SELECT _key FROM n")
    value = dict(ROWS)
    want = sorted(members, key=lambda s: value[s], reverse=desc)
    sql = f"SELECT _key FROM n ORDER BY v {'DESC' if desc else 'ASC'}"
    assert keys(db, sql) == want
    for limit in (1, 4, 9):
        assert keys(db, f"{sql} LIMIT {limit}") == want[:limit], limit
        assert keys(db, f"{sql} LIMIT {limit} OFFSET 2") == want[2:2 + limit], limit
    match = f"SELECT b.v AS v FROM MATCH (a:h)-[:HAS]->(b:n) ORDER BY v {'DESC' if desc else 'ASC'}"
    got = values(db, match, member="v")
    assert got == sorted(got, reverse=desc) and sorted(got) == sorted(NEIGHBOURS)


# ---- Indexed and plain handles answer alike on random values near the
# places where integers share a double.

def random_number(rng):
    base = rng.choice([0, 2 ** 53, 2 ** 62, 2 ** 63, -(2 ** 63), 2 ** 64 - 8])
    v = base + rng.randint(-3, 3) if base >= 0 else base + rng.randint(0, 3)
    v = max(-(2 ** 63), min(v, 2 ** 64 - 1))
    return float(v) if rng.random() < 0.2 else v


def random_condition(rng, field, params):
    op = rng.choice(["=", "!=", "<", "<=", ">", ">=", "BETWEEN", "IN"])
    if op == "BETWEEN":
        params += sorted([random_number(rng), random_number(rng)])
        return f"{field} BETWEEN ${len(params) - 1} AND ${len(params)}"
    if op == "IN":
        params += [random_number(rng), random_number(rng)]
        return f"{field} IN (${len(params) - 1}, ${len(params)})"
    params.append(random_number(rng))
    return f"{field} {op} ${len(params)}"


@pytest.mark.parametrize("seed", range(6))
def test_random_queries_agree_on_indexed_and_plain_handles(tmp_path, seed):
    rng = random.Random(seed)
    stage = ["memory", "compacted", "paged"][seed % 3]
    rows = [(f"r/{i:03}", random_number(rng), random_number(rng)) for i in range(rng.choice([20, 90]))]
    paths = [str(tmp_path / "plain"), str(tmp_path / "indexed")]
    plain, indexed = (quendal.DB(), quendal.DB()) if stage == "memory" else (quendal.DB(p) for p in paths)
    for field in ("v", "w"):
        indexed.execute(f"CREATE INDEX ON r USING btree ({field})")
    for db in (plain, indexed):
        db.put_many([(slug, json.dumps({"_collection": "r", "v": v, "w": w})) for slug, v, w in rows])
    if stage != "memory":
        for db in (plain, indexed):
            db.compact()
            db.close()
        opener = quendal.DB if stage == "compacted" else quendal.DB.open_paged
        plain, indexed = opener(paths[0]), opener(paths[1])
    value = {slug: (v, w) for slug, v, w in rows}
    with plain, indexed:
        for _ in range(60):
            params = []
            conds = [random_condition(rng, rng.choice("vw"), params) for _ in range(rng.choice([1, 2]))]
            sql = "SELECT _key FROM r WHERE " + " AND ".join(conds)
            if rng.random() < 0.4:
                sql += f" ORDER BY {rng.choice('vw')} {rng.choice(['ASC', 'DESC'])}"
                if rng.random() < 0.5:
                    sql += f" LIMIT {rng.choice([1, 3, 10])}"
            assert keys(indexed, sql, params) == keys(plain, sql, params), (sql, params)
        for desc in (False, True):
            want = sorted(keys(plain, "SELECT _key FROM r"), key=lambda s: value[s][0], reverse=desc)
            sql = f"SELECT _key FROM r ORDER BY v {'DESC' if desc else 'ASC'}"
            assert keys(plain, sql) == keys(indexed, sql) == want
            assert keys(plain, sql + " LIMIT 5") == keys(indexed, sql + " LIMIT 5") == want[:5]
