"""An OR chain of equalities beside the IN list of the same values, over
10,000 in-memory documents of 5 KB with no index: both scan every payload,
so the chain should cost what its comparisons cost, a few times the IN list
at most, not a read of the payload per branch. The chain inside NOT, and on
a JSON path (which parses each payload whole, once), come after.

Each figure is the best of three runs; every line gives its time over the
IN list's, and the rows are checked to be the same.

    PYTHONPATH=build/python taskset -c 2 python bench/or_chain_bench.py
"""
import json
import os
import time

import quendal

DOCS = 10_000
VALUES = list(range(5000, 5100))


def best(db, sql):
    out, rows = float("inf"), None
    for _ in range(3):
        start = time.perf_counter()
        rows = db.query(sql)
        out = min(out, time.perf_counter() - start)
    return out, rows


def main():
    db = quendal.DB()
    pad = "x" * 5000
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "w": i, "a": {"w": i}, "pad": pad}))
                 for i in range(DOCS)])
    chain = " OR ".join(f"w = {v}" for v in VALUES)
    lines = [
        ("IN (100 values)", f"SELECT w FROM t WHERE w IN ({', '.join(map(str, VALUES))})"),
        ("OR of 100 equalities", f"SELECT w FROM t WHERE {chain}"),
        ("NOT (OR of 100 equalities)", f"SELECT w FROM t WHERE NOT ({chain})"),
        ("OR of 100 equalities on a JSON path",
         "SELECT w FROM t WHERE " + " OR ".join(f"a->'w' = {v}" for v in VALUES)),
    ]
    print(f"{DOCS:,} documents of 5 KB; load average {os.getloadavg()[0]:.1f}; best of 3", flush=True)
    db.query(lines[0][1])  # warm-up
    figures = [(label, *best(db, sql)) for label, sql in lines]
    base, base_rows = figures[0][1], figures[0][2]
    for label, t, rows in figures:
        if "NOT" in label:
            assert len(rows) == DOCS - len(base_rows), label
        else:
            assert [h.payload for h in rows] == [h.payload for h in base_rows], label
        print(f"  {label:<40} {t * 1e3:9.1f} ms   {t / base:6.2f}x the IN list", flush=True)


if __name__ == "__main__":
    main()
