"""An in-memory database gives back the bytes of replaced and removed
payloads: by itself once they outweigh the live ones, and at once on
compact(). Memory is measured in a fresh child process by its resident set;
the answers after a rewrite of the payloads are checked here, since every
node record then points at a new place."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quendal

MIB = 1 << 20

# Prints, as JSON, the resident growth of the body's `measure()` calls.
CHILD = textwrap.dedent("""
    import json
    import quendal

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    out = {}
    db = quendal.DB()
    base = rss()

    def measure(name):
        out[name] = rss() - base
""")


# Under the sanitizer build freed memory waits in the allocator's quarantine,
# so a resident size there says nothing about what the store gave back.
measures_rss = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                  reason="resident size under ASan counts its quarantine")


def run_child(body):
    script = CHILD + textwrap.dedent(body) + "\nprint(json.dumps(out))\n"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@measures_rss
def test_overwrites_and_updates_keep_memory_near_the_live_rows():
    out = run_child("""
        doc = '{"_collection":"t","v":"' + "z" * 10000 + '"}'
        db.put("t/other", doc)
        for i in range(20000):
            db.put("t/same", doc)
        for i in range(5000):
            db.execute(f"UPDATE t SET n = {i} WHERE _key = 'other'")
        measure("written")
        out["nodes"] = db.node_count()
        out["n"] = json.loads(db.get("t/other"))["n"]
        out["v"] = len(json.loads(db.get("t/same"))["v"])
    """)
    # 20,000 puts of 10 KB wrote 200 MB; two rows are live.
    assert out["written"] < 64 * MIB
    assert (out["nodes"], out["n"], out["v"]) == (2, 4999, 10000)


@measures_rss
def test_compact_gives_back_dead_bytes_at_once():
    # 3,000 rows of 10 KB put twice: the dead bytes equal the live ones,
    # which is not yet enough for the store to rewrite itself.
    out = run_child("""
        for rnd in range(2):
            for i in range(3000):
                db.put(f"t/{i}", json.dumps({"_collection": "t", "r": rnd, "v": "z" * 10000}))
        db.trim_memory()
        measure("before")
        db.compact()
        measure("compacted")
        out["rounds"] = sorted({json.loads(db.get(f"t/{i}"))["r"] for i in range(3000)})
    """)
    assert out["before"] - out["compacted"] > 20 * MIB
    assert out["rounds"] == [1]


@measures_rss
def test_removed_rows_are_given_back():
    out = run_child("""
        for i in range(4000):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "v": "z" * 10000}))
        measure("full")
        for i in range(4000):
            db.remove(f"t/{i}")
        db.trim_memory()
        measure("emptied")
        out["nodes"] = db.node_count()
    """)
    assert out["full"] - out["emptied"] > 20 * MIB
    assert out["nodes"] == 0


# ---------------------------------------------------------------- answers

# Slugs whose key sits in the stamped text (read from there) and slugs that
# cannot (an escaped quote, a hand-set `_id`), next to each other.
SLUGS = ["docs/plain", 'docs/quo"te', "docs/ünï", "docs/" + "k" * 300, "docs/handset"]
ROUNDS = 40
PAD = 6000  # ROUNDS rounds of every row put ~ 10 MB of dead bytes, past the floor


def doc(slug, n, rnd):
    d = {"_collection": "docs", "n": n, "rnd": rnd, "slug": slug, "pad": "p" * PAD}
    if slug.endswith("handset"):
        d["_id"] = "other-id"
    return json.dumps(d)


@pytest.fixture
def rewritten():
    db = quendal.DB()
    db.execute("CREATE INDEX ON docs USING btree (n)")
    for rnd in range(ROUNDS):
        for n in range(30):
            for slug in SLUGS:
                db.put(f"{slug}{n}", doc(f"{slug}{n}", n, rnd))
    for n in range(0, 30, 3):
        db.remove(f"{SLUGS[0]}{n}")
    db.link(f"{SLUGS[1]}1", f"{SLUGS[2]}1", "next")
    return db


LIVE = [(f"{s}{n}", n) for s in SLUGS for n in range(30) if not (s == SLUGS[0] and n % 3 == 0)]


def test_rows_read_back_after_the_payloads_move(rewritten):
    db = rewritten
    assert db.node_count() == len(LIVE)
    assert sorted(db.all_slugs()) == sorted(slug for slug, _ in LIVE)
    for slug, n in LIVE:
        got = json.loads(db.get(slug))
        assert (got["slug"], got["n"], got["rnd"]) == (slug, n, ROUNDS - 1)
    assert db.get(f"{SLUGS[0]}0") is None


@pytest.mark.parametrize("sql, expected", [
    # the field index
    ("SELECT slug FROM docs WHERE n = 7", sorted(f"{s}7" for s in SLUGS)),
    # a scan of every payload
    ("SELECT slug FROM docs WHERE slug LIKE '%quo%' AND n > 26", sorted(f'docs/quo"te{n}' for n in (27, 28, 29))),
    # the key of a slug read from its text
    ("SELECT slug FROM docs WHERE _key = 'ünï4'", ["docs/ünï4"]),
])
def test_queries_after_the_payloads_move(rewritten, sql, expected):
    assert sorted(json.loads(h.payload)["slug"] for h in rewritten.query(sql)) == expected


def test_edges_and_writes_after_the_payloads_move(rewritten):
    db = rewritten
    hits = db.query("SELECT b.slug FROM MATCH (a:docs)-[:next]->(b) WHERE a.n = 1")
    assert [json.loads(h.payload)["b.slug"] for h in hits] == [f"{SLUGS[2]}1"]
    db.put(f"{SLUGS[3]}5", doc("again", 5, ROUNDS))
    db.remove(f"{SLUGS[4]}5")
    assert json.loads(db.get(f"{SLUGS[3]}5"))["slug"] == "again"
    assert db.get(f"{SLUGS[4]}5") is None
    db.compact()
    assert json.loads(db.get(f"{SLUGS[3]}5"))["slug"] == "again"
    assert db.node_count() == len(SLUGS) * 30 - 10 - 1
