"""A WHERE decides all the OR, NOT and IS NULL tests it makes of a node,
and the filters beside them, from one read of the node's payload, however
many branches name its fields; and a long scan of such a WHERE stops at
Ctrl-C with KeyboardInterrupt, leaving the handle usable."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")

N = 300


def doc(i):
    d = {"_collection": "t", "w": i, "g": i % 7, "a": {"b": i % 5}, "s": f"s{i}", "n": None if i % 11 == 0 else i}
    if i % 2 == 0:
        d["m"] = i
    return d


DOCS = [doc(i) for i in range(N)]

CASES = {
    "three equalities": ("w = 3 OR w = 5 OR w = 250", lambda d: d["w"] in (3, 5, 250)),
    "a hundred equalities": (" OR ".join(f"w = {v}" for v in range(100, 200)), lambda d: 100 <= d["w"] < 200),
    "an AND list around OR and NOT": (
        "g = 1 AND (w < 50 OR s LIKE 's26%') AND NOT (w = 1 OR w = 8) AND n IS NOT NULL AND w != 2",
        lambda d: (d["g"] == 1 and (d["w"] < 50 or d["s"].startswith("s26")) and d["w"] not in (1, 8)
                   and d["n"] is not None and d["w"] != 2)),
    "NOT around OR with LIKE": ("NOT (g = 2 OR s LIKE 's1%')", lambda d: not (d["g"] == 2 or d["s"].startswith("s1"))),
    "IS NULL of a missing member": ("m IS NULL OR w IN (1, 2, 3)", lambda d: "m" not in d or d["w"] in (1, 2, 3)),
    "branches of two tests": ("(g = 3 AND w > 200) OR (g = 4 AND m IS NOT NULL)",
                              lambda d: (d["g"] == 3 and d["w"] > 200) or (d["g"] == 4 and "m" in d)),
    "JSON paths": ("a->>'b' = '1' OR a->'b' = 3 OR w = 7", lambda d: d["a"]["b"] in (1, 3) or d["w"] == 7),
}


@pytest.fixture(scope="module")
def db():
    db = probe.new_db()  # the probe counts the reads of its own DB class
    db.put_many([(f"t/{d['w']}", json.dumps(d)) for d in DOCS])
    return db


@pytest.mark.parametrize("name", list(CASES))
def test_each_node_is_read_once_for_the_whole_where(db, name):
    where, keep = CASES[name]
    before = probe.payload_reads(db)
    hits = db.query(f"SELECT w FROM t WHERE {where}")
    reads = probe.payload_reads(db) - before
    assert sorted(json.loads(h.payload)["w"] for h in hits) == [d["w"] for d in DOCS if keep(d)]
    # One read per node for the WHERE, one per row for its output.
    assert reads <= N + len(hits)


def test_the_or_and_the_in_list_agree(db):
    values = list(range(40, 140, 3))
    in_list = db.query(f"SELECT w FROM t WHERE w IN ({', '.join(map(str, values))})")
    chain = db.query("SELECT w FROM t WHERE " + " OR ".join(f"w = {v}" for v in values))
    assert [h.payload for h in chain] == [h.payload for h in in_list]


# A child process builds a table and runs a WHERE that would take minutes;
# the test interrupts it as Ctrl-C does, by SIGINT.
CHILD = textwrap.dedent("""
    import json, sys
    import quendal
    db = quendal.DB()
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "w": i, "a": {"b": i}})) for i in range(100000)])
    where = " OR ".join(sys.argv[1] % -v for v in range(20000))
    try:
        print("ready", flush=True)
        db.query("SELECT w FROM t WHERE " + where)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(len(db.query("SELECT w FROM t WHERE w = 5")), flush=True)
""")


@pytest.mark.parametrize("test", ["w = %d", "a->'b' = %d"], ids=["members", "whole payload"])
def test_ctrl_c_stops_a_long_where(test):
    child = subprocess.Popen([sys.executable, "-c", CHILD, test], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # into the scan, which takes minutes
        child.send_signal(signal.SIGINT)
        out = child.communicate(timeout=60)[0].split()
    finally:
        child.kill()
    assert out == ["interrupted", "1"]
