"""ORDER BY over document fields puts every kind of value in one order:
absent, null, false, true, numbers by value (a NaN after every number),
texts by their UTF-8 bytes, arrays, objects. DESC is the exact reverse, and
rows that tie keep the collection's member order in both directions.

Every way a query may order rows by a field is held to a reference that
sorts in Python: the full sort, the top-k selections of ORDER BY ... LIMIT
(a short and a long list, the whole collection and a filtered part), a
btree index walked in key order, several keys, the group rows of GROUP BY
on both of its paths, and score expressions with NaN values; in memory,
after a replay of the log, after a checkpoint, and on paged, paged with an
overlay of later writes, and read-only handles."""
import json
import math
import random

import pytest

import quendal

ABSENT = object()

# One value of each shape the order tells apart, and some ties; the
# integers around 2^62 and 2^64 share one double each.
KINDS = [
    ABSENT, None, False, True,
    -3, -0.0, 0, 0.0, 7, 12.5, 34, 100, 2 ** 40, -1e300, 1e300,
    2 ** 62 - 1, 2 ** 62, float(2 ** 62), 2 ** 62 + 1, 2 ** 64 - 2, 2 ** 64 - 1, -(2 ** 63) + 1,
    "", "abc", "abcd", "n/a", "B", "a", "Ärger", "é", "日本", "zebra", "7",
    [], [1], [1, 2], ["a"],
    {}, {"a": 1}, {"b": [2]},
]


def rank(v):
    """The reference order of one value: kind first, then within the kind."""
    if v is ABSENT:
        return (0,)
    if v is None:
        return (1,)
    if v is False:
        return (2,)
    if v is True:
        return (3,)
    if isinstance(v, (int, float)):
        # Python compares an int with a float by exact value.
        return (4, 1, 0.0) if math.isnan(v) else (4, 0, v)
    if isinstance(v, str):
        return (5, v.encode())
    if isinstance(v, list):
        return (6,)
    return (7,)


def document(value, w):
    doc = {"_collection": "t", "w": w}
    if value is not ABSENT:
        doc["v"] = value
    return json.dumps(doc)


def table(values, seed):
    """(slug, value, w) rows in a shuffled order; w is a second key with ties."""
    rows = [(f"t/r{i:03}", v, i % 3) for i, v in enumerate(values)]
    random.Random(seed).shuffle(rows)
    return rows


def fill(db, rows):
    db.put_many([(slug, document(v, w)) for slug, v, w in rows])


def expected(db, rows, query_where="", desc=False):
    """The slugs in the reference order, ties in the member order the
    handle lists the collection's rows in."""
    members = [h.slug for h in db.query(f"SELECT _key FROM t {query_where}")]
    value = {slug: v for slug, v, _ in rows}
    return sorted(members, key=lambda s: rank(value[s]), reverse=desc)


def slugs(db, sql, params=None):
    return [h.slug for h in db.query(sql, params or [])]


# Every kind three times over, so that both the short-list and the
# long-list selections of ORDER BY ... LIMIT run (the long one from 64 rows).
MIXED = table(KINDS * 3, seed=5)
# What a btree index can hold whole (no arrays or objects), once with
# nulls and no absent member, once with absent members and no null: the
# index walk then stands in for the sort.
INDEXABLE_NULLS = table([v for v in KINDS if v is not ABSENT and rank(v)[0] < 6] * 3, seed=6)
INDEXABLE_ABSENT = table([v for v in KINDS if v is not None and rank(v)[0] < 6] * 3, seed=7)


def opened(tmp_path, rows, index, mode):
    """A handle of the kind `mode` names over the rows, with a btree index
    on v when `index`."""
    def create(db):
        if index:
            db.execute("CREATE INDEX ON t USING btree (v)")

    def memory():
        db = quendal.DB()
        create(db)
        fill(db, rows)
        return db

    def replayed():
        path = str(tmp_path / "replayed")
        with quendal.DB(path) as db:
            create(db)
            fill(db, rows)
        return quendal.DB(path)

    def compacted_dir():
        path = str(tmp_path / "compacted")
        with quendal.DB(path) as db:
            create(db)
            fill(db, rows)
            db.compact()
        return path

    def overlay():
        path = str(tmp_path / "overlay")
        half = len(rows) // 2
        with quendal.DB(path) as db:
            create(db)
            fill(db, rows[:half])
            db.compact()
        db = quendal.DB.open_paged(path)
        fill(db, rows[half:])
        return db

    return {
        "memory": memory,
        "replayed": replayed,
        "compacted": lambda: quendal.DB(compacted_dir()),
        "paged": lambda: quendal.DB.open_paged(compacted_dir()),
        "read_only": lambda: quendal.DB.open_read_only(compacted_dir()),
        "paged_overlay": overlay,
    }[mode]()


