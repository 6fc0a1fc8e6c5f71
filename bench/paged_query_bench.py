"""Queries on a paged handle against the same queries on a full open of the
same compacted directory: queries whose index paths count or rank a
collection's members (which a paged handle takes from its kept member
list), a BM25 search and a spatial filter (whose index and grid a paged
handle builds over the mapped files and its overlay at the first such
query). Each figure is full time / paged time, median of several timed
runs after one warm-up run; 1.0 means as fast as the full open.

Usage: paged_query_bench.py [N]   (N nodes, default 100,000)
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import quendal

RUNS = 7
WORDS = ["apple", "pear", "plum", "fig", "lime", "kiwi", "date", "lemon", "grape", "melon", "peach"]
QUERIES = [
    ("COUNT(*)", "SELECT COUNT(*) AS c FROM users"),
    ("indexed Eq", "SELECT * FROM users WHERE n = 7"),
    ("indexed GROUP BY", "SELECT n, COUNT(*) AS c FROM users WHERE n < 3 GROUP BY n"),
    ("BM25 filter", "SELECT _key FROM users WHERE BM25(body, 'lemon') > 0"),
    ("ST_DWITHIN", "SELECT _key FROM users WHERE ST_DWITHIN(geometry, POINT(0.5 0.05), 2000)"),
]


def fill(path, n):
    with quendal.DB(path) as db:
        db.execute("CREATE INDEX ON users USING btree (n)")
        db.execute("CREATE INDEX ON users USING bm25 (body)")
        rows = []
        for i in range(n):
            doc = {"_collection": "users", "n": i % 1000, "body": f"{WORDS[i % 7]} {WORDS[i % 11]}",
                   "geometry": {"type": "Point", "coordinates": [(i % 1000) / 1000, (i // 1000 % 1000) / 1000]}}
            rows.append((f"users/{i}", json.dumps(doc)))
        db.put_many(rows)
        db.compact()


def timed(db, sql):
    db.query(sql)
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        db.query(sql)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    root = tempfile.mkdtemp(prefix="paged_query_bench_")
    try:
        path = os.path.join(root, "db")
        fill(path, n)
        with quendal.DB(path) as db:
            full = {name: timed(db, sql) for name, sql in QUERIES}
        with quendal.DB.open_paged(path) as db:
            paged = {name: timed(db, sql) for name, sql in QUERIES}
        print(f"paged queries, {n} nodes (full time / paged time; 1.0 = as fast as the full open)")
        for name, _ in QUERIES:
            print(f"  {name:18s} full {full[name] * 1000:8.2f} ms  paged {paged[name] * 1000:8.2f} ms"
                  f"  ratio {full[name] / paged[name]:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
