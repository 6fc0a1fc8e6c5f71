"""Text search in quendal: BM25 ranking (bm25_search and BM25() in SQL),
typo-tolerant SEARCH over a search index, and LIKE answered through a
trigram index. Each index is declared with CREATE INDEX and follows every
later write."""

import json

import quendal

ARTICLES = {
    "a1": ("Cats and kittens", "a kitten sleeps while the cats watch the kitten"),
    "a2": ("Dog training", "a dog learns to sit; cats ignore the lesson"),
    "a3": ("Garden birds", "sparrows and robins visit the garden feeder"),
}


def titles(db, sql, params=None):
    return [json.loads(h.payload)["title"] for h in db.query(sql, params)]


with quendal.DB() as db:
    for key, (title, body) in ARTICLES.items():
        db.put(f"articles/{key}", json.dumps({"_collection": "articles", "title": title, "body": body}))

    # BM25: rank documents by the query's terms.
    db.execute("CREATE INDEX ON articles USING bm25 (body)")
    for slug, score in db.bm25_search("body", "kitten", 10):
        print(f"bm25_search: {slug} {score:.3f}")
    for h in db.query("SELECT title, BM25(body, 'cats') AS score FROM articles "
                      "WHERE BM25(body, 'cats') > 0 ORDER BY BM25(body, 'cats') DESC"):
        row = json.loads(h.payload)
        print(f"BM25(): {row['title']} {row['score']:.3f}")

    # SEARCH: the words of the query may be misspelt; the index covers the
    # fields it lists.
    db.execute("CREATE INDEX ON articles USING search (title, body)")
    for q in ("kiten", "gardn", "sparows feedr"):
        print(f"SEARCH({q!r}):", titles(db, "SELECT title FROM articles WHERE SEARCH($1) "
                                            "ORDER BY SEARCH_SCORE($1) DESC", [q]))
    # How many typos a word may hold is chosen per query.
    print("typo => 2:", titles(db, "SELECT title FROM articles WHERE SEARCH('rboins', typo => 2)"))

    # LIKE and ILIKE: a trigram index (gin) narrows the candidates; the
    # answers are those of a scan.
    db.execute("CREATE INDEX ON articles USING gin (title)")
    print("LIKE:", titles(db, "SELECT title FROM articles WHERE title LIKE '%and%'"))
    print("ILIKE:", titles(db, "SELECT title FROM articles WHERE title ILIKE $1", ["%BIRD%"]))
