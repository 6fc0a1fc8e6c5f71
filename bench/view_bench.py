"""Materialized views on a directory database, next to the multi-row
INSERT of the same rows: CREATE MATERIALIZED VIEW over a table of N rows,
REFRESH of it, and an INSERT of those N rows into another table (the view's
rows as the INSERT's values). Each line prints the median of 5 runs after
a warm-up, every run in a fresh directory, and the ratio to the INSERT.

Usage: view_bench.py [N]   (default 20,000)
"""
import json
import shutil
import statistics
import sys
import tempfile
import time

import quendal

RUNS = 5


def base(directory, n):
    db = quendal.DB(directory)
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i % 7, "name": f"item {i}"})) for i in range(n)])
    db.compact()
    return db


def timed(n, run):
    times = []
    for i in range(RUNS + 1):
        directory = tempfile.mkdtemp(prefix="quendal-view-bench-")
        try:
            db = base(directory, n)
            t = time.perf_counter()
            run(db)
            elapsed = time.perf_counter() - t
            db.close()
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        if i:
            times.append(elapsed)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    values = ", ".join(f"('{i}', {i % 7}, 'item {i}')" for i in range(n))
    insert = timed(n, lambda db: db.execute(f"INSERT INTO u (_key, n, name) VALUES {values}"))
    create = timed(n, lambda db: db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, n, name FROM t"))

    def refresh(db):
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, n, name FROM t")
        t = time.perf_counter()
        db.execute("REFRESH MATERIALIZED VIEW v")
        return time.perf_counter() - t

    refreshes = []
    for i in range(RUNS + 1):
        directory = tempfile.mkdtemp(prefix="quendal-view-bench-")
        try:
            db = base(directory, n)
            spent = refresh(db)
            db.close()
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        if i:
            refreshes.append(spent)
    refresh_time = statistics.median(refreshes)
    print(f"{n:,} rows on a directory database, median of {RUNS} runs")
    print(f"{'multi-row INSERT':<32} {insert * 1000:9.1f} ms")
    for name, t in (("CREATE MATERIALIZED VIEW", create), ("REFRESH MATERIALIZED VIEW", refresh_time)):
        print(f"{name:<32} {t * 1000:9.1f} ms   {t / insert:5.2f} x the INSERT")


if __name__ == "__main__":
    main()
