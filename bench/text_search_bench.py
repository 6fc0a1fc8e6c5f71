"""Text search beside its peers, in one run: BM25 top-10 (tantivy, bm25s,
SQLite FTS5, rank_bm25), fuzzy lookup (rapidfuzz), LIKE through a trigram
index (SQLite FTS5 with the trigram tokenizer), and single puts into a
collection with BM25, search and trigram indexes against an unindexed one.
Each figure is a QPS ratio quendal/peer, the median of several runs; peers
that are not installed (`make bench` installs them) are skipped.

The corpus is made with a fixed seed: pseudo-words built from syllables,
documents of 30 to 80 words drawn by a Zipf(1.1) law, queries of 1 to 3
mid-frequency words.

Usage: text_search_bench.py [DOCS]   (default 20,000 documents; the issue's
full size is 200,000)
"""
import json
import random
import re
import sqlite3
import statistics
import sys
import time

import _quendal_probe as probe

RUNS = 3
SEED = 7
VOCABULARY = 50_000
QUERIES = 1_000
PUTS = 10_000

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def pseudo_words(rng, n):
    syllables = [c + v for c in "bcdfghjklmnprstvz" for v in "aeiou"] + ["qu", "th", "sh"]
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(syllables) for _ in range(rng.randint(2, 4))))
    return sorted(words)


def corpus(rng, vocab, n_docs):
    ranks = np.arange(1, len(vocab) + 1)
    p = 1.0 / ranks ** 1.1
    p /= p.sum()
    gen = np.random.default_rng(SEED)
    docs = []
    for _ in range(n_docs):
        picks = gen.choice(len(vocab), size=int(gen.integers(30, 81)), p=p)
        docs.append(" ".join(vocab[i] for i in picks))
    mid = vocab[1000:5000]
    queries = [" ".join(rng.sample(mid, rng.randint(1, 3))) for _ in range(QUERIES)]
    return docs, queries


def tokens(text):
    # The index's tokenizer on these ASCII words: lower-cased runs of letters
    # and digits of at least 3 bytes.
    return [t for t in re.findall(r"[a-z0-9]+", text.lower()) if len(t) >= 3]


def qps(fn, items):
    rates = []
    for _ in range(RUNS):
        start = time.perf_counter()
        for item in items:
            fn(item)
        rates.append(len(items) / (time.perf_counter() - start))
    return statistics.median(rates)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def report(name, ours, peer):
    print(f"  {name:<34} quendal {ours:10.0f}/s  peer {peer:10.0f}/s  ratio {ours / peer:6.2f}")


def bm25_section(docs, queries):
    print(f"BM25 top-10 over {len(docs)} documents, {len(queries)} queries")
    db = probe.new_db()
    db.put_many([(f"d/{i}", json.dumps({"_collection": "d", "body": d})) for i, d in enumerate(docs)])
    _, t = timed(lambda: probe.text_index(db, "bm25", "body"))
    print(f"  build: quendal {t:.2f}s")
    ours = qps(lambda q: db.bm25_search("body", q, 10), queries)

    bm25s = optional("bm25s")
    if bm25s:
        retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
        _, t = timed(lambda: retriever.index([tokens(d) for d in docs], show_progress=False))
        print(f"  build: bm25s {t:.2f}s")
        qt = {q: tokens(q) for q in queries}
        report("bm25s", ours, qps(lambda q: retriever.retrieve([qt[q]], k=10, show_progress=False), queries))
        overlap = []
        for q in queries[:200]:
            hits = db.bm25_search("body", q, 10)
            ids, _ = retriever.retrieve([qt[q]], k=10, show_progress=False)
            want = {int(i) for i in ids[0]}
            # A document tied with the tenth score may stand in for another.
            last = hits[-1][1] if hits else 0.0
            agree = sum(1 for slug, s in hits
                        if int(slug.split("/")[1]) in want or abs(s - last) <= 1e-9 * max(1.0, last))
            overlap.append(agree / max(1, len(want)))
        print(f"  top-10 overlap with bm25s, up to ties: {statistics.mean(overlap):.3f} (target >= 0.99)")

    tantivy = optional("tantivy")
    if tantivy:
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("body")
        index = tantivy.Index(sb.build())

        def build():
            writer = index.writer()
            for d in docs:
                writer.add_document(tantivy.Document(body=d))
            writer.commit()
            index.reload()
        _, t = timed(build)
        print(f"  build: tantivy {t:.2f}s")
        searcher = index.searcher()
        parsed = {q: index.parse_query(q, ["body"]) for q in queries}
        report("tantivy", ours, qps(lambda q: searcher.search(parsed[q], 10), queries))

    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    _, t = timed(lambda: (con.executemany("INSERT INTO t(body) VALUES (?)", ((d,) for d in docs)), con.commit()))
    print(f"  build: sqlite3 FTS5 {t:.2f}s")
    report("sqlite3 FTS5", ours, qps(lambda q: con.execute(
        "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", (" OR ".join(q.split()),)).fetchall(), queries))

    rank_bm25 = optional("rank_bm25")
    if rank_bm25:
        tokenized = [tokens(d) for d in docs]
        okapi = rank_bm25.BM25Okapi(tokenized)
        few = queries[:50]
        report("rank_bm25 (50 queries)", qps(lambda q: db.bm25_search("body", q, 10), few),
               qps(lambda q: okapi.get_top_n(tokens(q), tokenized, n=10), few))


