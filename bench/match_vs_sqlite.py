"""MATCH queries against Python's sqlite3 over the same graph (see
graph_data.py): counts of 2 and 3 hops from one start and over the whole
collection, a filtered COUNT(DISTINCT) and a GROUP BY over 2 hops. Both
sides must agree; each line prints quendal ms, sqlite3 ms and sqlite3 /
quendal. Per-start lines are medians over START_NODES starts, prepared on
both sides; whole-collection lines are medians of 3 runs.

The small-query lines time CALLS calls in a row from a key (a one-hop
count and a two-hop reach), where the cost is the per-query overhead
rather than the walk: the median of ROUNDS rounds, the two sides taking
turns. Pin both sides to the same cores:

    PYTHONPATH=build/python taskset -c 2,3 python bench/match_vs_sqlite.py [people]
"""
import json
import random
import statistics
import sys
import time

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
        ours_args = [[f"p{i}"] for i in keys]
        theirs_args = [(i,) for i in keys]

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
        ours_t, theirs_t = statistics.median(ours_times), statistics.median(theirs_times)
        print(f"  {label + f' x{CALLS:,}':<44} {ours_t / CALLS * 1e6:8.2f} us {theirs_t / CALLS * 1e6:8.2f} us   "
              f"{theirs_t / ours_t:6.2f}x  (target 1.0)")


def main():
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
