"""Durable writes and replay of a directory database against Python's
sqlite3 (a file database in WAL mode, table docs (slug TEXT PRIMARY KEY,
json TEXT)) on the same file system, in the same run:
1. durable single writes per second (each committed on its own,
   synchronous=FULL; NORMAL for information), with the flushes to disk per
   write of each side when strace is there;
2. bulk writes per second: put_many against executemany, in batches, each
   batch committed;
3. replay: the reopen of the directory the bulk run left, against the time
   the bulk load took.
Sizes: QUENDAL_WAL_SINGLE (default 2000) and QUENDAL_WAL_BULK (default
200000) documents; the issue's full figures are 5000 and 1000000. Each
figure is the median of ROUNDS runs."""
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

import quendal

SINGLE = int(os.environ.get("QUENDAL_WAL_SINGLE", "2000"))
BULK = int(os.environ.get("QUENDAL_WAL_BULK", "200000"))
BATCH = 10000
ROUNDS = 3


def documents(n, seed=7):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        doc = {"_collection": "docs", "name": f"user {rng.randrange(10**6)}", "age": rng.randrange(90),
               "city": rng.choice(["Oslo", "Rome", "Lima", "Pune"]), "note": "x" * rng.randrange(20, 40)}
        out.append((f"docs/{i}", json.dumps(doc)))
    return out


def sqlite_open(path, synchronous):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute(f"PRAGMA synchronous={synchronous}")
    con.execute("CREATE TABLE IF NOT EXISTS docs (slug TEXT PRIMARY KEY, json TEXT)")
    return con


def ours_single(root, docs):
    d = os.path.join(root, "single")
    shutil.rmtree(d, ignore_errors=True)
    db = quendal.DB(d)
    start = time.perf_counter()
    for slug, text in docs:
        db.put(slug, text)
    elapsed = time.perf_counter() - start
    db.close()
    return len(docs) / elapsed


def sqlite_single(root, docs, synchronous):
    path = os.path.join(root, f"single-{synchronous}.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    con = sqlite_open(path, synchronous)
    start = time.perf_counter()
    for slug, text in docs:
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", (slug, text))
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()
    return len(docs) / elapsed


def ours_bulk(d, docs):
    shutil.rmtree(d, ignore_errors=True)
    db = quendal.DB(d)
    start = time.perf_counter()
    for i in range(0, len(docs), BATCH):
        db.put_many(docs[i:i + BATCH])
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def sqlite_bulk(root, docs):
    path = os.path.join(root, "bulk.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    con = sqlite_open(path, "FULL")
    start = time.perf_counter()
    for i in range(0, len(docs), BATCH):
        con.execute("BEGIN")
        con.executemany("INSERT OR REPLACE INTO docs VALUES (?, ?)", docs[i:i + BATCH])
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def replay(d):
    start = time.perf_counter()
    db = quendal.DB(d)
    elapsed = time.perf_counter() - start
    assert db.node_count() == BULK
    db.close()
    return elapsed


FLUSH_CHILD = r"""
import os, shutil, sqlite3, sys
import quendal
root, side, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if side == "ours":
    db = quendal.DB(os.path.join(root, "flush"))
    for i in range(n):
        db.put(f"k/{i}", '{"n":1}')
    db.close()
else:
    con = sqlite3.connect(os.path.join(root, "flush.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE IF NOT EXISTS docs (slug TEXT PRIMARY KEY, json TEXT)")
    for i in range(n):
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", (f"k/{i}", '{"n":1}'))
        con.execute("COMMIT")
    con.close()
"""


def flushes_per_write(root, side, n=200):
    """fsync/fdatasync calls per write, measured after a warm-up open."""
    subprocess.run([sys.executable, "-c", FLUSH_CHILD, root, side, "1"], check=True)
    trace = os.path.join(root, f"trace-{side}")
    subprocess.run(["strace", "-f", "-e", "trace=fsync,fdatasync", "-o", trace,
                    sys.executable, "-c", FLUSH_CHILD, root, side, str(n)], check=True,
                   capture_output=True)
    with open(trace) as f:
        calls = sum(1 for line in f if "sync(" in line and "resumed" not in line)
    return calls / n


def main():
    root = tempfile.mkdtemp(prefix="quendal-wal-bench-", dir=os.environ.get("QUENDAL_BENCH_DIR"))
    try:
        single = documents(SINGLE)
        ours = statistics.median(ours_single(root, single) for _ in range(ROUNDS))
        full = statistics.median(sqlite_single(root, single, "FULL") for _ in range(ROUNDS))
        normal = statistics.median(sqlite_single(root, single, "NORMAL") for _ in range(ROUNDS))
        print(f"durable single writes, {SINGLE} puts of ~120 bytes")
        print(f"  quendal put          : {ours:10.0f} /s")
        print(f"  sqlite3 FULL         : {full:10.0f} /s   ratio {ours / full:.2f}x (target >= 1.0)")
        print(f"  sqlite3 NORMAL       : {normal:10.0f} /s   (information)")
        if shutil.which("strace"):
            print(f"  flushes per write    : quendal {flushes_per_write(root, 'ours'):.2f}, "
                  f"sqlite3 FULL {flushes_per_write(root, 'sqlite'):.2f}")

        bulk = documents(BULK)
        d = os.path.join(root, "bulk")
        ours_t = statistics.median(ours_bulk(d, bulk) for _ in range(ROUNDS))
        theirs_t = statistics.median(sqlite_bulk(root, bulk) for _ in range(ROUNDS))
        print(f"bulk writes, {BULK} documents in batches of {BATCH}")
        print(f"  quendal put_many     : {BULK / ours_t:10.0f} /s")
        print(f"  sqlite3 executemany  : {BULK / theirs_t:10.0f} /s   ratio {theirs_t / ours_t:.2f}x (target >= 1.2)")

        replay_t = statistics.median(replay(d) for _ in range(ROUNDS))
        print(f"replay of {BULK} Put entries")
        print(f"  reopen               : {replay_t:10.3f} s")
        print(f"  bulk load            : {ours_t:10.3f} s   ratio {ours_t / replay_t:.2f}x (target >= 1.0)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