MODES = ["memory", "replayed", "compacted", "paged", "read_only", "paged_overlay"]


def test_the_null_example_orders_numbers_around_null(tmp_path):
    rows = [("u/a", 34, 0), ("u/b", None, 0), ("u/c", 7, 0)]
    for index in (False, True):
        for mode in MODES:
            (tmp_path / f"{mode}{index}").mkdir()
            with opened(tmp_path / f"{mode}{index}", [(s.replace("u/", "t/"), v, w) for s, v, w in rows],
                        index, mode) as db:
                got = [json.loads(h.payload).get("v", "absent") for h in db.query("SELECT v FROM t ORDER BY v")]
                assert got == [None, 7, 34], (mode, index)
                got = [json.loads(h.payload)["v"] for h in db.query("SELECT v FROM t ORDER BY v DESC")]
                assert got == [34, 7, None], (mode, index)
                got = [json.loads(h.payload)["v"] for h in db.query("SELECT v FROM t ORDER BY v LIMIT 2")]
                assert got == [None, 7], (mode, index)


QUERIES = [
    # (name, SQL, WHERE of the member list, descending)
    ("full", "SELECT _key FROM t ORDER BY v", "", False),
    ("full desc", "SELECT _key FROM t ORDER BY v DESC", "", True),
    ("filtered", "SELECT _key FROM t WHERE w > 0 ORDER BY v", "WHERE w > 0", False),
    ("filtered desc", "SELECT _key FROM t WHERE w > 0 ORDER BY v DESC", "WHERE w > 0", True),
]
LIMITS = [1, 5, 40, 98, 200]


@pytest.mark.parametrize("rows", [MIXED, INDEXABLE_NULLS, INDEXABLE_ABSENT], ids=["mixed", "nulls", "absent"])
@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("mode", MODES)
def test_every_path_gives_the_one_order(tmp_path, rows, index, mode):
    with opened(tmp_path, rows, index, mode) as db:
        for name, sql, where, desc in QUERIES:
            want = expected(db, rows, where, desc)
            assert slugs(db, sql) == want, name
            for limit in LIMITS:
                assert slugs(db, f"{sql} LIMIT {limit}") == want[:limit], (name, limit)
                assert slugs(db, f"{sql} LIMIT {limit} OFFSET 3") == want[3:3 + limit], (name, limit)
        # Two keys: v ascending, then w descending.
        by_slug = {slug: (v, w) for slug, v, w in rows}
        members = [h.slug for h in db.query("SELECT _key FROM t")]
        want = sorted(sorted(members, key=lambda s: -by_slug[s][1]), key=lambda s: rank(by_slug[s][0]))
        assert slugs(db, "SELECT _key FROM t ORDER BY v, w DESC") == want
        assert slugs(db, "SELECT _key FROM t ORDER BY v, w DESC LIMIT 7") == want[:7]
        want = sorted(sorted(members, key=lambda s: rank(by_slug[s][0]), reverse=True), key=lambda s: by_slug[s][1])
        assert slugs(db, "SELECT _key FROM t ORDER BY w, v DESC") == want


def group_values(db, sql):
    out = []
    for h in db.query(sql):
        row = json.loads(h.payload)
        out.append(row["v"] if "v" in row else ABSENT)
    return out


@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("mode", ["memory", "paged", "paged_overlay"])
def test_group_rows_come_in_the_one_order(tmp_path, index, mode):
    rows = INDEXABLE_ABSENT if index else MIXED
    with opened(tmp_path, rows, index, mode) as db:
        for desc in (False, True):
            direction = "DESC" if desc else "ASC"
            got = group_values(db, f"SELECT v, COUNT(*) AS n FROM t GROUP BY v ORDER BY v {direction}")
            ranks = [rank(v) for v in got]
            assert ranks == sorted(ranks, reverse=desc), direction
            counts = [json.loads(h.payload)["n"] for h in db.query(f"SELECT v, COUNT(*) AS n FROM t GROUP BY v")]
            assert sum(counts) == len(rows)


