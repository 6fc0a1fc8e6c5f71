"""The answers of reads, scans and result rows over awkward documents, kept
as literal expectations: duplicate top-level names (the last wins), slugs
that need escaping, deep nesting with brackets inside strings, numbers not
in their shortest form, escaped names and strings, white space around
members, given system members and non-numeric values. Each set is loaded
once with a few documents (each payload read alone) and once with enough
for the batched scans, so both read paths give the same bytes."""
import json
import re

import pytest

import quendal

TEMPLATES = [
    ("dup", '{"_collection":"odd","a":1,"name":"first","a":2}'),
    ('q"uo\\te', '{"_collection":"odd","a":3,"name":"slug needs escapes"}'),
    ("deep", '{"_collection":"odd","deep":{"a":[{"b":{"c":[1,[2,{"d":"e}"}]]}}]},"a":4,"name":"deep"}'),
    ("nums", '{"_collection":"odd","n":1.50,"m":1e2,"z":-0,"a":5,"name":"nums","big":12345678901234567890}'),
    ("uni", '{"_collection":"odd","\\u0061":6,"s":"caf\\u00e9 \\ud83d\\ude00","name":"t\\tab\\u0020x"}'),
    ("space", ' { "_collection" : "odd" , "a" : 7 , "name" : "sp" , "e":"" } '),
    ("own", '{"_collection":"odd","_key":"mine","_id":"given","a":8,"name":"own","_updated_unix":1}'),
    ("none", '{"_collection":"odd","name":null,"a":"9"}'),
]

# The stored text of each template, with {i} for the copy number and the
# stamped times shown as 0.
STORED = {
    "dup": '{"_collection":"odd","a":1,"name":"first","a":2,"_updated_unix":0,"_created_unix":0,'
           '"_id":"odd/dup{i}","_key":"dup{i}"}',
    'q"uo\\te': '{"_collection":"odd","a":3,"name":"slug needs escapes","_updated_unix":0,"_created_unix":0,'
                '"_id":"odd/q\\"uo\\\\te{i}","_key":"q\\"uo\\\\te{i}"}',
    "deep": '{"_collection":"odd","deep":{"a":[{"b":{"c":[1,[2,{"d":"e}"}]]}}]},"a":4,"name":"deep",'
            '"_updated_unix":0,"_created_unix":0,"_id":"odd/deep{i}","_key":"deep{i}"}',
    "nums": '{"_collection":"odd","n":1.50,"m":1e2,"z":-0,"a":5,"name":"nums","big":12345678901234567890,'
            '"_updated_unix":0,"_created_unix":0,"_id":"odd/nums{i}","_key":"nums{i}"}',
    "uni": '{"_collection":"odd","\\u0061":6,"s":"caf\\u00e9 \\ud83d\\ude00","name":"t\\tab\\u0020x",'
           '"_updated_unix":0,"_created_unix":0,"_id":"odd/uni{i}","_key":"uni{i}"}',
    "space": ' { "_collection" : "odd" , "a" : 7 , "name" : "sp" , "e":"" ,"_updated_unix":0,"_created_unix":0,'
             '"_id":"odd/space{i}","_key":"space{i}"} ',
    "own": '{"_collection":"odd","_key":"mine","_id":"given","a":8,"name":"own","_updated_unix":0,"_created_unix":0}',
    "none": '{"_collection":"odd","name":null,"a":"9","_updated_unix":0,"_created_unix":0,'
            '"_id":"odd/none{i}","_key":"none{i}"}',
}

