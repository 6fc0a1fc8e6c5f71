"""Graph query runner against its peers over the graph of graph_data.py
(100,000 people, 1,000,000 KNOWS edges by default):

- shortest paths between 300 random pairs, the length alone and the node
  list, against networkx's shortest_path_length and shortest_path on a
  DiGraph with the same edges (lengths must agree, every node list must be
  a path of the graph); the time is the sum over the pairs;
- a two-hop MATCH with ORDER BY c.age DESC LIMIT 10 from 200 starts
  against Python's sqlite3 join (the ages must agree); the time is the sum
  over the starts.

Each line prints quendal ms | peer ms | peer/quendal, medians of RUNS runs.
Times are the process's CPU time, so that other work on a shared machine
does not count against either side.

    PYTHONPATH=build/python python bench/graph_runner_bench.py [people]
"""
import json
import random
import statistics
import sys
import time

import networkx

from graph_data import edges, load

PAIRS = 300
STARTS = 200
RUNS = 3

LENGTH = ("SELECT length(p) AS len FROM MATCH shortest(a:people)-[p]->(b:people) "
          "WHERE a._key = $1 AND b._key = $2")
NODES = ("SELECT nodes(p) AS ns FROM MATCH shortest(a:people)-[p]->(b:people) "
         "WHERE a._key = $1 AND b._key = $2")
TOP = ("SELECT c.name AS n, c.age AS age FROM MATCH (a:people)-[:KNOWS]->(b)-[:KNOWS]->(c) "
       "WHERE a._key = $1 ORDER BY c.age DESC LIMIT 10")
TOP_SQLITE = ("SELECT json_extract(c.body, '$.name'), json_extract(c.body, '$.age') FROM knows k1 "
              "JOIN knows k2 ON k2.src = k1.dst JOIN people c ON c.id = k2.dst WHERE k1.src = ? "
              "ORDER BY json_extract(c.body, '$.age') DESC LIMIT 10")


def line(label, ours, theirs):
    print(f"  {label:<40} {ours * 1e3:10.1f} ms {theirs * 1e3:10.1f} ms   {theirs / ours:6.2f}x", flush=True)


def timed_sum(calls):
    """Total seconds over the calls, and their answers."""
    answers, total = [], 0.0
    for call in calls:
        start = time.process_time()
        answers.append(call())
        total += time.process_time() - start
    return total, answers


def nx_length(g, a, b):
    try:
        return networkx.shortest_path_length(g, a, b)
    except networkx.NetworkXNoPath:
        return None


def nx_path(g, a, b):
    try:
        return networkx.shortest_path(g, a, b)
    except networkx.NetworkXNoPath:
        return None


def ours_rows(db, prepared, params):
    return [json.loads(h.payload) for h in db.query_prepared(prepared, params)]


def compare(label, ours_call, theirs_call, check):
    ours_times, theirs_times = [], []
    for _ in range(RUNS):
        t_ours, ours = timed_sum(ours_call())
        t_theirs, theirs = timed_sum(theirs_call())
        check(ours, theirs)
        ours_times.append(t_ours)
        theirs_times.append(t_theirs)
    line(label, statistics.median(ours_times), statistics.median(theirs_times))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    db, conn = load(n)
    g = networkx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_edges_from(edges(n))
    rng = random.Random(17)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(PAIRS)]
    starts = random.Random(5).sample(range(n), min(STARTS, n))
    print(f"{n} people, {len(g.edges)} distinct KNOWS edges; quendal | peer | peer/quendal")

    length_q, nodes_q, top_q = db.prepare(LENGTH), db.prepare(NODES), db.prepare(TOP)

    def check_lengths(ours, theirs):
        got = [r[0]["len"] if r else None for r in ours]
        assert got == theirs, [(p, a, b) for p, a, b in zip(pairs, got, theirs) if a != b][:3]

    compare("shortest path length, 300 pairs (networkx)",
            lambda: [lambda a=a, b=b: ours_rows(db, length_q, [f"p{a}", f"p{b}"]) for a, b in pairs],
            lambda: [lambda a=a, b=b: nx_length(g, a, b) for a, b in pairs],
            check_lengths)

    def check_paths(ours, theirs):
        for (a, b), r, path in zip(pairs, ours, theirs):
            if path is None:
                assert r == [], (a, b, r)
                continue
            ids = [int(s[len("people/p"):]) for s in r[0]["ns"]]
            assert len(ids) == len(path) and ids[0] == a and ids[-1] == b, (a, b, ids, path)
            assert all(g.has_edge(x, y) for x, y in zip(ids, ids[1:])), (a, b, ids)

    compare("shortest path nodes, 300 pairs (networkx)",
            lambda: [lambda a=a, b=b: ours_rows(db, nodes_q, [f"p{a}", f"p{b}"]) for a, b in pairs],
            lambda: [lambda a=a, b=b: nx_path(g, a, b) for a, b in pairs],
            check_paths)

    def check_ages(ours, theirs):
        for r, t in zip(ours, theirs):
            assert [x["age"] for x in r] == [age for _, age in t], (r, t)

    compare("2-hop ORDER BY age DESC LIMIT 10 (sqlite3)",
            lambda: [lambda i=i: ours_rows(db, top_q, [f"p{i}"]) for i in starts],
            lambda: [lambda i=i: conn.execute(TOP_SQLITE, (i,)).fetchall() for i in starts],
            check_ages)


if __name__ == "__main__":
    main()