def test_nan_scores_sort_after_every_number():
    # s + (s * 1e10 - s * 1e10) is s itself, except for 1e300, where the
    # products overflow and the score is NaN.
    values = [3, 1e300, 1, 2, 1e300, 5, -4]
    rows = [(f"t/r{i}", None, s) for i, s in enumerate(values)]
    with quendal.DB() as db:
        db.put_many([(slug, json.dumps({"_collection": "t", "s": s})) for slug, _, s in rows])
        members = [h.slug for h in db.query("SELECT _key FROM t")]
        score = {slug: (math.nan if s == 1e300 else float(s)) for slug, _, s in rows}
        asc = sorted(members, key=lambda m: rank(score[m]))
        desc = sorted(members, key=lambda m: rank(score[m]), reverse=True)
        expr = "s + (s * 10000000000.0 - s * 10000000000.0)"
        assert slugs(db, f"SELECT _key FROM t ORDER BY {expr} ASC") == asc
        assert slugs(db, f"SELECT _key FROM t ORDER BY {expr} DESC") == desc
        for limit in (1, 3, 6):
            assert slugs(db, f"SELECT _key FROM t ORDER BY {expr} ASC LIMIT {limit}") == asc[:limit]
            assert slugs(db, f"SELECT _key FROM t ORDER BY {expr} DESC LIMIT {limit}") == desc[:limit]


def random_value(rng):
    pick = rng.random()
    if pick < 0.5:
        return rng.choice(KINDS)
    if pick < 0.75:
        return rng.choice([rng.randint(-20, 20), rng.uniform(-20, 20)])
    return rng.choice(["", "a", "ab", "b", "é", "Z"]) + rng.choice(["", "a", "b"])


def random_rows(rng, n, indexable, prefix="r"):
    rows = []
    while len(rows) < n:
        v = random_value(rng)
        if indexable and (isinstance(v, (list, dict)) or v is ABSENT):
            continue
        rows.append((f"t/{prefix}{len(rows):03}", v, rng.randrange(3)))
    return rows


def open_twice(tmp_path, stage):
    """A handle without an index and one with a btree index on v, at a
    stage of their life: in memory, reopened after a checkpoint, or paged
    over a checkpoint."""
    if stage == "memory":
        return quendal.DB(), quendal.DB()
    return tuple(quendal.DB(str(tmp_path / name)) for name in ("plain", "indexed"))


@pytest.mark.parametrize("seed", range(9))
def test_random_tables_agree_across_paths(tmp_path, seed):
    rng = random.Random(seed)
    stage = ["memory", "compacted", "paged"][seed % 3]
    n = rng.choice([10, 70, 300])
    indexable = seed % 2 == 0
    rows = random_rows(rng, n, indexable)
    # Later writes: new values for some rows (moving them to the end of the
    # member order), and removals.
    changed = [(slug, v, w) for (slug, _, w), (_, v, _) in
               zip(rng.sample(rows, n // 4), random_rows(rng, n // 4, indexable))]
    removed = [slug for slug, _, _ in rng.sample(rows, n // 10)]
    plain, indexed = open_twice(tmp_path, stage)
    indexed.execute("CREATE INDEX ON t USING btree (v)")
    for db in (plain, indexed):
        fill(db, rows)
    if stage != "memory":
        for db in (plain, indexed):
            db.compact()
            db.close()
        opener = quendal.DB if stage == "compacted" else quendal.DB.open_paged
        plain, indexed = opener(str(tmp_path / "plain")), opener(str(tmp_path / "indexed"))
    for db in (plain, indexed):
        fill(db, changed)
        for slug in removed:
            db.remove(slug)
    final = {slug: (v, w) for slug, v, w in rows + changed if slug not in removed}
    rows = [(slug, v, w) for slug, (v, w) in final.items()]
    with plain, indexed:
        for _ in range(40):
            desc = rng.random() < 0.5
            where = rng.choice(["", "WHERE w > 0", "WHERE w = 1"])
            sql = f"SELECT _key FROM t {where} ORDER BY v {'DESC' if desc else 'ASC'}"
            want = expected(plain, rows, where, desc)
            assert [h.slug for h in indexed.query(f"SELECT _key FROM t {where}")] == \
                [h.slug for h in plain.query(f"SELECT _key FROM t {where}")]
            limit = rng.choice([None, 1, 3, 10, 64, n])
            if limit is not None:
                sql += f" LIMIT {limit}"
                want = want[:limit]
            assert slugs(plain, sql) == want, sql
            assert slugs(indexed, sql) == want, sql
