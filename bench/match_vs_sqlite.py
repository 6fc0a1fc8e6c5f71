"""MATCH queries against Python's sqlite3 over the same graph (see
graph_data.py): counts of 2 and 3 hops from one start and over the whole
collection, a filtered COUNT(DISTINCT) and a GROUP BY over 2 hops. Both
sides must agree; each line prints quendal ms, sqlite3 ms and sqlite3 /
quendal. Per-start lines are medians over START_NODES starts, prepared on
both sides; whole-collection lines are medians of 3 runs.

The small-query lines time CALLS calls in a row from a key (a one-hop
count and a two-hop reach), where the cost is the per-query overhead
rather than the walk: the median of ROUNDS rounds, the two sides taking
turns.

The social lines (social_queries) answer the small graph questions from a
key over a social graph of SOCIAL_PEOPLE people with about 10 `follows`
edges each and a few `blocks` edges, against sqlite3 as its users would
set it up for them: edges(src, dst, type) bulk-inserted and then indexed
on (src, type, dst), people(id, age), and the same statements run with
parameters; quendal runs prepared statements with $1 parameters. Each
line is CALLS_BY_LINE calls from random keys, the median of ROUNDS
rounds, the answers of the first calls checked on both sides.

Pin both sides to the same cores:

    PYTHONPATH=build/python taskset -c 2,3 python bench/match_vs_sqlite.py [people]
    PYTHONPATH=build/python taskset -c 2,3 python bench/match_vs_sqlite.py --social
"""
import json
import os
import random
import sqlite3
import statistics
import sys
import time

import quendal

from graph_data import load

START_NODES = 200
RUNS = 3
CALLS = 10_000
ROUNDS = 5

SMALL = [
    ("one-hop COUNT(*) by start key",
     "SELECT COUNT(*) AS n FROM MATCH (p:people {_key: $1})-[:KNOWS]->(f)",
     "SELECT COUNT(*) FROM people p JOIN knows k ON k.src = p.id WHERE p.id = ?"),
    ("two-hop reach COUNT(DISTINCT) by start key",
     "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (p:people {_key: $1})-[:KNOWS]->(b)-[:KNOWS]->(c)",
     "SELECT COUNT(DISTINCT k2.dst) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst WHERE k1.src = ?"),
]

ONE_START = [
    ("2-hop COUNT(*) from one start",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a._key = $1",
     "SELECT COUNT(*) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst WHERE k1.src = ?"),
    ("3-hop COUNT(*) from one start",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d) WHERE a._key = $1",
     "SELECT COUNT(*) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst JOIN knows k3 ON k3.src = k2.dst "
     "WHERE k1.src = ?"),
    ("2-hop COUNT(DISTINCT c._key), c.age > 40",
     "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) "
     "WHERE a._key = $1 AND c.age > 40",
     "SELECT COUNT(DISTINCT k2.dst) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst JOIN people c ON c.id = k2.dst "
     "WHERE k1.src = ? AND json_extract(c.body, '$.age') > 40"),
    ("2-hop GROUP BY c.city",
     "SELECT c.city, COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a._key = $1 "
     "GROUP BY c.city",
     "SELECT json_extract(c.body, '$.city'), COUNT(*) FROM knows k1 JOIN knows k2 ON k2.src = k1.dst "
     "JOIN people c ON c.id = k2.dst WHERE k1.src = ? GROUP BY json_extract(c.body, '$.city')"),
]

SOCIAL_PEOPLE = 20_000
SOCIAL_MAX_DEPTH = 6
TWO_HOPS = ("SELECT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst AND e2.type = 'follows' "
            "WHERE e1.src = ?1 AND e1.type = 'follows'")
