"""Read-only opens beside a writer process that writes and compacts in a
loop never fail, print no notice (nothing is damaged: an index file that a
compaction replaced under the open is no damage) and always see one state: the writer rewrites documents
d/0 .. d/N-1 in key order with its round number and compacts after every
round, so any state an open may see has the keys' rounds non-increasing
by key, at most one apart. A mix of two checkpoints' files (nodes of one,
payloads or index files of another) breaks that or fails the open.

The readers run for 30 seconds, several processes at once.
(A paged open takes db.lock like every writable open, so beside a live
writer it is refused by the lock, by design; it is not run here.)
"""
import json
import os
import subprocess
import sys
import time

import quendal

N = 30
SECONDS = 30

WRITER = r"""
import json, sys, time
import quendal
path, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.time() + seconds
rounds = 0
with quendal.DB(path) as db:
    while time.time() < end:
        rounds += 1
        for k in range(n):
            db.put(f"d/{k}", json.dumps({"_collection": "d", "round": rounds, "pad": "x" * (k * 7)}))
        db.compact()
print(rounds)
"""

READER = r"""
import json, sys, time
import quendal
path, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.time() + seconds
opens = failures = 0
problems = []
while time.time() < end:
    try:
        db = quendal.DB.open_read_only(path)
    except IOError as e:
        failures += 1
        problems.append("open: " + str(e))
        continue
    opens += 1
    try:
        rounds = []
        for k in range(n):
            doc = db.get(f"d/{k}")
            rounds.append(json.loads(doc)["round"] if doc else -1)
        count = json.loads(db.query("SELECT COUNT(*) AS c FROM d")[0].payload)["c"]
        ok = all(a >= b for a, b in zip(rounds, rounds[1:])) and rounds[0] - rounds[-1] <= 1
        if not ok or min(rounds) < 0 or count != n:
            problems.append(f"mixed state: {rounds} count {count}")
    finally:
        db.close()
print(json.dumps({"opens": opens, "failures": failures, "problems": problems[:5]}))
"""


def test_read_only_opens_beside_a_compacting_writer(tmp_path):
    path = str(tmp_path / "db")
    with quendal.DB(path) as db:
        for k in range(N):
            db.put(f"d/{k}", json.dumps({"_collection": "d", "round": 0, "pad": ""}))
        db.execute("CREATE INDEX ON d USING btree (round)")
        db.compact()
    env = dict(os.environ)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, str(N), str(SECONDS)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    time.sleep(0.2)
    readers = [subprocess.Popen([sys.executable, "-c", READER, path, str(N), str(SECONDS - 0.5)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
               for _ in range(3)]
    results, notices = [], []
    for r in readers:
        out, err = r.communicate(timeout=SECONDS + 60)
        assert r.returncode == 0, err
        results.append(json.loads(out))
        notices += [line for line in err.splitlines() if line.startswith("quendal:")]
    out, err = writer.communicate(timeout=SECONDS + 60)
    assert writer.returncode == 0, err
    assert int(out) >= 5  # the writer compacted many times meanwhile
    assert sum(r["opens"] for r in results) >= 30
    assert [p for r in results for p in r["problems"]] == []
    assert sum(r["failures"] for r in results) == 0
    assert (len(notices), sorted(set(notices))[:5]) == (0, [])
