"""Refusing hostile input must stay cheap: 100,000 texts (the SQL texts of
the test suite and seeded mutations of them: cut, spliced, bracketed,
with stray quotes and bytes) through `db.query` on an in-memory DB, beside
Python's sqlite3 `execute` of the same texts on an in-memory database,
every exception caught, in one run. Prints calls per second of both and
their ratio (ours / sqlite3), the median of several runs.

Usage: hostile_input_bench.py [N] [RUNS]   (default 100,000 texts, 5 runs)
"""
import os
import random
import sqlite3
import statistics
import sys
import time

import quendal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "fuzz"))

import make_corpus  # noqa: E402

TOKENS = ["(", ")", "'", '"', ",", " AND ", " OR ", "((((((((", "))))", "\x00", "é", "1e999", "--", "/*",
          " SELECT ", " FROM ", " WHERE ", "?", "$1", "*"]


def mutate(rng, text):
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(text) + 1)
        r = rng.random()
        if r < 0.3:
            text = text[:at]
        elif r < 0.6:
            text = text[:at] + rng.choice(TOKENS) + text[at:]
        elif r < 0.8:
            text = text[:at] + text[at + rng.randrange(1, 8):]
        else:
            other = rng.choice(BASE)
            text = text[:at] + other[rng.randrange(len(other) + 1):]
    return text


BASE = make_corpus.sql_texts() or ["SELECT * FROM t"]


def texts(n):
    rng = random.Random(1)
    out = list(BASE)
    while len(out) < n:
        out.append(mutate(rng, rng.choice(BASE)))
    return out[:n]


def rate(call, items):
    start = time.perf_counter()
    for t in items:
        try:
            call(t)
        except Exception:
            pass
    return len(items) / (time.perf_counter() - start)


def setup_ours():
    db = quendal.DB()
    for i in range(20):
        db.put(f"people/p{i}", f'{{"name":"p{i}","age":{i},"city":"c{i % 3}"}}')
    return db


def setup_sqlite():
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE people (name TEXT, age INTEGER, city TEXT)")
    con.executemany("INSERT INTO people VALUES (?, ?, ?)", [(f"p{i}", i, f"c{i % 3}") for i in range(20)])
    return con


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    items = texts(n)
    db, con = setup_ours(), setup_sqlite()
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(rate(db.query, items))
        theirs.append(rate(con.execute, items))
    o, s = statistics.median(ours), statistics.median(theirs)
    print(f"hostile input, {n} texts: quendal {o:,.0f} calls/s, sqlite3 {s:,.0f} calls/s, "
          f"ratio {o / s:.2f} (target >= 1.5)")


if __name__ == "__main__":
    main()