# (label, quendal, sqlite3, calls per round, parameters: one key or a pair)
SOCIAL = [
    ("one-hop COUNT(*) from a key",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b) WHERE a._key = $1",
     "SELECT COUNT(*) FROM edges WHERE src = ?1 AND type = 'follows'", 10_000, 1),
    ("two-hop reach COUNT(DISTINCT b._key)",
     "SELECT COUNT(DISTINCT b._key) AS n FROM MATCH (a:people)-[:follows*1..2]->(b) "
     "WHERE a._key = $1 AND b._key != $1",
     "SELECT COUNT(DISTINCT x) FROM (SELECT dst AS x FROM edges WHERE src = ?1 AND type = 'follows' "
     f"UNION ALL {TWO_HOPS}) WHERE x != ?1", 2_000, 1),
    ("friends of friends, c.age > 60",
     "SELECT DISTINCT c._key FROM MATCH (a:people)-[:follows]->(b)-[:follows]->(c) "
     "WHERE a._key = $1 AND c.age > 60",
     "SELECT DISTINCT e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst AND e2.type = 'follows' "
     "JOIN people p ON p.id = e2.dst WHERE e1.src = ?1 AND e1.type = 'follows' AND p.age > 60", 2_000, 1),
    ("two-hop walks COUNT(*)",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b)-[:follows]->(c) WHERE a._key = $1",
     f"SELECT COUNT(*) FROM ({TWO_HOPS})", 2_000, 1),
    ("three-hop walks COUNT(*)",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:follows]->(b)-[:follows]->(c)-[:follows]->(d) "
     "WHERE a._key = $1",
     "SELECT COUNT(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst AND e2.type = 'follows' "
     "JOIN edges e3 ON e3.src = e2.dst AND e3.type = 'follows' WHERE e1.src = ?1 AND e1.type = 'follows'", 200, 1),
    (f"shortest path length (*..{SOCIAL_MAX_DEPTH})",
     f"SELECT length(p) AS n FROM MATCH shortest(a:people)-[p:follows*..{SOCIAL_MAX_DEPTH}]->(b:people) "
     "WHERE a._key = $1 AND b._key = $2",
     "WITH RECURSIVE walk(node, depth) AS (SELECT ?1, 0 UNION SELECT e.dst, w.depth + 1 FROM walk w "
     f"JOIN edges e ON e.src = w.node AND e.type = 'follows' WHERE w.depth < {SOCIAL_MAX_DEPTH}) "
     "SELECT MIN(depth) FROM walk WHERE node = ?2", 3, 2),
]

DEGREE = "(SELECT src, COUNT(*) AS n FROM knows GROUP BY src)"
WHOLE = [
    ("2-hop COUNT(*) over the collection",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c)",
     f"SELECT SUM(d.n) FROM knows k JOIN {DEGREE} d ON d.src = k.dst"),
    ("3-hop COUNT(*) over the collection",
     "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d)",
     f"WITH d AS {DEGREE}, p2 AS (SELECT k.src AS src, SUM(d.n) AS n FROM knows k JOIN d ON d.src = k.dst "
     "GROUP BY k.src) SELECT SUM(p2.n) FROM knows k JOIN p2 ON p2.src = k.dst"),
]


def ours_value(hits):
    rows = [json.loads(h.payload) for h in hits]
    if len(rows) == 1 and "n" in rows[0] and len(rows[0]) == 1:
        return rows[0]["n"]
    return sorted((r["c.city"], r["n"]) for r in rows)


def theirs_value(rows):
    if len(rows) == 1 and len(rows[0]) == 1:
        return rows[0][0] or 0
    return sorted(rows)


def line(label, ours, theirs):
    print(f"  {label:<44} {ours * 1e3:10.3f} ms {theirs * 1e3:10.3f} ms   {theirs / ours:6.2f}x")


def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def paired_calls(db, prepared, ours_args, cur, theirs_sql, theirs_args):
    """The median seconds of ROUNDS rounds of the calls on each side, the
    two sides taking turns."""
    def run_ours():
        q = db.query_prepared
        for a in ours_args:
            q(prepared, a)

    def run_theirs():
        ex = cur.execute
        for a in theirs_args:
            ex(theirs_sql, a).fetchall()

    ours_times, theirs_times = [], []
    for _ in range(ROUNDS):
        ours_times.append(timed(run_ours)[0])
        theirs_times.append(timed(run_theirs)[0])
    return statistics.median(ours_times), statistics.median(theirs_times)


def small_queries(db, conn, n):
    """CALLS prepared calls from random keys on each side, ROUNDS rounds."""
    rng = random.Random(7)
    keys = [rng.randrange(n) for _ in range(CALLS)]
    for label, ours_sql, theirs_sql in SMALL:
        prepared = db.prepare(ours_sql)
        cur = conn.cursor()
        for i in keys[:50]:
            ours = ours_value(db.query_prepared(prepared, [f"p{i}"]))
            theirs = theirs_value(cur.execute(theirs_sql, (i,)).fetchall())
            assert ours == theirs, (label, i, ours, theirs)
        ours_t, theirs_t = paired_calls(db, prepared, [[f"p{i}"] for i in keys], cur, theirs_sql,
                                        [(i,) for i in keys])
        print(f"  {label + f' x{CALLS:,}':<44} {ours_t / CALLS * 1e6:8.2f} us {theirs_t / CALLS * 1e6:8.2f} us   "
              f"{theirs_t / ours_t:6.2f}x  (target 1.0)")


