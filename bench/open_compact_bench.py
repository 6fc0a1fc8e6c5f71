"""A checkpoint and a full open of a directory database, next to Python's
sqlite3 file database holding the same data: the time of compact() against
VACUUM INTO a new file, the time of a full DB(path) open in a fresh child up
to its first get (with the child's resident memory) against sqlite3's open
and first lookup, and the open against our load time. Each figure is the
median of several runs.

Usage: open_compact_bench.py [N]   (N nodes, default 200,000; edges are 2 N,
10% of them with attributes)
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quendal

BATCH = 10_000
RUNS = 3
COLLECTIONS = ("users", "posts", "tags")
TYPES = ("follows", "likes", "tagged")


def doc(i):
    return json.dumps({"_collection": COLLECTIONS[i % 3], "name": f"node {i}", "n": i,
                       "text": "x" * 40}, separators=(",", ":"))


def edge(i, n):
    return (f"k{i % n}", f"k{(i * 7919) % n}", TYPES[i % 3])


def load_ours(path, n):
    start = time.perf_counter()
    db = quendal.DB(path)
    for s in range(0, n, BATCH):
        db.put_many([(f"k{i}", doc(i)) for i in range(s, min(n, s + BATCH))])
    db.begin_bulk()
    for s in range(0, 2 * n, BATCH):
        plain = []
        for i in range(s, min(2 * n, s + BATCH)):
            if i % 10 == 0:
                f, t, ty = edge(i, n)
                db.link_meta(f, t, ty, '{"w":%d}' % i)
            else:
                plain.append(edge(i, n))
        db.link_many(plain)
    db.end_bulk()
    return db, time.perf_counter() - start


def load_sqlite(path, n):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, json TEXT)")
    con.execute("CREATE TABLE edges (src, dst, type, meta)")
    con.execute("CREATE INDEX edges_src_type ON edges (src, type)")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", ((f"k{i}", doc(i)) for i in range(n)))
    con.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                    ((*edge(i, n), '{"w":%d}' % i if i % 10 == 0 else None) for i in range(2 * n)))
    con.commit()
    return con


CHILD_OURS = """
import sys, time, quendal
t = time.perf_counter()
db = quendal.DB(sys.argv[1])
db.get("k1")
took = time.perf_counter() - t
rss = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:")][0]
print(took, rss)
"""

CHILD_SQLITE = """
import sys, time, sqlite3
t = time.perf_counter()
con = sqlite3.connect(sys.argv[1])
con.execute("SELECT json FROM nodes WHERE slug = ?", ("k1",)).fetchone()
took = time.perf_counter() - t
rss = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:")][0]
print(took, rss)
"""


def child(script, path):
    out = subprocess.run([sys.executable, "-c", script, path], check=True, capture_output=True, text=True)
    took, rss = out.stdout.split()
    return float(took), int(rss)


BASELINE = """
import sys, time, sqlite3, quendal
print(0, [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:")][0])
"""


def baseline_rss():
    """The resident memory of a child that has only imported the modules."""
    return child(BASELINE, "")[1]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    root = tempfile.mkdtemp(prefix="quendal_open_bench_")
    try:
        ours = os.path.join(root, "ours")
        db, load_time = load_ours(ours, n)
        compacts = []
        for _ in range(RUNS):
            t = time.perf_counter()
            db.compact()
            compacts.append(time.perf_counter() - t)
        db.close()
        con = load_sqlite(os.path.join(root, "peer.db"), n)
        vacuums = []
        for r in range(RUNS):
            target = os.path.join(root, f"vacuum{r}.db")
            t = time.perf_counter()
            con.execute("VACUUM INTO ?", (target,))
            vacuums.append(time.perf_counter() - t)
            os.remove(target)
        con.close()
        opens = [child(CHILD_OURS, ours) for _ in range(RUNS)]
        peers = [child(CHILD_SQLITE, os.path.join(root, "peer.db")) for _ in range(RUNS)]
        base = baseline_rss()
        compact_t, vacuum_t = statistics.median(compacts), statistics.median(vacuums)
        open_t = statistics.median(t for t, _ in opens)
        open_rss = statistics.median(r for _, r in opens) - base
        peer_t = statistics.median(t for t, _ in peers)
        peer_rss = statistics.median(r for _, r in peers) - base
        print(f"{n} nodes, {2 * n} edges ({n // 5} with attributes)")
        print(f"compact(): {compact_t:.3f} s, sqlite3 VACUUM INTO: {vacuum_t:.3f} s, "
              f"ratio {vacuum_t / compact_t:.2f}x (target >= 1.5x)")
        print(f"full open to first get: {open_t:.3f} s, sqlite3 open and lookup: {peer_t:.4f} s; "
              f"our load: {load_time:.2f} s, open/load {open_t / load_time:.3f} (target <= 0.2)")
        budget = 250 * n + 60 * 2 * n
        print(f"open resident memory: {open_rss / 1e6:.1f} MB ({open_rss / budget:.2f} of the "
              f"250 B/node + 60 B/edge budget), sqlite3 child: {peer_rss / 1e6:.1f} MB")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
