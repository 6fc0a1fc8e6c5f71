"""The paged and read-only opens against the full open of the same compacted
directory (empty log) and against Python's sqlite3 file database holding
the same data (the data set of open_compact_bench.py). Each open runs in a
fresh child, which prints the time from the open call to the end of its
first get with its resident memory then, and the rates of 100,000 gets on
random existing keys and of 10,000 edges_from calls (for sqlite3:
SELECT json FROM nodes WHERE slug = ? and SELECT dst, type FROM edges
WHERE src = ?, with fetchall). Each figure is the median of several runs.

Then the resident memory of a paged handle against a full open of the same
directory once an index is built on it: each side opens in a fresh child,
runs CREATE INDEX ON users USING btree (n), or CREATE INDEX ON users USING
bm25 (name) (an index of the field over every node), and prints its
resident memory then, less the interpreter's before the open; a query
through the index then checks that it answers. The figure is the median
paged/full ratio.

Usage: paged_bench.py [N] [--index-memory-only]
       (N nodes, default 200,000; edges are 2 N)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from open_compact_bench import load_ours, load_sqlite

RUNS = 3
GETS = 100_000
EDGE_CALLS = 10_000

CHILD = """
import random, sys, time
mode, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
import sqlite3, quendal
def rss():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:")][0]
base = rss()
t = time.perf_counter()
if mode == "sqlite3":
    con = sqlite3.connect(path)
    get = lambda k: con.execute("SELECT json FROM nodes WHERE slug = ?", (k,)).fetchone()
    out = lambda k: con.execute("SELECT dst, type FROM edges WHERE src = ?", (k,)).fetchall()
else:
    db = {"full": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}[mode](path)
    get, out = db.get, db.edges_from
assert get("k1") is not None
took = time.perf_counter() - t
mem = rss() - base
rng = random.Random(7)
keys = [f"k{rng.randrange(n)}" for _ in range(%d)]
t = time.perf_counter()
for k in keys:
    get(k)
get_rate = len(keys) / (time.perf_counter() - t)
keys = keys[:%d]
t = time.perf_counter()
for k in keys:
    out(k)
edge_rate = len(keys) / (time.perf_counter() - t)
print(took, mem, get_rate, edge_rate)
""" % (GETS, EDGE_CALLS)

MODES = ("full", "paged", "read_only", "sqlite3")

# An index built on an open handle, and a query it answers.
INDEXES = {
    "btree": ("CREATE INDEX ON users USING btree (n)", "SELECT _key FROM users WHERE n = 3"),
    "bm25": ("CREATE INDEX ON users USING bm25 (name)", "SELECT _key FROM users WHERE BM25(name, '12345') > 0"),
}

CHILD_INDEX = """
import sys, quendal
mode, path, create, query = sys.argv[1:5]
def rss():
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS:")][0]
base = rss()
db = quendal.DB.open_paged(path) if mode == "paged" else quendal.DB(path)
db.execute(create)
mem = rss() - base
assert len(db.query(query)) >= 1
print(mem)
"""


def child(mode, path, n):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, str(n)], check=True,
                         capture_output=True, text=True)
    took, mem, get_rate, edge_rate = out.stdout.split()
    return float(took), int(mem), float(get_rate), float(edge_rate)


def index_child(mode, path, kind):
    create, query = INDEXES[kind]
    # Each run on its own copy: the index statement is logged.
    copy = path + f".{mode}.{kind}"
    shutil.copytree(path, copy)
    try:
        out = subprocess.run([sys.executable, "-c", CHILD_INDEX, mode, copy, create, query], check=True,
                             capture_output=True, text=True)
    finally:
        shutil.rmtree(copy, ignore_errors=True)
    return int(out.stdout)


def index_memory(ours, n):
    for kind in INDEXES:
        mem = {m: statistics.median(index_child(m, ours, kind) for _ in range(RUNS)) for m in ("full", "paged")}
        print(f"{n} nodes, after CREATE INDEX ... USING {kind}: full resident {mem['full'] / 1e6:.1f} MB, "
              f"paged {mem['paged'] / 1e6:.1f} MB, paged/full {mem['paged'] / mem['full']:.3f} (target <= 0.2)")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(args[0]) if args else 200_000
    root = tempfile.mkdtemp(prefix="quendal_paged_bench_")
    try:
        ours = os.path.join(root, "ours")
        db, _ = load_ours(ours, n)
        db.compact()
        db.close()
        index_memory(ours, n)
        if "--index-memory-only" in sys.argv:
            return
        peer = os.path.join(root, "peer.db")
        load_sqlite(peer, n).close()
        runs = {m: [] for m in MODES}
        for _ in range(RUNS):
            for m in MODES:
                runs[m].append(child(m, peer if m == "sqlite3" else ours, n))
        med = {m: [statistics.median(r[k] for r in runs[m]) for k in range(4)] for m in MODES}
        print(f"{n} nodes, {2 * n} edges, compacted, empty log")
        for m in MODES:
            took, mem, g, e = med[m]
            print(f"{m:>9}: open to first get {took:.4f} s, resident {mem / 1e6:.1f} MB, "
                  f"get {g:,.0f}/s, edges_from {e:,.0f}/s")
        full, paged, ro, sq = (med[m] for m in MODES)
        print(f"paged/full open time {paged[0] / full[0]:.3f} (target <= 0.1), "
              f"resident {paged[1] / max(full[1], 1):.3f} (target <= 0.1)")
        print(f"paged/full get rate {paged[2] / full[2]:.2f} (target >= 0.5), "
              f"edges_from rate {paged[3] / full[3]:.2f} (target >= 0.33)")
        print(f"paged/sqlite3 get rate {paged[2] / sq[2]:.2f} (target >= 1.5), "
              f"edges_from rate {paged[3] / sq[3]:.2f} (target >= 1.0)")
        print(f"read-only/full open time {ro[0] / full[0]:.2f} (target <= 1.2)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
