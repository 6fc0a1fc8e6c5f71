"""Text search through quendal: bm25_search and the BM25 scores in SQL,
typo-tolerant SEARCH and SEARCH_SCORE, and LIKE answered through a trigram
index. No statement declares these indexes yet, so the test-only probe
module builds them as CREATE INDEX will."""

import json
import math

import pytest

probe = pytest.importorskip("_quendal_probe")


def put_all(db, docs):
    for slug, value in docs:
        db.put(slug, json.dumps(value))


def column(hits, name):
    return [json.loads(h.payload).get(name) for h in hits]


def slugs(hits):
    return [h.slug for h in hits]


# ---------------------------------------------------------------- BM25


@pytest.fixture
def docs_db():
    db = probe.new_db()
    put_all(db, [
        ("docs/a", {"_collection": "docs", "body": "hello world"}),
        ("docs/b", {"_collection": "docs", "body": "hello"}),
    ])
    probe.text_index(db, "bm25", "body")
    return db


def test_bm25_search_follows_the_formula(docs_db):
    idf = math.log(1.5 / 1.5 + 1)
    want = (2.2 * idf) / ((2 * 0.75 / 1.5 + 0.25) * 1.2 + 1)
    assert docs_db.bm25_search("body", "world", 10) == [("docs/a", want)]
    one = probe.new_db()
    one.put("k", json.dumps({"body": "hello"}))
    probe.text_index(one, "bm25", "body")
    assert one.bm25_search("body", "hello", 10) == [("k", 0.28768207245178085)]


@pytest.mark.parametrize("field, query, top_k", [
    ("body", "hello", 0), ("body", "a to ok", 10), ("title", "hello", 10), ("body", "absent", 10),
])
def test_bm25_search_empty_answers(docs_db, field, query, top_k):
    assert docs_db.bm25_search(field, query, top_k) == []


def test_bm25_search_negative_top_k(docs_db):
    with pytest.raises(OverflowError, match="can't convert negative int to unsigned"):
        docs_db.bm25_search("body", "hello", -1)


def test_bm25_search_ties_documents_and_removals():
    docs = [("t/z", {"body": "same words"}), ("t/y", {"body": "same words"}),
            ("t/num", {"body": 12}), ("t/nested", {"meta": {"body": "same"}})]
    answers = []
    for order in (docs, docs[::-1]):
        db = probe.new_db()
        put_all(db, order)
        probe.text_index(db, "bm25", "body")
        answers.append(db.bm25_search("body", "same", 10))
    # Equal scores come back in one order (by node id), whatever the puts'.
    hits = answers[0]
    assert answers[1] == hits
    assert {slug for slug, _ in hits} == {"t/z", "t/y"} and hits[0][1] == hits[1][1]
    db.remove("t/z")
    assert [s for s, _ in db.bm25_search("body", "same", 10)] == ["t/y"]
    # Re-put without the field: no document any longer.
    db.put("t/y", json.dumps({"title": "same"}))
    assert db.bm25_search("body", "same", 10) == []


@pytest.fixture
def scored_db():
    db = probe.new_db()
    put_all(db, [
        ("docs/a", {"_collection": "docs", "body": "red shoes"}),
        ("docs/b", {"_collection": "docs", "body": "blue shoes and red socks and red hats"}),
        ("docs/c", {"_collection": "docs", "body": "green"}),
    ])
    # 150 documents of another collection that score better.
    for i in range(150):
        db.put(f"other/o{i}", json.dumps({"_collection": "other", "body": "red red red"}))
    probe.text_index(db, "bm25", "body")
    return db


def test_bm25_scores_in_select_items(scored_db):
    scores = dict(scored_db.bm25_search("body", "red", 1000))
    hits = scored_db.query("SELECT body, BM25(body, 'red') AS s, BM25_NORM(body, 'red', 2) AS n FROM docs")
    for slug, hit in zip(slugs(hits), hits):
        got = json.loads(hit.payload)
        s = scores.get(slug, 0.0)
        assert got["s"] == s
        assert got["n"] == (s / (2 + s) if s > 0 else 0.0)


