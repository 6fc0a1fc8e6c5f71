"""The step pipeline next to Python's sqlite3 in memory, over the same
generated documents and edges: full scans, ranges with and without an
index, ORDER BY ... LIMIT 10, a full ORDER BY, and a two-hop expansion. Prints, per row,
quendal ms | sqlite3 ms | sqlite3/quendal; the target is a ratio of at
least 1.0 on every row. Both sides must return the same number of ids.

QUENDAL_BENCH_N sets the document count (1,000,000 by default)."""
import json
import os
import sqlite3
import statistics
import subprocess
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
N = int(os.environ.get("QUENDAL_BENCH_N", "1000000"))
SCAN_RUNS = 5
INDEX_RUNS = 1000


def timed(conn, sql, runs):
    times, count = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        rows = conn.execute(sql).fetchall()
        times.append((time.perf_counter() - start) * 1000)
        count = len(rows)
    return count, statistics.median(times)


def sqlite_side():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT)")
    conn.executemany(
        "INSERT INTO docs VALUES (?, ?)",
        ((f"docs/d{i}", json.dumps({"_collection": "docs", "i": i, "g": i % 1000, "v": (i * 7919) % 1000003},
                                   separators=(",", ":")))
         for i in range(N)))
    conn.execute("CREATE TABLE edges(src TEXT, dst TEXT, type TEXT)")
    conn.executemany("INSERT INTO edges VALUES (?, ?, 'knows')",
                     ((f"docs/d{i}", f"docs/d{j}") for i in range(N // 10) for j in range(10 * i + 1, 10 * i + 11)))
    conn.execute("CREATE INDEX edges_src ON edges(src, type)")
    conn.commit()
    eq = "SELECT id FROM docs WHERE json_extract(body,'$.g') = 500"
    rng = ("SELECT id FROM docs WHERE json_extract(body,'$.v') >= 500000 "
           "AND json_extract(body,'$.v') < 501000")
    top = "SELECT id FROM docs ORDER BY json_extract(body,'$.v') LIMIT 10"
    full = "SELECT id FROM docs ORDER BY json_extract(body,'$.v')"
    hops = ("WITH RECURSIVE r(id, d) AS (SELECT 'docs/d0', 0 UNION ALL "
            "SELECT e.dst, r.d + 1 FROM r JOIN edges e ON e.src = r.id AND e.type = 'knows' WHERE r.d < 2) "
            "SELECT DISTINCT id FROM r WHERE d >= 1")
    out = {
        "scan_eq": timed(conn, eq, SCAN_RUNS),
        "scan_range": timed(conn, rng, SCAN_RUNS),
        "scan_top10": timed(conn, top, SCAN_RUNS),
        "scan_sort": timed(conn, full, SCAN_RUNS),
    }
    conn.execute("CREATE INDEX docs_v ON docs(json_extract(body,'$.v'))")
    out["index_range"] = timed(conn, rng, INDEX_RUNS)
    out["index_top10"] = timed(conn, top, INDEX_RUNS)
    out["index_sort"] = timed(conn, full, SCAN_RUNS)
    out["hops"] = timed(conn, hops, INDEX_RUNS)
    return out


def quendal_side():
    text = subprocess.run([os.path.join(BUILD, "quendal_interpreter_bench"), str(N)],
                          check=True, capture_output=True, text=True).stdout
    out = {}
    for line in text.splitlines():
        name, count, ms = line.split()
        out[name] = (int(count), float(ms))
    return out


LABELS = {
    "scan_eq": "full-scan equality g = 500",
    "scan_range": "range on v, no index",
    "scan_top10": "ORDER BY v LIMIT 10, no index",
    "scan_sort": "ORDER BY v, no index",
    "index_range": "range on v, indexed",
    "index_top10": "ORDER BY v LIMIT 10, indexed",
    "index_sort": "ORDER BY v, indexed",
    "hops": "two hops from d0",
}


def main():
    ours = quendal_side()
    theirs = sqlite_side()
    print(f"{N} documents; quendal ms | sqlite3 ms | sqlite3/quendal")
    failed = False
    for key, label in LABELS.items():
        (qc, qms), (sc, sms) = ours[key], theirs[key]
        if qc != sc:
            print(f"  {label}: quendal returned {qc} ids, sqlite3 {sc}")
            failed = True
        print(f"  {label:34} {qms:10.3f} | {sms:10.3f} | {sms / qms:6.2f}")
    if failed:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