def social_graph(n):
    """(quendal DB, sqlite3 connection) holding n people `people/p{i}` with
    an age, about 10 `follows` edges per person to random others (no
    repeats) and one `blocks` edge per 10 people."""
    rng = random.Random(23)
    ages = [rng.randrange(18, 90) for _ in range(n)]
    links = []
    for i in range(n):
        for d in sorted(set(rng.randrange(n) for _ in range(rng.randrange(1, 20)))):
            links.append((i, d, "follows"))
        if i % 10 == 0:
            links.append((i, rng.randrange(n), "blocks"))
    db = quendal.DB()
    db.put_many([(f"people/p{i}", json.dumps({"_collection": "people", "name": f"p{i}", "age": a}))
                 for i, a in enumerate(ages)])
    db.link_many([(f"people/p{a}", f"people/p{b}", t) for a, b, t in links])
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE people(id INTEGER PRIMARY KEY, age INTEGER)")
    conn.execute("CREATE TABLE edges(src INTEGER, dst INTEGER, type TEXT)")
    conn.executemany("INSERT INTO people VALUES (?, ?)", enumerate(ages))
    conn.executemany("INSERT INTO edges VALUES (?, ?, ?)", links)
    conn.execute("CREATE INDEX edges_src_type_dst ON edges(src, type, dst)")
    conn.commit()
    return db, conn, len(links)


def social_value(hits, keys):
    """The sorted keys as sqlite3's ids, else the one number of a count
    row (None without a row: no path)."""
    rows = [json.loads(h.payload) for h in hits]
    if keys:
        return sorted(int(r["c._key"][1:]) for r in rows)
    return rows[0]["n"] if rows else None


def social_theirs(rows, keys):
    return sorted(r[0] for r in rows) if keys else rows[0][0]


def social_queries():
    n = SOCIAL_PEOPLE
    db, conn, edge_count = social_graph(n)
    print(f"{n:,} people, {edge_count:,} edges (social graph); load average {os.getloadavg()[0]:.1f}; "
          "quendal | sqlite3 | sqlite3/quendal per call")
    rng = random.Random(29)
    for label, ours_sql, theirs_sql, calls, arity in SOCIAL:
        ids = [tuple(rng.randrange(n) for _ in range(arity)) for _ in range(calls)]
        prepared = db.prepare(ours_sql)
        cur = conn.cursor()
        keys = "c._key" in ours_sql
        for a in ids[:50]:
            ours = social_value(db.query_prepared(prepared, [f"p{i}" for i in a]), keys)
            theirs = social_theirs(cur.execute(theirs_sql, a).fetchall(), keys)
            assert ours == theirs, (label, a, ours, theirs)
        ours_t, theirs_t = paired_calls(db, prepared, [[f"p{i}" for i in a] for a in ids], cur, theirs_sql, ids)
        print(f"  {label + f' x{calls:,}':<44} {ours_t / calls * 1e6:10.2f} us {theirs_t / calls * 1e6:10.2f} us   "
              f"{theirs_t / ours_t:8.2f}x", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--social":
        social_queries()
        return
    social_queries()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    db, conn = load(n)
    starts = random.Random(5).sample(range(n), min(START_NODES, n))
    print(f"{n} people, {10 * n} KNOWS edges; quendal | sqlite3 | sqlite3/quendal")
    small_queries(db, conn, n)
    for label, ours_sql, theirs_sql in ONE_START:
        prepared = db.prepare(ours_sql)
        ours_times, theirs_times = [], []
        for i in starts:
            t_ours, ours = timed(lambda: ours_value(db.query_prepared(prepared, [f"p{i}"])))
            t_theirs, theirs = timed(lambda: theirs_value(conn.execute(theirs_sql, (i,)).fetchall()))
            assert ours == theirs, (label, i, ours, theirs)
            ours_times.append(t_ours)
            theirs_times.append(t_theirs)
        line(label, statistics.median(ours_times), statistics.median(theirs_times))
    for label, ours_sql, theirs_sql in WHOLE:
        ours_times, theirs_times = [], []
        for _ in range(RUNS):
            t_ours, ours = timed(lambda: ours_value(db.query(ours_sql)))
            t_theirs, theirs = timed(lambda: theirs_value(conn.execute(theirs_sql).fetchall()))
            assert ours == theirs, (label, ours, theirs)
            ours_times.append(t_ours)
            theirs_times.append(t_theirs)
        line(label, statistics.median(ours_times), statistics.median(theirs_times))


if __name__ == "__main__":
    main()
