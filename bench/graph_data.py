"""The graph the graph benchmarks share: N people `people/p{i}` with
{"_collection":"people","name":"p{i}","age":i % 90,"city":"c{i % 100}"},
and 10 KNOWS edges per person to random people (fixed seed), loaded into a
quendal DB and into Python's sqlite3 in memory as people(id, body) and
knows(src, dst) with indexes on (src, dst) and (dst)."""
import json
import random
import sqlite3

import quendal

EDGES_PER_PERSON = 10


def person(i):
    return {"_collection": "people", "name": f"p{i}", "age": i % 90, "city": f"c{i % 100}"}


def edges(n, seed=11):
    rng = random.Random(seed)
    return [(i, rng.randrange(n)) for i in range(n) for _ in range(EDGES_PER_PERSON)]


def load(n):
    """(quendal DB, sqlite3 connection) holding the same graph."""
    bodies = [json.dumps(person(i)) for i in range(n)]
    links = edges(n)
    db = quendal.DB()
    db.put_many([(f"people/p{i}", body) for i, body in enumerate(bodies)])
    db.link_many([(f"people/p{a}", f"people/p{b}", "KNOWS") for a, b in links])
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE people(id INTEGER PRIMARY KEY, body TEXT)")
    conn.execute("CREATE TABLE knows(src INTEGER, dst INTEGER)")
    conn.executemany("INSERT INTO people VALUES (?, ?)", enumerate(bodies))
    conn.executemany("INSERT INTO knows VALUES (?, ?)", links)
    conn.execute("CREATE INDEX knows_src ON knows(src, dst)")
    conn.execute("CREATE INDEX knows_dst ON knows(dst)")
    conn.commit()
    return db, conn