# The SELECT * row of each template: members sorted, compact, numbers and
# strings in the form the writer gives them.
STAR = {
    "dup": '{"_collection":"odd","_created_unix":0,"_id":"odd/dup{i}","_key":"dup{i}","_updated_unix":0,'
           '"a":2,"name":"first"}',
    'q"uo\\te': '{"_collection":"odd","_created_unix":0,"_id":"odd/q\\"uo\\\\te{i}","_key":"q\\"uo\\\\te{i}",'
                '"_updated_unix":0,"a":3,"name":"slug needs escapes"}',
    "deep": '{"_collection":"odd","_created_unix":0,"_id":"odd/deep{i}","_key":"deep{i}","_updated_unix":0,'
            '"a":4,"deep":{"a":[{"b":{"c":[1,[2,{"d":"e}"}]]}}]},"name":"deep"}',
    "nums": '{"_collection":"odd","_created_unix":0,"_id":"odd/nums{i}","_key":"nums{i}","_updated_unix":0,'
            '"a":5,"big":12345678901234567890,"m":100.0,"n":1.5,"name":"nums","z":0}',
    "uni": '{"_collection":"odd","_created_unix":0,"_id":"odd/uni{i}","_key":"uni{i}","_updated_unix":0,'
           '"a":6,"name":"t\\tab x","s":"caf\u00e9 \U0001F600"}',
    "space": '{"_collection":"odd","_created_unix":0,"_id":"odd/space{i}","_key":"space{i}","_updated_unix":0,'
             '"a":7,"e":"","name":"sp"}',
    "own": '{"_collection":"odd","_created_unix":0,"_id":"given","_key":"mine","_updated_unix":0,'
           '"a":8,"name":"own"}',
    "none": '{"_collection":"odd","_created_unix":0,"_id":"odd/none{i}","_key":"none{i}","_updated_unix":0,'
            '"a":"9","name":null}',
}

NAMES = {
    "dup": '{"a":2,"name":"first"}', 'q"uo\\te': '{"a":3,"name":"slug needs escapes"}',
    "deep": '{"a":4,"name":"deep"}', "nums": '{"a":5,"name":"nums"}', "uni": '{"a":6,"name":"t\\tab x"}',
    "space": '{"a":7,"name":"sp"}', "own": '{"a":8,"name":"own"}',
}

MIXED = {
    "dup": '{"name":"first"}', 'q"uo\\te': '{"name":"slug needs escapes"}',
    "deep": '{"deep":{"a":[{"b":{"c":[1,[2,{"d":"e}"}]]}}]},"name":"deep"}',
    "nums": '{"big":12345678901234567890,"m":100.0,"n":1.5,"name":"nums","z":0}',
    "uni": '{"name":"t\\tab x","s":"caf\u00e9 \U0001F600"}', "space": '{"name":"sp"}',
    "own": '{"name":"own"}', "none": '{"name":null}',
}

STAMPS = re.compile(r'"(_created_unix|_updated_unix)":\d+')


def masked(text):
    return STAMPS.sub(r'"\1":0', text)


def slug(template, i):
    return f"odd/{template}{i}"


def expected(table, copies, only=None):
    return [(slug(t, i), table[t].replace("{i}", str(i)))
            for i in range(copies) for t, _ in TEMPLATES if t in table and (only is None or t in only)]


def rows(db, sql):
    return [(h.slug, masked(h.payload)) for h in db.query(sql)]


# 1 copy: each payload is read alone; 10 copies: the batched scan paths.
@pytest.fixture(params=[1, 10], ids=["single-reads", "batched-scans"])
def loaded(request):
    copies = request.param
    with quendal.DB() as db:
        db.put_many([(slug(t, i), text) for i in range(copies) for t, text in TEMPLATES])
        for i in range(copies):
            db.link_many([(slug("dup", i), slug('q"uo\\te', i), "t"), (slug("dup", i), slug("nums", i), "u")])
        yield db, copies


def test_get_returns_the_stored_text(loaded):
    db, copies = loaded
    for i in range(copies):
        for t, _ in TEMPLATES:
            assert masked(db.get(slug(t, i))) == STORED[t].replace("{i}", str(i))


@pytest.mark.parametrize("sql, table, only", [
    ("SELECT * FROM odd", STAR, None),
    ("SELECT * FROM odd WHERE a > 4", STAR, {"nums", "uni", "space", "own"}),
    ("SELECT a, name FROM odd WHERE a >= 2", NAMES, None),
    ("SELECT name, n, m, z, big, s, deep FROM odd WHERE name <> 'x'", MIXED, None),
])
def test_rows_over_awkward_documents(loaded, sql, table, only):
    db, copies = loaded
    assert rows(db, sql) == expected(table, copies, only)


