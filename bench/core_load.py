"""Loading, linking and reading through the database core, next to Python's
built-in sqlite3 doing the same work in the same process: documents per
second for a bulk load, edges per second, point reads per second, resident
memory per node, and the rate of replacing existing nodes.

Usage: core_load.py [N]   (N documents, default 1,000,000; edges are 2 N)
"""
import json
import os
import random
import sqlite3
import sys
import time

import quendal
from proc_memory import rss_bytes

BATCH = 10_000
READS = 100_000
REPUTS = 100_000
TYPES = ("follows", "likes", "visited")


def doc(i):
    return json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90,
                       "tags": ["a", "b"]}, separators=(",", ":"))


def batches(n, make):
    for start in range(0, n, BATCH):
        yield [make(i) for i in range(start, min(n, start + BATCH))]


def timed(batch_source, call):
    """Runs call on each batch; only the calls are timed."""
    spent = 0.0
    done = 0
    for batch in batch_source:
        t = time.perf_counter()
        call(batch)
        spent += time.perf_counter() - t
        done += len(batch)
    return done / spent if spent else float("inf")


def row(what, ours, theirs, unit):
    ratio = ours / theirs if theirs else float("inf")
    print(f"{what:<28} quendal {ours:>14,.0f} {unit:<10} sqlite3 {theirs:>14,.0f} {unit:<10} ratio {ratio:5.2f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    db = quendal.DB()
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, json TEXT)")
    sql.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT)")
    sql.execute("CREATE INDEX edges_src_type ON edges (src, type)")
    key = lambda i: f"users/u{i}"

    # 1. Bulk load, with the resident memory our load added.
    before = rss_bytes()
    load_rate = timed(batches(n, lambda i: (key(i), doc(i))), db.put_many)
    grown = rss_bytes() - before

    def sql_load(batch):
        sql.executemany("INSERT INTO nodes VALUES (?, ?)", batch)
    theirs = timed(batches(n, lambda i: (key(i), doc(i))), sql_load)
    sql.commit()
    row("load documents", load_rate, theirs, "docs/s")

    # 2. Edges between random nodes, the same ones for both stores.
    def edges(seed):
        edge_rng = random.Random(seed)
        return batches(2 * n, lambda i: (key(edge_rng.randrange(n)), key(edge_rng.randrange(n)), TYPES[i % 3]))

    ours = timed(edges(2), db.link_many)

    def sql_edges(batch):
        sql.executemany("INSERT INTO edges VALUES (?, ?, ?)", batch)
    theirs = timed(edges(2), sql_edges)
    sql.commit()
    row("link edges", ours, theirs, "edges/s")

    # 3. Point reads of random keys.
    keys = [key(rng.randrange(n)) for _ in range(READS)]
    t = time.perf_counter()
    for k in keys:
        db.get(k)
    ours = READS / (time.perf_counter() - t)
    cur = sql.cursor()
    t = time.perf_counter()
    for k in keys:
        cur.execute("SELECT json FROM nodes WHERE slug = ?", (k,)).fetchone()
    theirs = READS / (time.perf_counter() - t)
    row("get", ours, theirs, "calls/s")

    # 4. Resident memory per node against the stored payload length.
    sample = keys[:10_000]
    mean_len = sum(len(db.get(k).encode()) for k in sample) / len(sample)
    per_node = grown / n
    print(f"{'resident memory per node':<28} {per_node:,.1f} bytes; mean stored payload "
          f"{mean_len:,.1f} bytes; overhead {per_node - mean_len:,.1f} bytes (target <= 100)")

    # 5. Replacing existing members of the large collection.
    picks = rng.sample(range(n), min(REPUTS, n))
    reput = timed(batches(len(picks), lambda j: (key(picks[j]), doc(picks[j] + 1))), db.put_many)
    print(f"{'re-put existing nodes':<28} quendal {reput:>14,.0f} docs/s      "
          f"(first load {load_rate:,.0f} docs/s, ratio {reput / load_rate:.2f}, target >= 0.5)")


if __name__ == "__main__":
    main()
