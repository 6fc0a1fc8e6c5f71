"""LIKE and ILIKE scans over stored texts that the scan matches in place
(plain strings) and ones it must decode first (escapes), next to the same
condition under OR, which the per-node predicate decides from the parsed
value: both must agree with the literal expectation. The collection is
loaded small (each payload read alone) and with fillers (the batched and
whole-collection scans)."""
import json

import pytest

import quendal

# (name, the member's JSON bytes as stored, pattern, LIKE, ILIKE)
CASES = [
    ("plain", '"hello world"', "%lo w%", True, True),
    ("both-ends", '"abc"', "%%b%%", True, True),
    ("empty-pieces", '"abc"', "a%%%c", True, True),
    ("pieces-in-order", '"abc"', "c%a", False, False),
    ("no-overlap", '"aa"', "aa%a", False, False),
    ("only-percent-on-empty", '""', "%", True, True),
    ("empty-pattern", '""', "", True, True),
    ("trimmed-pattern", '"abc"', "  b ", True, True),
    ("underscore-literal", '"a_c"', "a_c", True, True),
    ("underscore-not-wild", '"abc"', "a_c", False, False),
    ("ascii-case", '"HeLLo"', "%ell%", False, True),
    ("escaped-quote", '"say \\"hi\\""', '%"hi"%', True, True),
    ("escaped-backslash", '"a\\\\b"', "a\\b", True, True),
    ("one-backslash-not-two", '"a\\\\b"', "a\\\\b", False, False),
    ("escaped-slash", '"a\\/b"', "a/b", True, True),
    ("escape-not-in-text", '"a\\/b"', "\\/", False, False),
    ("escaped-tab", '"tab\\there"', "b\th", True, True),
    ("unicode-escape", '"caf\\u00e9"', "%\u00e9", True, True),
    ("unicode-escape-folded", '"caf\\u00e9"', "CAF\u00c9", False, True),
    ("surrogate-pair", '"x\\ud83d\\ude00y"', "\U0001F600y", True, True),
    ("raw-multibyte", '"Stra\u00dfe \u00c4\u00d6\u00dc"', "%\u00dfe \u00c4%", True, True),
    ("multibyte-folded", '"Stra\u00dfe \u00c4\u00d6\u00dc"', "%\u00e4\u00f6\u00fc%", False, True),
    ("sharp-s-not-ss", '"STRASSE"', "stra\u00dfe", False, False),
    ("kelvin-sign-folds-to-k", '"kilo"', "\u212ailo", False, True),
    ("ascii-pattern-on-multibyte", '"\u00c0BC"', "\u00e0bc", False, True),
    ("number", "12345", "%23%", False, False),
    ("null", "null", "%", False, False),
    ("array", '["abc"]', "%abc%", False, False),
]

FILLERS = 100


def slug(name):
    return f"lk/{name}"


@pytest.fixture(scope="module", params=[0, FILLERS], ids=["single-reads", "batched-scans"])
def db(request):
    with quendal.DB() as db:
        docs = [(slug(name), '{"_collection":"lk","t":%s}' % stored) for name, stored, *_ in CASES]
        docs += [(f"lk/filler{i}", json.dumps({"_collection": "lk", "t": f"Filler {i} \u00e9t\u00e9"}))
                 for i in range(request.param)]
        docs.append(("lk/absent", '{"_collection":"lk","u":"abc"}'))
        db.put_many(docs)
        yield db


def keys(db, sql, pattern):
    return {h.slug for h in db.query_prepared(db.prepare(sql), [pattern])}


@pytest.mark.parametrize("op", ["LIKE", "ILIKE"])
@pytest.mark.parametrize("name, stored, pattern, like, ilike", CASES, ids=[c[0] for c in CASES])
def test_scan_agrees_with_the_predicate(db, op, name, stored, pattern, like, ilike):
    scanned = keys(db, f"SELECT t FROM lk WHERE t {op} $1", pattern)
    assert (slug(name) in scanned) == (like if op == "LIKE" else ilike)
    assert "lk/absent" not in scanned
    decided = keys(db, f"SELECT t FROM lk WHERE t {op} $1 OR _key = 'no such key'", pattern)
    assert scanned == decided
