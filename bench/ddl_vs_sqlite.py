"""Index building and DROP TABLE against Python's sqlite3, both in memory
over the same 1,000,000 items: CREATE INDEX on price, then a narrow range
query ordered by price answered from that index (both sides must give the
same keys in the same order). For information it also times DROP TABLE
of every item and our SHOW TABLES and SHOW items. Each line: quendal time,
sqlite3 time, and sqlite3 / quendal (median of 5 runs after a warm-up).

    PYTHONPATH=build/python python bench/ddl_vs_sqlite.py [documents]
"""
import json
import random
import sqlite3
import statistics
import sys
import time

import quendal

RUNS = 5


def items(n):
    rng = random.Random(7)
    for i in range(n):
        yield (f"i{i}", f"item {i}", f"g{i % 100}", round(rng.uniform(0, 100), 2), rng.randrange(10))


def load(rows):
    db = quendal.DB()
    db.put_many([(f"items/{k}", json.dumps({"_collection": "items", "name": name, "grp": grp,
                                             "price": price, "qty": qty}))
                 for k, name, grp, price, qty in rows])
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE items (_key TEXT PRIMARY KEY, name TEXT, grp TEXT, price REAL, qty INTEGER)")
    conn.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?)", rows)
    conn.commit()
    return db, conn


def median_of(runs, setup, call):
    """Median time of `call` over fresh states made by `setup` (untimed)."""
    times = []
    for _ in range(runs + 1):
        state = setup()
        start = time.perf_counter()
        call(state)
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def line(label, ours, theirs):
    ratio = f"{theirs / ours:6.2f}x" if theirs else "      "
    theirs_ms = f"{theirs * 1e3:10.2f} ms" if theirs else " " * 13
    print(f"  {label:<48} {ours * 1e3:10.2f} ms {theirs_ms}   {ratio}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rows = list(items(n))
    db, conn = load(rows)
    print(f"{n} items; quendal | sqlite3 | sqlite3/quendal")
    # For information: SHOW reads every member (before the index gives
    # items a schema, after which SHOW items lists declared columns).
    line("SHOW TABLES", median_of(RUNS, lambda: None, lambda _: db.show("SHOW TABLES")), 0)
    line("SHOW items", median_of(1, lambda: None, lambda _: db.show("SHOW items")), 0)

    # 1. CREATE INDEX on price (each run drops the index first, untimed).
    def ours_index(_):
        db.execute("CREATE INDEX ON items USING btree (price)")

    def theirs_index(_):
        conn.execute("CREATE INDEX items_price ON items(price)")

    ours = median_of(RUNS, lambda: db.execute("DROP INDEX IF EXISTS ON items USING btree (price)"), ours_index)
    theirs = median_of(RUNS, lambda: conn.execute("DROP INDEX IF EXISTS items_price"), theirs_index)
    line("CREATE INDEX ON items (price)", ours, theirs)

    # 2. A narrow range in price order, from the index.
    ours_sql = "SELECT _key FROM items WHERE price > 99.5 ORDER BY price"
    theirs_sql = "SELECT _key FROM items WHERE price > 99.5 ORDER BY price"
    a = [json.loads(h.payload)["_key"] for h in db.query(ours_sql)]
    b = [r[0] for r in conn.execute(theirs_sql)]
    # Equal prices may come in either order; the price order must agree.
    price = {k: p for k, _, _, p, _ in rows}
    assert [price[k] for k in a] == [price[k] for k in b] and sorted(a) == sorted(b), (len(a), len(b))
    ours = median_of(RUNS, lambda: None, lambda _: db.query(ours_sql))
    theirs = median_of(RUNS, lambda: None, lambda _: conn.execute(theirs_sql).fetchall())
    line(f"price > 99.5 ORDER BY price ({len(a)} rows)", ours, theirs)

    # For information: DROP TABLE of every item.
    start = time.perf_counter()
    assert db.execute("DROP TABLE items") == n
    ours = time.perf_counter() - start
    start = time.perf_counter()
    conn.execute("DROP TABLE items")
    theirs = time.perf_counter() - start
    line("DROP TABLE items (one run)", ours, theirs)


if __name__ == "__main__":
    main()
