"""Statements through DB.execute next to Python's sqlite3 (:memory:) doing
the same work in the same process: a multi-row INSERT, an UPDATE with a
WHERE over many rows, and a DELETE with a WHERE. Each line prints both
times (median of 5 runs after a warm-up), the ratio sqlite3 / ours, and
checks that both sides affected the same number of rows.

Usage: statements_vs_sqlite.py [INSERT_ROWS [TABLE_ROWS]]
       (defaults 100,000 and 200,000; the reference sizes are 100,000 and
       1,000,000)
"""
import random
import sqlite3
import statistics
import sys
import time

import quendal

RUNS = 5
GROUPS = ("a", "b", "c", "d", "e")


def rows(n, seed=7):
    rng = random.Random(seed)
    return [(f"k{i}", f"item {i}", GROUPS[i % 5], round(rng.uniform(1, 100), 2), rng.randrange(10), 0)
            for i in range(n)]


def values_text(data):
    return ", ".join(f"('{k}', '{name}', '{g}', {price}, {qty}, {flag})" for k, name, g, price, qty, flag in data)


INSERT_HEAD = "INSERT INTO items (_key, name, grp, price, qty, flag) VALUES "
SQLITE_TABLE = ("CREATE TABLE items (_key TEXT PRIMARY KEY, name TEXT, grp TEXT, price REAL, "
                "qty INTEGER, flag INTEGER)")


def sqlite_db():
    con = sqlite3.connect(":memory:")
    con.execute(SQLITE_TABLE)
    return con


def timed(setup, run):
    """Median seconds of `run(state)` over RUNS runs after a warm-up; each
    run gets a fresh state from `setup` (not timed). Returns (median, count)."""
    times, count = [], None
    for i in range(RUNS + 1):
        state = setup()
        t = time.perf_counter()
        count = run(state)
        elapsed = time.perf_counter() - t
        if i:
            times.append(elapsed)
    return statistics.median(times), count


def line(name, ours, theirs, peer):
    (t_ours, n_ours), (t_theirs, n_theirs) = ours, theirs
    assert n_ours == n_theirs, (name, n_ours, n_theirs)
    print(f"{name:<44} ours {t_ours:8.3f} s   {peer} {t_theirs:8.3f} s   ratio {t_theirs / t_ours:6.2f}"
          f"   ({n_ours} rows)")


def loaded_ours(data):
    db = quendal.DB()
    db.execute(INSERT_HEAD + values_text(data))
    return db


def loaded_sqlite(data):
    con = sqlite_db()
    con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", data)
    con.commit()
    return con


def main():
    n_insert = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    n_table = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    data = rows(n_insert)
    text = INSERT_HEAD + values_text(data)

    ours = timed(quendal.DB, lambda db: db.execute(text))
    line(f"INSERT {n_insert} rows, one statement", ours,
         timed(sqlite_db, lambda con: con.execute(text).rowcount), "sqlite3 statement")

    def executemany(con):
        with con:
            return con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)", data).rowcount
    line(f"INSERT {n_insert} rows vs executemany", ours, timed(sqlite_db, executemany), "sqlite3 executemany")

    def one_by_one(db):
        db.execute("BEGIN")
        for row in data:
            db.execute("INSERT INTO items (_key, name, grp, price, qty, flag) VALUES ($1, $2, $3, $4, $5, $6)",
                       list(row))
        return db.execute("COMMIT")
    line(f"(info) INSERT {n_insert} one-row executes", timed(quendal.DB, one_by_one),
         timed(sqlite_db, executemany), "sqlite3 executemany")

    table = rows(n_table, seed=11)
    line(f"UPDATE flag WHERE qty > 5 over {n_table}",
         timed(lambda: loaded_ours(table), lambda db: db.execute("UPDATE items SET flag = 1 WHERE qty > 5")),
         timed(lambda: loaded_sqlite(table),
               lambda con: con.execute("UPDATE items SET flag = 1 WHERE qty > 5").rowcount), "sqlite3")
    line(f"DELETE WHERE qty = 3 over {n_table}",
         timed(lambda: loaded_ours(table), lambda db: db.execute("DELETE FROM items WHERE qty = 3")),
         timed(lambda: loaded_sqlite(table),
               lambda con: con.execute("DELETE FROM items WHERE qty = 3").rowcount), "sqlite3")


if __name__ == "__main__":
    main()
