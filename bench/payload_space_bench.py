"""The size of payloads.bin when every document has been replaced three
times and the directory compacted, against its size after the first load
and compaction (target: at most 1.3); and the paged open of the same
compacted directory against the full open (`DB.open_paged(path)` against
`DB(path)`, each in a fresh child, from the call to the end of its first
get; target: at most 0.1). The load uses put_many and link_many (2 edges a
document). Each open time is the median of several runs; the children run
pinned to the cores this process may use, two of them when the Makefile
runs it under `taskset -c 2,3`.

Usage: payload_space_bench.py [N]   (N documents, default 1,000,000)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quendal

BATCH = 10_000
RUNS = 5

CHILD = """
import sys, time
import quendal
mode, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
db = quendal.DB.open_paged(path) if mode == "paged" else quendal.DB(path)
assert db.get("d/1") is not None
print(time.perf_counter() - t)
"""


def doc(i, rnd):
    return json.dumps({"_collection": "d", "n": i, "round": rnd, "name": f"document {i}",
                       "tags": ["a", "b", "c"][: i % 3 + 1], "score": (i * 37) % 1000 / 10})


def load(db, n, rnd):
    for s in range(0, n, BATCH):
        db.put_many([(f"d/{i}", doc(i, rnd)) for i in range(s, min(n, s + BATCH))])


def link(db, n):
    for s in range(0, n, BATCH):
        db.link_many([(f"d/{i}", f"d/{(i * 7 + k) % n}", "next") for i in range(s, min(n, s + BATCH)) for k in (1, 2)])


def open_time(mode, path):
    cores = sorted(os.sched_getaffinity(0))[:2]
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), sys.executable, "-c", CHILD, mode, path],
                         check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def payloads_size(path):
    return os.path.getsize(os.path.join(path, "payloads.bin"))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    root = tempfile.mkdtemp(prefix="quendal_payload_space_")
    path = os.path.join(root, "db")
    try:
        t = time.perf_counter()
        with quendal.DB(path) as db:
            load(db, n, 0)
            link(db, n)
            db.compact()
            first = payloads_size(path)
            for rnd in (1, 2, 3):
                load(db, n, rnd)
            grown = payloads_size(path)
            db.compact()
        after = payloads_size(path)
        built = time.perf_counter() - t
        print(f"payloads.bin, {n:,} documents: {first / 1e6:.1f} MB after the first load, {grown / 1e6:.1f} MB "
              f"after three updates of each, {after / 1e6:.1f} MB compacted (load, updates and compactions "
              f"{built:.0f} s)")
        print(f"  ratio after updates and compaction / after the first load: {after / first:.2f} (target <= 1.3)")
        full, paged = [], []
        for _ in range(RUNS):
            full.append(open_time("full", path))
            paged.append(open_time("paged", path))
        f, p = statistics.median(full), statistics.median(paged)
        print(f"open of the compacted directory, median of {RUNS}: full DB(path) {f * 1000:.0f} ms, "
              f"DB.open_paged(path) {p * 1000:.1f} ms")
        print(f"  ratio paged / full: {p / f:.3f} (target <= 0.1)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
