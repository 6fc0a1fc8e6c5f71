"""A reopen of a compacted directory database with a search index and a
GIN index: loading gin.bin and search.bin against rebuilding both from the
payloads (the same directory with the two files deleted before each open).
Both opens run in the same process, alternately, each timed up to a first
SEARCH and LIKE query; the figure is the ratio of the medians.

Usage: index_files_open_bench.py [N]   (N documents, default 100,000)
"""
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import quendal

BATCH = 10_000
RUNS = 5
SYLLABLES = ["ka", "to", "ri", "mu", "se", "lo", "pa", "ne", "vi", "du", "shi", "ran"]


def word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))


def build(path, n):
    rng = random.Random(7)
    with quendal.DB(path) as db:
        for s in range(0, n, BATCH):
            db.put_many([(f"docs/{i}", json.dumps({
                "_collection": "docs", "title": " ".join(word(rng) for _ in range(4)),
                "body": " ".join(word(rng) for _ in range(12))})) for i in range(s, min(n, s + BATCH))])
        db.execute("CREATE INDEX ON docs USING search (title, body)")
        db.execute("CREATE INDEX ON docs USING gin (title)")
        db.compact()


def timed_open(path, drop_files):
    if drop_files:
        for name in ("gin.bin", "search.bin"):
            os.remove(os.path.join(path, name))
    start = time.perf_counter()
    db = quendal.DB(path)
    searched = len(db.query("SELECT _key FROM docs WHERE SEARCH('karito')"))
    liked = len(db.query("SELECT _key FROM docs WHERE title LIKE '%rimu%'"))
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed, (searched, liked)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    root = tempfile.mkdtemp(prefix="quendal-idxopen-")
    try:
        path = os.path.join(root, "db")
        build(path, n)
        loads, rebuilds, answers = [], [], set()
        for _ in range(RUNS):
            t, a = timed_open(path, drop_files=True)
            rebuilds.append(t)
            answers.add(a)
            t, a = timed_open(path, drop_files=False)
            loads.append(t)
            answers.add(a)
        assert len(answers) == 1, answers
        load, rebuild = statistics.median(loads), statistics.median(rebuilds)
        print(f"reopen of {n} documents with a search and a GIN index, to a first SEARCH and LIKE "
              f"(median of {RUNS}):")
        print(f"  files loaded   {load * 1000:9.1f} ms")
        print(f"  indexes rebuilt {rebuild * 1000:8.1f} ms")
        print(f"  rebuild / load  {rebuild / load:8.2f}x faster with the files")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