def test_bm25_filter_keeps_member_order(scored_db):
    hits = scored_db.query("SELECT body FROM docs WHERE BM25(body, 'red') > 0")
    assert slugs(hits) == ["docs/a", "docs/b"]


def test_bm25_order_by_keeps_every_score(scored_db):
    scores = dict(scored_db.bm25_search("body", "red", 1000))
    hits = scored_db.query("SELECT body FROM docs ORDER BY BM25(body, 'red') DESC")
    want = sorted(["docs/a", "docs/b", "docs/c"], key=lambda s: -scores.get(s, 0.0))
    assert slugs(hits) == want
    assert scores["docs/a"] != scores["docs/b"]


@pytest.mark.parametrize("kind, target, fields", [
    ("bm25", "f" * 65536, None), ("gin", "f" * 65536, None), ("search", "c" * 65536, ["w"]),
    ("search", "c", ["f" * 65536]), ("search", "c", [f"f{i}" for i in range(65536)]),
])
def test_names_the_files_cannot_hold_are_refused(kind, target, fields):
    db = probe.new_db()
    with pytest.raises(IOError, match="^invalid value: "):
        probe.text_index(db, kind, target, fields)


def test_memory_report_counts_bm25(docs_db):
    assert docs_db.memory_report()["bm25_index (in-RAM postings)"] > 0
    probe.text_index(docs_db, "bm25", "body", drop=True)
    assert docs_db.memory_report()["bm25_index (in-RAM postings)"] == 0


# ---------------------------------------------------------------- SEARCH

WORDS = ["sitten", "kittens", "kiten", "sitting", "iktten", "cats", "ΟΔΟΣ", "cafe"]


@pytest.fixture
def words_db():
    db = probe.new_db()
    for w in WORDS:
        db.put(f"words/{w}", json.dumps({"_collection": "words", "w": w}))
    probe.text_index(db, "search", "words", ["w"])
    return db


def found(db, where):
    return column(db.query(f"SELECT w FROM words WHERE {where}"), "w")


@pytest.mark.parametrize("where, want", [
    ("SEARCH('kitten')", ["sitten", "kittens", "kiten"]),
    ("SEARCH('kitten', typo => 2)", ["sitten", "kittens", "kiten", "iktten"]),
    ("SEARCH('cat')", []),
    ("SEARCH('cat', typo => 1)", ["cats"]),
    ("SEARCH('οδος')", ["ΟΔΟΣ"]),
    ("SEARCH('café')", ["cafe"]),
    ("SEARCH('kitten sitten')", ["sitten"]),
    ("SEARCH('a an of')", []),
    ("NOT SEARCH('kitten')", ["sitting", "iktten", "cats", "ΟΔΟΣ", "cafe"]),
    ("SEARCH('kitten') OR w = 'cats'", ["sitten", "kittens", "kiten", "cats"]),
])
def test_search(words_db, where, want):
    assert found(words_db, where) == want


def test_search_follows_writes(words_db):
    words_db.put("words/kitten", json.dumps({"_collection": "words", "w": "kitten"}))
    assert found(words_db, "SEARCH('kitten')") == ["kitten"]
    words_db.remove("words/kitten")
    assert found(words_db, "SEARCH('kitten')") == ["sitten", "kittens", "kiten"]


def test_search_in_having_is_refused(words_db):
    with pytest.raises(IOError, match="cannot be used inside NOT, OR or HAVING"):
        words_db.query("SELECT w, COUNT(*) AS n FROM words GROUP BY w HAVING SEARCH('kitten')")


def test_search_score_ranks_records():
    db = probe.new_db()
    put_all(db, [
        ("pets/c", {"_collection": "pets", "title": "kittens", "body": ""}),
        ("pets/b", {"_collection": "pets", "title": "dog", "body": "kitten"}),
        ("pets/a", {"_collection": "pets", "title": "kitten", "body": "big grey animal"}),
        ("pets/d", {"_collection": "pets", "title": "horse", "body": "hay"}),
        ("zoo/k", {"_collection": "zoo", "title": "kitten"}),
    ])
    probe.text_index(db, "search", "pets", ["title", "body"])
    hits = db.query("SELECT title, SEARCH_SCORE('kitten') AS s FROM pets ORDER BY SEARCH_SCORE('kitten') DESC")
    assert slugs(hits) == ["pets/a", "pets/b", "pets/c", "pets/d"]
    assert column(hits, "s") == [1001001001001.0, 1001001000001.0, 1000501001001.0, 0.0]
    assert column(db.query("SELECT SEARCH_SCORE('a an of') AS s FROM pets"), "s") == [0.0] * 4
    # A node no index holds scores 0.
    assert column(db.query("SELECT SEARCH_SCORE('kitten') AS s FROM zoo"), "s") == [0.0]


