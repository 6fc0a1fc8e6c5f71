"""Speed of the SQL front end on one typical query of about 200 characters:
db.prepare (lexing and the bracket scan), db.explain (lexing, parsing,
lowering and the EXPLAIN rows, the Python call included), and as the peer
Python's sqlite3 compiling the same text on every call.

Then two graph queries, a MATCH query with a hop range, a property map,
BETWEEN, a WITH stage, GROUP BY and LIMIT, and a shortest-path query, each
against sqlite3 compiling an equivalent join (or recursive) text over empty
tables people(id, body) and knows(src, dst) with their indexes."""
import sqlite3
import time

import quendal

SQL = ("SELECT name, age, city FROM users WHERE age BETWEEN 18 AND 65 AND city = 'Berlin' "
       "AND name LIKE 'A%' AND (score > 10 OR vip = TRUE) ORDER BY age DESC, name "
       "LIMIT 20 OFFSET 40")
SECONDS = 1.0

GRAPH_SQL = ("SELECT c.city, COUNT(*) AS n FROM MATCH (a:people {city: 'c1'})-[:KNOWS*1..2]->(b)"
             "-[:KNOWS]->(c) WHERE a.age BETWEEN 20 AND 40 AND b.age > 30 "
             "WITH c, COUNT(*) AS k MATCH (c)-[:KNOWS]->(d) WHERE d.age < 50 GROUP BY c.city LIMIT 10")
GRAPH_PEER = ("SELECT json_extract(c.body, '$.city') AS city, COUNT(*) AS n FROM people a "
              "JOIN knows k1 ON k1.src = a.id JOIN people b ON b.id = k1.dst "
              "JOIN knows k2 ON k2.src = b.id JOIN people c ON c.id = k2.dst "
              "JOIN knows k3 ON k3.src = c.id JOIN people d ON d.id = k3.dst "
              "WHERE json_extract(a.body, '$.city') = 'c1' "
              "AND json_extract(a.body, '$.age') BETWEEN 20 AND 40 "
              "AND json_extract(b.body, '$.age') > 30 AND json_extract(d.body, '$.age') < 50 "
              "GROUP BY json_extract(c.body, '$.city') LIMIT 10")
SHORTEST_SQL = ("SELECT length(p) AS len FROM MATCH shortest(a:people)-[p:KNOWS*..6]->(b:people) "
                "WHERE a._key = 'p1' AND b._key = 'p2'")
SHORTEST_PEER = ("WITH RECURSIVE r(id, d) AS (SELECT 1, 0 UNION SELECT k.dst, r.d + 1 FROM r "
                 "JOIN knows k ON k.src = r.id WHERE r.d < 6) SELECT MIN(d) AS len FROM r WHERE id = 2")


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
    graph_peer = sqlite3.connect(":memory:", cached_statements=0)
    graph_peer.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, body TEXT)")
    graph_peer.execute("CREATE TABLE knows (src INTEGER, dst INTEGER)")
    graph_peer.execute("CREATE INDEX knows_src ON knows (src, dst)")
    graph_peer.execute("CREATE INDEX knows_dst ON knows (dst)")
    for name, text, peer in (("graph", GRAPH_SQL, GRAPH_PEER), ("shortest", SHORTEST_SQL, SHORTEST_PEER)):
        db.explain(text)
        ours = rate(lambda: db.explain(text))
        theirs = rate(lambda: graph_peer.execute(peer))
        print(f"{name} query of {len(text)} characters")
        print(f"  db.explain      : {ours:10.0f} calls/s  ({1e6 / ours:.2f} us/call)")
        print(f"  sqlite3 prepare : {theirs:10.0f} calls/s  ({1e6 / theirs:.2f} us/call)")
        print(f"  explain/sqlite3 : {ours / theirs:10.2f}x")


if __name__ == "__main__":
    main()
