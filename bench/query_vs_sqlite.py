"""Plain SELECT against Python's sqlite3, both in memory over the same
1,000,000 JSON documents: a filtered top-10, a GROUP BY with aggregates, a
filtered count, and a tiny key lookup unprepared and prepared. For each
line: quendal time, sqlite3 time, and sqlite3 / quendal (median of 5 runs
after one warm-up; the tiny queries in microseconds per call). Both sides
must give the same answer.

    PYTHONPATH=build/python python bench/query_vs_sqlite.py [documents]
"""
import json
import random
import sqlite3
import statistics
import sys
import time

import quendal

RUNS = 5
TINY_CALLS = 20000


def documents(n):
    rng = random.Random(7)
    for i in range(n):
        yield f"items/i{i}", json.dumps({
            "_collection": "items",
            "name": f"item {i}",
            "grp": f"g{i % 100}",
            "price": round(rng.uniform(0, 100), 2),
            "qty": rng.randrange(10),
        })


def median_seconds(call):
    call()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, ours, theirs, unit="ms", scale=1e3):
    print(f"  {label:<44} {ours * scale:10.2f} {unit} {theirs * scale:10.2f} {unit}   {theirs / ours:6.2f}x")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    docs = list(documents(n))

    db = quendal.DB()
    db.put_many(docs)
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE docs(slug TEXT PRIMARY KEY, json TEXT)")
    conn.executemany("INSERT INTO docs VALUES (?, ?)", docs)
    conn.commit()

    print(f"{n} documents; quendal | sqlite3 | sqlite3/quendal")

    # 1. Filtered top-10 by price.
    ours_sql = "SELECT name, price FROM items WHERE qty > 5 ORDER BY price DESC LIMIT 10"
    theirs_sql = ("SELECT json_extract(json,'$.name'), json_extract(json,'$.price') FROM docs "
                  "WHERE json_extract(json,'$.qty') > 5 ORDER BY json_extract(json,'$.price') DESC LIMIT 10")
    a = [json.loads(h.payload) for h in db.query(ours_sql)]
    b = conn.execute(theirs_sql).fetchall()
    assert [x["price"] for x in a] == [row[1] for row in b], (a, b)
    line("top 10 of qty > 5 by price", median_seconds(lambda: db.query(ours_sql)),
         median_seconds(lambda: conn.execute(theirs_sql).fetchall()))

    # 2. GROUP BY with three aggregates.
    ours_sql = "SELECT grp, COUNT(*) AS n, SUM(price) AS s, AVG(qty) AS a FROM items GROUP BY grp"
    theirs_sql = ("SELECT json_extract(json,'$.grp') g, COUNT(*), SUM(json_extract(json,'$.price')), "
                  "AVG(json_extract(json,'$.qty')) FROM docs GROUP BY g")
    a = {r["grp"]: (r["n"], round(r["s"], 4), round(r["a"], 9)) for r in map(json.loads, (h.payload for h in db.query(ours_sql)))}
    b = {r[0]: (r[1], round(r[2], 4), round(r[3], 9)) for r in conn.execute(theirs_sql)}
    assert a == b
    line("group by grp: count, sum, avg (100 groups)", median_seconds(lambda: db.query(ours_sql)),
         median_seconds(lambda: conn.execute(theirs_sql).fetchall()))

    # 3. Filtered count.
    ours_sql = "SELECT COUNT(*) FROM items WHERE price > 50"
    theirs_sql = "SELECT COUNT(*) FROM docs WHERE json_extract(json,'$.price') > 50"
    assert json.loads(db.query(ours_sql)[0].payload)["count"] == conn.execute(theirs_sql).fetchone()[0]
    line("count of price > 50", median_seconds(lambda: db.query(ours_sql)),
         median_seconds(lambda: conn.execute(theirs_sql).fetchone()))

    # 4. Tiny key lookups, unprepared and prepared.
    rng = random.Random(11)
    keys = [f"i{rng.randrange(n)}" for _ in range(TINY_CALLS)]
    texts = [f"SELECT name FROM items WHERE _key = '{k}'" for k in keys]
    sqlite_texts = [f"SELECT json_extract(json,'$.name') FROM docs WHERE slug = 'items/{k}'" for k in keys]
    assert json.loads(db.query(texts[0])[0].payload)["name"] == conn.execute(sqlite_texts[0]).fetchone()[0]

    def per_call(run):
        return median_seconds(run) / TINY_CALLS

    def ours_text():
        for t in texts:
            db.query(t)

    def theirs_text():
        for t in sqlite_texts:
            conn.execute(t).fetchone()

    line("tiny query, text (per call)", per_call(ours_text), per_call(theirs_text), "us", 1e6)

    stmt = db.prepare("SELECT name FROM items WHERE _key = $1")
    slugs = [f"items/{k}" for k in keys]
    assert json.loads(db.query_prepared(stmt, [keys[0]])[0].payload)["name"] == conn.execute(
        "SELECT json_extract(json,'$.name') FROM docs WHERE slug = ?", (slugs[0],)).fetchone()[0]

    def ours_prepared():
        for k in keys:
            db.query_prepared(stmt, [k])

    def theirs_prepared():
        for s in slugs:
            conn.execute("SELECT json_extract(json,'$.name') FROM docs WHERE slug = ?", (s,)).fetchone()

    line("tiny query, prepared (per call)", per_call(ours_prepared), per_call(theirs_prepared), "us", 1e6)


if __name__ == "__main__":
    main()
