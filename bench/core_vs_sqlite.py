"""The core's loads, scans and result rows next to Python's sqlite3 doing the
same work in the same process, over the same documents of about 120 bytes:
sqlite3 keeps each document as TEXT beside its key, answers queries with
json_extract, and indexes edges on their source.

Every figure is sqlite3's time over ours (higher is faster), the median of
RUNS runs after one warm-up, the two sides taking turns; the first (cold)
put_many is printed apart.
Resident memory per node and per edge is measured in a child process per
store (so that neither inherits the other's freed memory), with
memory_report's total beside the resident growth, and resident memory
before and after trim_memory.

The LIKE lines scan LIKE_DOCS documents with a title of a few words and
no index, against sqlite3's LIKE on json_extract of the same text (and, for
reference, on a plain TEXT column).

Usage: taskset -c 2,3 core_vs_sqlite.py [N]   (N documents, default 100,000;
edges are 2 N)
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quendal
from proc_memory import rss_bytes

RUNS = 5
BATCH = 10_000
LIKE_DOCS = 100_000
SYLLABLES = ("ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "de", "po", "chi", "ran")
GETS = 100_000
TYPES = ("follows", "likes", "visited")
CITIES = ("Oslo", "Lima", "Pune", "Kyiv", "Cork", "Graz", "Nice", "Bern")


def key(i):
    return f"users/u{i}"


def doc(i):
    return json.dumps({"_collection": "users", "name": f"user {i}", "age": i % 90,
                       "city": CITIES[i % len(CITIES)], "grp": f"g{(i * 7) % 100}",
                       "score": (i * 7919) % 100003, "tags": ["a", "b"]},
                      separators=(",", ":"))


def node_batches(n):
    return [[(key(i), doc(i)) for i in range(s, min(n, s + BATCH))] for s in range(0, n, BATCH)]


def edge_batches(n):
    rng = random.Random(2)
    out = []
    for s in range(0, 2 * n, BATCH):
        out.append([(key(rng.randrange(n)), key(rng.randrange(n)), TYPES[i % 3])
                    for i in range(s, min(2 * n, s + BATCH))])
    return out


def sqlite_db():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE users (slug TEXT PRIMARY KEY, json TEXT)")
    conn.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT)")
    conn.execute("CREATE INDEX edges_src ON edges (src)")
    return conn


def load_ours(nodes, edges):
    db = quendal.DB()
    t = time.perf_counter()
    for b in nodes:
        db.put_many(b)
    put = time.perf_counter() - t
    t = time.perf_counter()
    for b in edges:
        db.link_many(b)
    return db, put, time.perf_counter() - t


def load_theirs(nodes, edges):
    conn = sqlite_db()
    t = time.perf_counter()
    for b in nodes:
        conn.executemany("INSERT INTO users VALUES (?, ?)", b)
    conn.commit()
    put = time.perf_counter() - t
    t = time.perf_counter()
    for b in edges:
        conn.executemany("INSERT INTO edges VALUES (?, ?, ?)", b)
    conn.commit()
    return conn, put, time.perf_counter() - t


def put_figure(nodes):
    """One call per document, the way a long-running program writes: every
    document put into a fresh store, then put again over the same keys (so
    that the second half replaces each one)."""
    pairs = [p for b in nodes for p in b]

    def ours():
        db = quendal.DB()
        put = db.put
        for _ in range(2):
            for k, d in pairs:
                put(k, d)

    def theirs():
        conn = sqlite_db()
        cur = conn.cursor()
        for _ in range(2):
            for k, d in pairs:
                cur.execute("INSERT OR REPLACE INTO users VALUES (?, ?)", (k, d))
        conn.commit()
        conn.close()

    line(f"put x{2 * len(pairs):,} (half of them replacing)", *paired_medians(ours, theirs))


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def paired_medians(ours, theirs):
    """The median time of each call over RUNS runs after one warm-up each.
    The two calls take turns, so that a change in the machine's load
    (other processes, their pressure on the shared cache) falls on both
    sides of a ratio rather than on the runs of one."""
    ours()
    theirs()
    a, b = [], []
    for _ in range(RUNS):
        a.append(seconds(ours))
        b.append(seconds(theirs))
    return statistics.median(a), statistics.median(b)


def line(label, ours, theirs):
    print(f"  {label:<44} {ours * 1e3:10.1f} ms {theirs * 1e3:10.1f} ms   {theirs / ours:6.2f}x", flush=True)


def memory_child(side, n):
    """Loads n documents and 2n edges into one store and prints its
    resident growth per node and per edge as JSON."""
    nodes = node_batches(n)
    edges = edge_batches(n)
    base = rss_bytes()
    if side == "quendal":
        db = quendal.DB()
        for b in nodes:
            db.put_many(b)
        after_nodes = rss_bytes()
        for b in edges:
            db.link_many(b)
        after_edges = rss_bytes()
        report = db.memory_report()
        total = sum(v for k, v in report.items() if not k.startswith("_"))
        db.trim_memory()
        trimmed = rss_bytes()
        sample = [db.get(key(i)) for i in range(0, n, max(1, n // 10_000))]
        text = sum(len(s.encode()) for s in sample) / len(sample)
        print(json.dumps({"node": (after_nodes - base) / n, "edge": (after_edges - after_nodes) / (2 * n),
                          "grown": after_edges - base, "report": total, "items": report,
                          "trimmed": trimmed - base, "text": text}))
    else:
        conn = sqlite_db()
        for b in nodes:
            conn.executemany("INSERT INTO users VALUES (?, ?)", b)
        conn.commit()
        after_nodes = rss_bytes()
        for b in edges:
            conn.executemany("INSERT INTO edges VALUES (?, ?, ?)", b)
        conn.commit()
        after_edges = rss_bytes()
        # The caller's text that sqlite3 keeps per row: the document (the
        # slug counts as overhead on both sides, as ours is in its stored text).
        sample = range(0, n, max(1, n // 10_000))
        text = sum(len(doc(i).encode()) for i in sample) / len(sample)
        print(json.dumps({"node": (after_nodes - base) / n, "edge": (after_edges - after_nodes) / (2 * n),
                          "text": text}))


def memory_figures(n):
    def run(side):
        out = subprocess.run([sys.executable, __file__, "--memory", side, str(n)], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)
    ours, theirs = run("quendal"), run("sqlite3")
    print(f"  {'bytes per node (resident)':<44} quendal {ours['node']:8.1f}  sqlite3 {theirs['node']:8.1f}  "
          f"(stored text {ours['text']:.1f}; overhead {ours['node'] - ours['text']:.1f}, "
          f"sqlite3's beyond the caller's text {theirs['node'] - theirs['text']:.1f})")
    print(f"  {'bytes per edge (resident)':<44} quendal {ours['edge']:8.1f}  sqlite3 {theirs['edge']:8.1f}  "
          f"(target <= 80)")
    grown, report = ours["grown"], ours["report"]
    print(f"  {'memory_report total / resident growth':<44} {report / 2**20:8.1f} MiB / {grown / 2**20:8.1f} MiB "
          f"= {report / grown:5.2f} (target within 15%)")
    print(f"  {'resident growth after trim_memory':<44} {ours['trimmed'] / 2**20:8.1f} MiB "
          f"(before {grown / 2**20:.1f} MiB)")
    for k, v in ours["items"].items():
        print(f"      {k:<40} {v / 2**20:10.2f} MiB")


OPEN_CHILD = """
import sys, time, quendal
t = time.perf_counter()
db = quendal.DB(sys.argv[1])
db.get("users/u1")
print(time.perf_counter() - t)
"""


def open_figure(nodes, edges, load_time):
    """A full open (DB(path), to its first get, in a fresh child) of the
    compacted database, against loading the same data in memory."""
    root = tempfile.mkdtemp(prefix="quendal_core_open_")
    try:
        path = os.path.join(root, "db")
        db = quendal.DB(path)
        for b in nodes:
            db.put_many(b)
        for b in edges:
            db.link_many(b)
        db.compact()
        db.close()
        opens = [float(subprocess.run([sys.executable, "-c", OPEN_CHILD, path], check=True, capture_output=True,
                                      text=True).stdout) for _ in range(RUNS)]
        open_t = statistics.median(opens)
        print(f"  {'full open of the compacted database':<44} {open_t * 1e3:10.1f} ms; put_many + link_many "
              f"{load_time * 1e3:.1f} ms; open / load {open_t / load_time:5.2f} (target <= 0.5)", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def like_figures():
    """Unindexed LIKE and ILIKE scans over LIKE_DOCS titles."""
    rng = random.Random(3)
    words = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randrange(2, 5))) for _ in range(2000)]
    titles = [" ".join(rng.choice(words) for _ in range(rng.randrange(3, 8))).capitalize()
              for _ in range(LIKE_DOCS)]
    db = quendal.DB()
    for s in range(0, LIKE_DOCS, BATCH):
        db.put_many([(f"notes/n{i}", json.dumps({"_collection": "notes", "title": titles[i]}))
                     for i in range(s, min(LIKE_DOCS, s + BATCH))])
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE notes (slug TEXT PRIMARY KEY, json TEXT, title TEXT)")
    conn.executemany("INSERT INTO notes VALUES (?, ?, ?)",
                     ((f"notes/n{i}", json.dumps({"_collection": "notes", "title": t}), t)
                      for i, t in enumerate(titles)))
    conn.commit()
    word = "rankavi"
    # sqlite3's LIKE folds ASCII case unless told not to; LIKE is matched
    # case-sensitively on both sides, ILIKE against its folding LIKE.
    cases = [
        ("LIKE '%word%' (json_extract)", f"SELECT title FROM notes WHERE title LIKE '%{word}%'",
         f"SELECT json_extract(json,'$.title') FROM notes WHERE json_extract(json,'$.title') LIKE '%{word}%'"),
        ("ILIKE '%WORD%' (json_extract LIKE)", f"SELECT title FROM notes WHERE title ILIKE '%{word.upper()}%'",
         f"SELECT json_extract(json,'$.title') FROM notes WHERE json_extract(json,'$.title') LIKE '%{word}%'"),
        ("LIKE '%word%' (sqlite3 TEXT column)", f"SELECT title FROM notes WHERE title LIKE '%{word}%'",
         f"SELECT title FROM notes WHERE title LIKE '%{word}%'"),
    ]
    for label, ours_sql, theirs_sql in cases:
        conn.execute(f"PRAGMA case_sensitive_like = {'OFF' if 'ILIKE' in ours_sql else 'ON'}")
        ours_titles = sorted(json.loads(h.payload)["title"] for h in db.query(ours_sql))
        theirs_titles = sorted(r[0] for r in conn.execute(theirs_sql).fetchall())
        assert ours_titles == theirs_titles and ours_titles, label
        line(f"{label} x{len(ours_titles)}", *paired_medians(lambda: db.query(ours_sql),
                                                             lambda: conn.execute(theirs_sql).fetchall()))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"{n:,} documents, {2 * n:,} edges; load average {os.getloadavg()[0]:.1f}; "
          f"quendal | sqlite3 | sqlite3/quendal (median of {RUNS})", flush=True)
    nodes = node_batches(n)
    edges = edge_batches(n)

    # Loads: the first of each is cold; then RUNS fresh loads, median.
    _, cold_ours, _ = load_ours(nodes, edges)
    _, cold_theirs, _ = load_theirs(nodes, edges)
    line("put_many, cold (first load)", cold_ours, cold_theirs)
    ours_put, ours_link, theirs_put, theirs_link = [], [], [], []
    for _ in range(RUNS):
        db, p, l = load_ours(nodes, edges)
        ours_put.append(p)
        ours_link.append(l)
        del db
        conn, p, l = load_theirs(nodes, edges)
        theirs_put.append(p)
        theirs_link.append(l)
        conn.close()
    line("put_many", statistics.median(ours_put), statistics.median(theirs_put))
    line("link_many", statistics.median(ours_link), statistics.median(theirs_link))
    put_figure(nodes)
    open_figure(nodes, edges, statistics.median(ours_put) + statistics.median(ours_link))

    db, _, _ = load_ours(nodes, edges)
    conn, _, _ = load_theirs(nodes, edges)

    rng = random.Random(11)
    keys = [key(rng.randrange(n)) for _ in range(GETS)]
    assert json.loads(db.get(keys[0]))["name"] == json.loads(
        conn.execute("SELECT json FROM users WHERE slug = ?", (keys[0],)).fetchone()[0])["name"]

    def ours_get():
        get = db.get
        for k in keys:
            get(k)

    def theirs_get():
        cur = conn.cursor()
        for k in keys:
            cur.execute("SELECT json FROM users WHERE slug = ?", (k,)).fetchone()

    line(f"get x{GETS:,}", *paired_medians(ours_get, theirs_get))

    queries = [
        ("SELECT * WHERE age > 80", "SELECT * FROM users WHERE age > 80",
         "SELECT json FROM users WHERE json_extract(json,'$.age') > 80",
         lambda a, b: len(a) == len(b)),
        ("SELECT COUNT(*) WHERE age > 80", "SELECT COUNT(*) FROM users WHERE age > 80",
         "SELECT COUNT(*) FROM users WHERE json_extract(json,'$.age') > 80",
         lambda a, b: json.loads(a[0].payload)["count"] == b[0][0]),
        ("SELECT name, age WHERE age > 80", "SELECT name, age FROM users WHERE age > 80",
         "SELECT json_extract(json,'$.name'), json_extract(json,'$.age') FROM users "
         "WHERE json_extract(json,'$.age') > 80",
         lambda a, b: len(a) == len(b)),
        ("GROUP BY grp (100 groups)", "SELECT grp, COUNT(*) AS n FROM users GROUP BY grp",
         "SELECT json_extract(json,'$.grp') g, COUNT(*) FROM users GROUP BY g",
         lambda a, b: sorted((json.loads(h.payload)["grp"], json.loads(h.payload)["n"]) for h in a) == sorted(b)),
        ("ORDER BY score LIMIT 10", "SELECT name, score FROM users ORDER BY score DESC LIMIT 10",
         "SELECT json_extract(json,'$.name'), json_extract(json,'$.score') FROM users "
         "ORDER BY json_extract(json,'$.score') DESC LIMIT 10",
         lambda a, b: [json.loads(h.payload)["score"] for h in a] == [r[1] for r in b]),
    ]
    for label, ours_sql, theirs_sql, same in queries:
        assert same(db.query(ours_sql), conn.execute(theirs_sql).fetchall()), label
        line(label, *paired_medians(lambda: db.query(ours_sql), lambda: conn.execute(theirs_sql).fetchall()))
    del db
    conn.close()
    print(f"{LIKE_DOCS:,} documents, no index; target >= 1.5", flush=True)
    like_figures()
    memory_figures(n)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
