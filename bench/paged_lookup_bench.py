"""Lookups by key, LIKE with a trigram index, removes and a many-row DELETE
on a paged handle against the same calls on a full open of the same
compacted directory of linked documents (three edges each). Each figure is
the median of several timed runs after one warm-up run; the ratio is paged
time / full time (1.0 = as fast as the full open). The INSERTs, the removes
and the DELETE run on a fresh copy of the directory for each handle.

Usage: paged_lookup_bench.py [N ...]   (N documents, default 100,000)
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import quendal

RUNS = 5
QUERIES = [
    ("WHERE _key =", "SELECT name FROM p WHERE _key = 'n5'"),
    ("WHERE _key IN", "SELECT name FROM p WHERE _key IN ('n5', 'n77', 'n901')"),
    ("MATCH from _key", "SELECT b._key AS k FROM MATCH (a:p)-[:R]->(b) WHERE a._key = 'n5'"),
    ("LIKE, gin index", "SELECT _key FROM p WHERE title LIKE '%item 12345%'"),
]
DELETE = "DELETE FROM p WHERE g = 5 AND h = 5"
REMOVES = 50


def fill(path, n):
    with quendal.DB(path) as db:
        db.execute("CREATE INDEX ON p USING gin (title)")
        rows = [(f"p/n{i}", json.dumps({"_collection": "p", "name": f"name {i}", "title": f"item {i}",
                                        "g": i % 9, "h": i % 10})) for i in range(n)]
        db.put_many(rows)
        db.link_many([(f"p/n{i}", f"p/n{(i * 7 + k) % n}", "R") for i in range(n) for k in (1, 2, 3)])
        db.compact()


def timed(f):
    f()
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def writes(open_db, path, root, n):
    """The time of a one-row INSERT of a new key, of one remove of a node
    with edges (median over REMOVES) and of the DELETE, on a fresh copy of
    the directory."""
    copy = os.path.join(root, "copy")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    with open_db(copy) as db:
        keys = iter(range(RUNS + 1))
        insert = timed(lambda: db.execute(f"INSERT INTO p (_key, name) VALUES ('new{next(keys)}', 'x')"))
        times = []
        for i in range(REMOVES):
            t = time.perf_counter()
            db.remove(f"p/n{(i * 997 + 11) % n}")
            times.append(time.perf_counter() - t)
        t = time.perf_counter()
        deleted = db.execute(DELETE)
        return insert, statistics.median(times), time.perf_counter() - t, deleted


def run(n, root):
    path = os.path.join(root, f"db{n}")
    fill(path, n)
    figures = {}
    for mode, open_db in (("full", quendal.DB), ("paged", quendal.DB.open_paged)):
        with open_db(path) as db:
            figures[mode] = {name: timed(lambda: db.query(sql)) for name, sql in QUERIES}
            figures[mode]["get"] = timed(lambda: db.get("p/n5"))
        insert, remove, delete, deleted = writes(open_db, path, root, n)
        figures[mode]["INSERT one new key"] = insert
        figures[mode]["remove (with edges)"] = remove
        figures[mode][f"DELETE ({deleted} rows)"] = delete
    print(f"paged lookups, {n} documents (paged time / full time; 1.0 = as fast as the full open)")
    for name in figures["full"]:
        full, paged = figures["full"][name], figures["paged"][name]
        print(f"  {name:22s} full {full * 1000:9.3f} ms  paged {paged * 1000:9.3f} ms  ratio {paged / full:7.2f}")
    shutil.rmtree(path, ignore_errors=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000]
    root = tempfile.mkdtemp(prefix="paged_lookup_bench_")
    try:
        for n in sizes:
            run(n, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