# ---------------------------------------------------------------- LIKE

VALUES = ["abc", "xxabcxx", "ab", "abc bcd", "ΟΔΟΣΑ", "Database", "data_base", "axb", "ABC",
          "a_c", "", "straße", "hello world", "CAFÉ"]
PATTERNS = ["abc", "%abc%", "ABC", "a%b", "%ab%", "%abcd%", "%ΟΔΟΣ%", "%οδοσ%", "data_b",
            "%Data%", "_abc", "a_c", "%zzzz%", "%", "", "%café%", "ell%wor", "%aa%a%", "b c"]


@pytest.fixture
def titles_db():
    db = probe.new_db()
    for i, v in enumerate(VALUES):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "title": v}))
    put_all(db, [
        ("t/num", {"_collection": "t", "title": 123}), ("t/none", {"_collection": "t"}),
        ("other/x", {"_collection": "other", "title": "zabcz"}),
    ])
    return db


@pytest.mark.parametrize("kind", ["gin", "gist"])
@pytest.mark.parametrize("op", ["LIKE", "ILIKE"])
def test_like_answers_alike_with_and_without_index(titles_db, op, kind):
    sql = [f"SELECT title FROM {c} WHERE title {op} $1" for c in ("t", "other")]
    before = [[slugs(titles_db.query(s, [p])) for s in sql] for p in PATTERNS]
    probe.text_index(titles_db, kind, "title")
    # Puts after the build: a new node of another collection, a re-put.
    titles_db.put("other/y", json.dumps({"_collection": "other", "title": "yyabcyy"}))
    titles_db.put("t/0", json.dumps({"_collection": "t", "title": "qqq"}))
    after = [[slugs(titles_db.query(s, [p])) for s in sql] for p in PATTERNS]
    fresh = probe.new_db()
    for i, v in enumerate(VALUES):
        fresh.put(f"t/{i}", json.dumps({"_collection": "t", "title": v}))
    put_all(fresh, [
        ("t/num", {"_collection": "t", "title": 123}), ("t/none", {"_collection": "t"}),
        ("other/x", {"_collection": "other", "title": "zabcz"}),
        ("other/y", {"_collection": "other", "title": "yyabcyy"}),
        ("t/0", {"_collection": "t", "title": "qqq"}),
    ])
    unindexed = [[slugs(fresh.query(s, [p])) for s in sql] for p in PATTERNS]
    assert after == unindexed
    assert before != after  # the writes changed some answers


@pytest.mark.parametrize("pattern, value, like, ilike", [
    ("a%b", "axb", True, True), ("ABC", "abc", False, True), ("%ΟΔΟΣ%", "ΟΔΟΣΑ", True, False),
    ("%abcd%", "abc bcd", False, False),
])
def test_signature_path_confirms_matches(pattern, value, like, ilike):
    db = probe.new_db()
    db.put("s/x", json.dumps({"_collection": "s", "title": value}))
    probe.text_index(db, "gist", "title")
    for op, want in (("LIKE", like), ("ILIKE", ilike)):
        assert slugs(db.query(f"SELECT title FROM s WHERE title {op} $1", [pattern])) == (["s/x"] if want else [])


def test_like_without_candidates_reads_no_payload(titles_db):
    probe.text_index(titles_db, "gin", "title")
    titles_db.query("SELECT title FROM t WHERE title LIKE '%abc%'")  # brings the index up to date
    reads = probe.payload_reads(titles_db)
    assert titles_db.query("SELECT title FROM t WHERE title LIKE '%qzx%'") == []
    assert probe.payload_reads(titles_db) == reads
