"""The cost of a graph in memory, in two figures from one run:

- the full open of a compacted directory (DB(path) up to its first get)
  against put_many + link_many of the same documents and edges into an
  in-memory database (target: at most 0.5);
- the resident memory an edge costs after link_many against sqlite3's for
  an edges(src, dst, type) table filled the way a bulk load fills it: rows
  inserted, then the index on (src, type, dst) created (target: at most
  1.0). sqlite3 holds the same key texts that name the nodes; a second line
  gives sqlite3 over integer ids for reference.

Every side runs in a fresh child process (so that none inherits another's
freed memory or warm caches), the children pinned to the same cores
(QUENDAL_BENCH_CPUS, default "2,3"); each figure is the median of RUNS
runs. The answers are checked: the opened database holds every node and
edge, and both stores give the same out-degrees for a sample of keys.

Usage: graph_load_bench.py [N]   (N documents, default 1,000,000; 2 N edges)
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from proc_memory import rss_bytes

RUNS = 3
BATCH = 10_000
TYPES = ("follows", "likes", "visited")
SAMPLE = 1000


def key(i):
    return f"users/u{i}"


def doc(i):
    return json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90,
                       "tags": ["a", "b"]}, separators=(",", ":"))


def node_batches(n):
    return [[(key(i), doc(i)) for i in range(s, min(n, s + BATCH))] for s in range(0, n, BATCH)]


def edge_ends(n):
    """The 2 n edges as (source index, target index, type), fixed seed."""
    rng = random.Random(2)
    return [(rng.randrange(n), rng.randrange(n), TYPES[i % 3]) for i in range(2 * n)]


def edge_batches(n):
    ends = edge_ends(n)
    return [[(key(a), key(b), t) for a, b, t in ends[s:s + BATCH]] for s in range(0, len(ends), BATCH)]


def sample_degrees(n):
    """The out-degree of SAMPLE keys, from the edge list itself."""
    picks = random.Random(5).sample(range(n), min(SAMPLE, n))
    wanted = set(picks)
    degree = dict.fromkeys(picks, 0)
    for a, _, _ in edge_ends(n):
        if a in wanted:
            degree[a] += 1
    return degree


def child_load(n):
    """put_many + link_many into an in-memory database: seconds, and the
    resident growth per edge of the links."""
    import quendal
    nodes, edges = node_batches(n), edge_batches(n)
    db = quendal.DB()
    t = time.perf_counter()
    for b in nodes:
        db.put_many(b)
    put = time.perf_counter() - t
    before = rss_bytes()
    t = time.perf_counter()
    for b in edges:
        db.link_many(b)
    link = time.perf_counter() - t
    grown = rss_bytes() - before
    degree = {k: len(db.edges_from(key(k))) for k in sample_degrees(n)}
    return {"put": put, "link": link, "edge_bytes": grown / (2 * n), "edges": db.edge_count(),
            "degree": sorted(degree.items())}


def child_open(path, n):
    """DB(path) up to its first get, in seconds; then the checks."""
    import quendal
    t = time.perf_counter()
    db = quendal.DB(path)
    first = db.get(key(0))
    took = time.perf_counter() - t
    assert json.loads(first)["name"] == "user 0"
    degree = {k: len(db.edges_from(key(k))) for k in sample_degrees(n)}
    return {"open": took, "nodes": db.node_count(), "edges": db.edge_count(), "degree": sorted(degree.items())}


def child_sqlite(n, text_keys):
    """sqlite3's resident growth per edge: the rows, then the index."""
    ends = edge_ends(n)
    name = key if text_keys else (lambda i: i)
    rows = [[(name(a), name(b), t) for a, b, t in ends[s:s + BATCH]] for s in range(0, len(ends), BATCH)]
    del ends
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE edges (src, dst, type)")
    before = rss_bytes()
    for b in rows:
        conn.executemany("INSERT INTO edges VALUES (?, ?, ?)", b)
    conn.execute("CREATE INDEX edges_src_type_dst ON edges (src, type, dst)")
    conn.commit()
    grown = rss_bytes() - before
    degree = {k: conn.execute("SELECT COUNT(*) FROM edges WHERE src = ?", (name(k),)).fetchone()[0]
              for k in sample_degrees(n)}
    return {"edge_bytes": grown / (2 * n), "degree": sorted(degree.items())}


def child(*args):
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, args)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def build_directory(path, n):
    import quendal
    db = quendal.DB(path)
    for b in node_batches(n):
        db.put_many(b)
    for b in edge_batches(n):
        db.link_many(b)
    db.compact()
    db.close()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cpus = {int(c) for c in os.environ.get("QUENDAL_BENCH_CPUS", "2,3").split(",")}
    if hasattr(os, "sched_setaffinity") and cpus <= set(range(os.cpu_count() or 1)):
        os.sched_setaffinity(0, cpus)
    print(f"{n:,} documents, {2 * n:,} edges; children pinned to cores {sorted(os.sched_getaffinity(0))}; "
          f"load average {os.getloadavg()[0]:.1f}; median of {RUNS}", flush=True)
    want = sample_degrees(n)
    root = tempfile.mkdtemp(prefix="quendal_graph_load_")
    try:
        path = os.path.join(root, "db")
        build_directory(path, n)
        loads, opens, peers, int_peers = [], [], [], []
        for _ in range(RUNS):
            loads.append(child("load", n))
            opens.append(child("open", path, n))
            peers.append(child("sqlite", n, 1))
            int_peers.append(child("sqlite", n, 0))
        expected = sorted(want.items())
        for r in loads + opens + peers + int_peers:
            assert [tuple(p) for p in r["degree"]] == expected, "out-degrees differ"
        for r in loads + opens:
            assert r["edges"] == 2 * n, r["edges"]
        for r in opens:
            assert r["nodes"] == n, r["nodes"]

        put = statistics.median(r["put"] for r in loads)
        link = statistics.median(r["link"] for r in loads)
        load = statistics.median(r["put"] + r["link"] for r in loads)
        open_t = statistics.median(r["open"] for r in opens)
        print(f"  put_many {put:.2f} s + link_many {link:.2f} s = {load:.2f} s; full open {open_t:.2f} s")
        print(f"  full open / (put_many + link_many)            {open_t / load:6.2f}   (target <= 0.5)")
        ours = statistics.median(r["edge_bytes"] for r in loads)
        theirs = statistics.median(r["edge_bytes"] for r in peers)
        theirs_int = statistics.median(r["edge_bytes"] for r in int_peers)
        print(f"  resident bytes per edge: quendal vs sqlite3    {ours / theirs:6.2f}   "
              f"({ours:.1f} vs {theirs:.1f}; target <= 1.0)")
        print(f"  the same, sqlite3 over integer ids             {ours / theirs_int:6.2f}   "
              f"({ours:.1f} vs {theirs_int:.1f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        what = sys.argv[2]
        if what == "load":
            print(json.dumps(child_load(int(sys.argv[3]))))
        elif what == "open":
            print(json.dumps(child_open(sys.argv[3], int(sys.argv[4]))))
        else:
            print(json.dumps(child_sqlite(int(sys.argv[3]), sys.argv[4] == "1")))
    else:
        main()
