"""Speed of the SQL front end on one typical query of about 200 characters:
db.prepare (lexing and the bracket scan), db.explain (lexing, parsing,
lowering and the EXPLAIN rows, the Python call included), and as the peer
Python's sqlite3 compiling the same text on every call."""
import sqlite3
import time

import quendal

SQL = ("SELECT name, age, city FROM users WHERE age BETWEEN 18 AND 65 AND city = 'Berlin' "
       "AND name LIKE 'A%' AND (score > 10 OR vip = TRUE) ORDER BY age DESC, name "
       "LIMIT 20 OFFSET 40")
SECONDS = 1.0


def rate(call):
    """Calls per second of `call`, measured over about SECONDS."""
    n = 0
    batch = 200
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            call()
        n += batch
        elapsed = time.perf_counter() - start
        if elapsed >= SECONDS:
            return n / elapsed


def main():
    db = quendal.DB()
    db.explain(SQL)
    prepare = rate(lambda: db.prepare(SQL))
    explain = rate(lambda: db.explain(SQL))
    # Without a statement cache every execute compiles the text again.
    conn = sqlite3.connect(":memory:", cached_statements=0)
    conn.execute("CREATE TABLE users (name TEXT, age INTEGER, city TEXT, score REAL, vip INTEGER)")
    sqlite = rate(lambda: conn.execute(SQL))
    print(f"sql front end, one query of {len(SQL)} characters")
    print(f"  db.prepare      : {prepare:10.0f} calls/s")
    print(f"  db.explain      : {explain:10.0f} calls/s  ({1e6 / explain:.2f} us/call)")
    print(f"  sqlite3 prepare : {sqlite:10.0f} calls/s")
    print(f"  explain/sqlite3 : {explain / sqlite:10.2f}x")


if __name__ == "__main__":
    main()