def fuzzy_section(rng, vocab, n_words):
    words = vocab[:n_words]
    present = set(words)
    print(f"Fuzzy lookup over {len(words)} words, {QUERIES} queries with one edit")
    queries = []
    while len(queries) < QUERIES:
        w = rng.choice(words)
        i = rng.randrange(len(w))
        c = rng.choice("abcdefghijklmnopqrstuvwxyz")
        q = rng.choice([w[:i] + c + w[i + 1:], w[:i] + c + w[i:], w[:i] + w[i + 1:]])
        if q not in present and len(q) >= 3:
            queries.append(q)
    db = probe.new_db()
    db.put_many([(f"w/{w}", json.dumps({"_collection": "w", "w": w})) for w in words])
    _, t = timed(lambda: probe.text_index(db, "search", "w", ["w"]))
    print(f"  build: quendal {t:.2f}s")
    stmt = db.prepare("SELECT w FROM w WHERE SEARCH($1, typo => 1)")
    ours = qps(lambda q: db.query_prepared(stmt, [q]), queries)
    print(f"  quendal {ours:.0f}/s")
    rapidfuzz = optional("rapidfuzz")
    if rapidfuzz:
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein
        peer = qps(lambda q: process.extract(q, words, scorer=Levenshtein.distance, score_cutoff=1,
                                             limit=None), queries[:100])
        report("rapidfuzz", ours, peer)
        same = all({json.loads(h.payload)["w"] for h in db.query_prepared(stmt, [q])} ==
                   {m[0] for m in process.extract(q, words, scorer=Levenshtein.distance, score_cutoff=1,
                                                  limit=None)} for q in queries[:100])
        print(f"  same word sets as rapidfuzz: {same}")


def like_section(rng, vocab, docs):
    titles = [" ".join(d.split()[:6]) for d in docs]
    patterns = []
    for _ in range(200):
        w = rng.choice(vocab)
        i = rng.randrange(max(1, len(w) - 4))
        patterns.append("%" + w[i:i + 4] + "%")
    print(f"LIKE '%abcd%' over {len(titles)} titles, {len(patterns)} patterns (4 letters of a word)")
    db = probe.new_db()
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "title": t})) for i, t in enumerate(titles)])
    probe.text_index(db, "gin", "title")
    stmt = db.prepare("SELECT title FROM t WHERE title LIKE $1")
    ours = qps(lambda p: db.query_prepared(stmt, [p]), patterns)
    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(title, tokenize='trigram')")
    con.executemany("INSERT INTO t(title) VALUES (?)", ((t,) for t in titles))
    con.commit()
    report("sqlite3 FTS5 trigram", ours,
           qps(lambda p: con.execute("SELECT title FROM t WHERE title LIKE ?", (p,)).fetchall(), patterns))


def puts_section(docs):
    print(f"{PUTS} single puts, with BM25, search and trigram indexes vs none")
    items = [json.dumps({"_collection": "c", "title": " ".join(d.split()[:5]), "body": d})
             for d in docs[:PUTS]]

    def run(indexed):
        db = probe.new_db()
        db.put("c/seed", json.dumps({"_collection": "c", "title": "seed", "body": "seed"}))
        if indexed:
            probe.text_index(db, "bm25", "body")
            probe.text_index(db, "gin", "title")
            probe.text_index(db, "search", "c", ["title", "body"])
        start = time.perf_counter()
        for i, text in enumerate(items):
            db.put(f"c/{i}", text)
        return time.perf_counter() - start
    plain = statistics.median(run(False) for _ in range(RUNS))
    indexed = statistics.median(run(True) for _ in range(RUNS))
    print(f"  unindexed {plain:.3f}s  indexed {indexed:.3f}s  time ratio {indexed / plain:.2f} (target <= 2)")


def main():
    n_docs = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rng = random.Random(SEED)
    vocab = pseudo_words(rng, VOCABULARY)
    docs, queries = corpus(rng, vocab, n_docs)
    bm25_section(docs, queries)
    fuzzy_section(rng, vocab, min(len(vocab), n_docs))
    like_section(rng, vocab, docs)
    puts_section(docs)


if __name__ == "__main__":
    main()