def test_system_members_as_plain_fields(loaded):
    db, copies = loaded
    want = []
    for i in range(copies):
        want.append((slug("dup", i), f'{{"_id":"odd/dup{i}","_key":"dup{i}","a":2}}'))
        want.append((slug("uni", i), f'{{"_id":"odd/uni{i}","_key":"uni{i}","a":6}}'))
    assert rows(db, "SELECT _id, _key, a FROM odd WHERE a = 2 OR a = 6") == want


def test_count_group_and_order(loaded):
    db, copies = loaded
    assert rows(db, "SELECT COUNT(*) FROM odd WHERE a > 1") == [("", f'{{"count":{7 * copies}}}')]
    groups = [2, 3, 4, 5, 6, 7, 8, '"9"']
    assert rows(db, "SELECT a, COUNT(*) AS c FROM odd GROUP BY a") == [
        ("", f'{{"a":{a},"c":{copies}}}') for a in groups]
    # The text "9" sorts after every number, so first when descending.
    top = {1: [("none", 0), ("own", 0), ("space", 0)], 10: [("none", 0), ("none", 1), ("none", 2)]}[copies]
    assert rows(db, "SELECT name FROM odd ORDER BY a DESC LIMIT 3") == [
        (slug(t, i), "{" + {**NAMES, "none": '{"a":"9","name":null}'}[t].split(",", 1)[1]) for t, i in top]


def test_edge_listings(loaded):
    db, copies = loaded
    for i in range(copies):
        hits = db.edges_from(slug("dup", i))
        assert [(h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in hits] == [
            (slug("dup", i), slug('q"uo\\te', i), "t", None), (slug("dup", i), slug("nums", i), "u", None)]
        assert [h.from_slug for h in db.edges_to(slug("nums", i))] == [slug("dup", i)]


@pytest.mark.parametrize("count", [1, 100])
def test_a_replaced_document_answers_by_its_new_names(db, count):
    # Names that were distinct become repeated, and back: filters and rows
    # always read the last of a repeated name.
    db.put_many([(f"r/n{i}", '{"_collection":"r","a":1,"b":1}') for i in range(count)])
    db.put("r/n0", '{"_collection":"r","a":1,"b":1,"a":2}')
    assert [h.slug for h in db.query("SELECT * FROM r WHERE a = 2")] == ["r/n0"]
    assert masked(db.query("SELECT a, b FROM r WHERE a = 2")[0].payload) == '{"a":2,"b":1}'
    db.put("r/n0", '{"_collection":"r","a":3,"b":1}')
    assert db.query("SELECT * FROM r WHERE a = 2") == []
    assert [h.slug for h in db.query("SELECT * FROM r WHERE a = 3")] == ["r/n0"]


def test_scans_across_the_memory_stores_chunk_ends(db):
    # About 1.3 MiB of payloads: the store's first chunks end at 64 KiB,
    # 192 KiB, 448 KiB and 960 KiB, so scan batches read payloads on both
    # sides of a chunk end, one of them split across it.
    n = 6000
    pad = "x" * 150
    db.put_many([(f"c/n{i}", f'{{"_collection":"c","i":{i},"pad":"{pad}{i}"}}') for i in range(n)])
    hits = db.query("SELECT * FROM c WHERE i >= 0")
    assert len(hits) == n
    assert sorted(json.loads(h.payload)["i"] for h in hits) == list(range(n))
    assert all(json.loads(h.payload)["pad"] == pad + str(json.loads(h.payload)["i"]) for h in hits)
    assert rows(db, "SELECT COUNT(*) FROM c WHERE i >= 2500") == [("", f'{{"count":{n - 2500}}}')]
    assert [json.loads(h.payload)["i"] for h in db.query("SELECT i FROM c ORDER BY i DESC LIMIT 3")] == [
        n - 1, n - 2, n - 3]
