"""Aggregates over a field with a btree index against the same aggregates
over an unindexed field holding the same values, on every kind of handle:
built in memory, a full open of the compacted directory, and a paged open
of it. An index must never make an aggregate slower: each figure is
indexed time / unindexed time (median of several timed runs after one
warm-up run), so 1.0 means as fast and below 1.0 means the index helps.
The answers of the two fields, and of the three handles, must be equal.

Usage: aggregate_index_bench.py [N]   (N rows, default 400,000)
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import quendal

RUNS = 9
# Each query is written over {f}: s has a btree index, u has none.
QUERIES = [
    ("SUM", "SELECT SUM({f}) AS x FROM c"),
    ("SUM WHERE g = 0", "SELECT SUM({f}) AS x FROM c WHERE g = 0"),
    ("MAX WHERE g = 0", "SELECT MAX({f}) AS x FROM c WHERE g = 0"),
    ("SUM WHERE _key", "SELECT SUM({f}) AS x FROM c WHERE _key = 'k5'"),
    ("AVG over a range", "SELECT AVG({f}) AS x, COUNT(*) AS n FROM c WHERE {f} >= 1000 AND {f} < 2000"),
    ("MIN, MAX, COUNT", "SELECT MIN({f}) AS lo, MAX({f}) AS hi, COUNT({f}) AS n FROM c"),
    ("SUM GROUP BY t", "SELECT t, SUM({f}) AS x FROM c GROUP BY t"),
]


def documents(n):
    for i in range(n):
        v = (i * 7919) % 100_003
        yield f"c/k{i}", json.dumps({"_collection": "c", "s": v, "u": v, "g": i % 100, "t": f"t{i % 50}"})


def fill(db, n):
    db.execute("CREATE INDEX ON c USING btree (s)")
    db.execute("CREATE INDEX ON c USING btree (t)")
    db.put_many(list(documents(n)))


def timed_pair(db, indexed_sql, plain_sql):
    """Median times of the two queries, run in turns so that both see the
    same load, and their answers."""
    answers = [[h.payload for h in db.query(sql)] for sql in (indexed_sql, plain_sql)]
    times = ([], [])
    for run in range(RUNS):
        turn = [(indexed_sql, times[0]), (plain_sql, times[1])]
        for sql, out in turn if run % 2 == 0 else reversed(turn):
            t = time.perf_counter()
            db.query(sql)
            out.append(time.perf_counter() - t)
    return statistics.median(times[0]), statistics.median(times[1]), answers


def measure(db):
    out = {}
    for name, sql in QUERIES:
        indexed, plain, (a, b) = timed_pair(db, sql.format(f="s"), sql.format(f="u"))
        if a != b:
            sys.exit(f"{name}: the indexed field answers {a}, the unindexed one {b}")
        out[name] = (indexed, plain, a)
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    root = tempfile.mkdtemp(prefix="aggregate_index_bench_")
    try:
        path = os.path.join(root, "db")
        with quendal.DB() as db:
            fill(db, n)
            handles = {"in memory": measure(db)}
        with quendal.DB(path) as db:
            fill(db, n)
            db.compact()
        with quendal.DB(path) as db:
            handles["reopened"] = measure(db)
        with quendal.DB.open_paged(path) as db:
            handles["paged"] = measure(db)
        print(f"aggregates over an indexed field / the same over an unindexed one, {n} rows "
              "(1.0 = as fast; below 1.0 the index helps)")
        for handle, figures in handles.items():
            print(f"  {handle}")
            for name, (indexed, plain, answer) in figures.items():
                # Rows without ORDER BY come in member order, which a reopen
                # may change.
                if sorted(answer) != sorted(handles["in memory"][name][2]):
                    sys.exit(f"{name}: the {handle} handle answers {answer}")
                print(f"    {name:18s} indexed {indexed * 1000:8.2f} ms  unindexed {plain * 1000:8.2f} ms"
                      f"  ratio {indexed / plain:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
