"""Statement crash trials: one statement that writes many rows, killed
midway, must come back whole or not at all.

For each statement a base directory holds a table `t` of ROWS rows
({"n": 0 or 1}). A child opens a copy, runs the statement's preparation
(untimed), says "go", runs the statement and says "done"; the parent
kills it with SIGKILL at a random moment within the statement's run (its
length measured first on a run that is not killed), reopens the copy and
checks that the state is the one before the statement or the one after
it: the rows of t, u and v and the edges into x/1, compared whole. A
state between the two, or a text on stderr other than the log notices
(a group cut short, a torn frame), is a finding.

    python tests/crash/statement_trials.py [--rows N] [--kills K] [--seed S]
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import quendal

# name -> (preparation, statement); the preparation runs in the child
# before "go" and is part of the state before.
STATEMENTS = {
    "delete": ("", "DELETE FROM t WHERE n = 0"),
    "update": ("", "UPDATE t SET m = 7 WHERE n = 0"),
    "insert": ("", None),  # a multi-row INSERT of every row of t into u, made below
    "match_insert": ("", "MATCH (p:t) WHERE p.n < 1 INSERT (p)-[:R]->('x/1')"),
    "create_view": ("", "CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t"),
    # The definition lives as long as the handle: CREATE comes first, then
    # a change of the source, so that the refreshed rows differ from the
    # old ones in every other row.
    "refresh_view": ("CREATE MATERIALIZED VIEW v AS SELECT _key, n FROM t; UPDATE t SET n = 5 WHERE n = 0",
                     "REFRESH MATERIALIZED VIEW v"),
}

CHILD = r"""
import json, sys
import quendal
d = sys.argv[1]
with open(sys.argv[2]) as f:
    prep, statement = json.load(f)
db = quendal.DB(d)
for s in filter(None, (p.strip() for p in prep.split(";"))):
    db.execute(s)
print("go", flush=True)
if statement:
    db.execute(statement)
print("done", flush=True)
db.close()
"""

# The notices an open may print after a kill: a group cut short, a frame
# torn by the kill and the bytes set aside after it.
NOTICES = ("quendal: WAL at", "quendal: the bytes after it")


def insert_statement(rows):
    values = ", ".join(f"('{i}', {i % 2})" for i in range(rows))
    return f"INSERT INTO u (_key, n) VALUES {values}"


def statement_of(name, rows):
    prep, statement = STATEMENTS[name]
    return prep, statement if statement is not None else insert_statement(rows)


def make_base(directory, rows):
    db = quendal.DB(directory)
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i % 2})) for i in range(rows)])
    db.compact()
    db.close()


def _rows(db, table):
    hits = db.query(f"SELECT * FROM {table}")
    docs = sorted((h.slug, json.dumps({k: v for k, v in json.loads(h.payload).items() if not k.startswith("_")},
                                      sort_keys=True)) for h in hits)
    return len(docs), hashlib.sha256(repr(docs).encode()).hexdigest()[:16]


def state(directory):
    """The reopened directory's rows and edges, and what the open wrote on
    stderr (the notices go to the process's own stderr, caught here)."""
    with tempfile.TemporaryFile() as caught:
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            db = quendal.DB(directory)
            out = {t: _rows(db, t) for t in ("t", "u", "v")}
            out["edges"] = len(db.edges_to("x/1"))
            db.close()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        return out, caught.read().decode(errors="replace")


def run_child(directory, prep, statement, kill_after=None):
    """Runs the statement in a child; kills it `kill_after` seconds after
    "go" (None: lets it finish). Returns (seconds from go to done or to the
    kill, whether it finished, stderr)."""
    # The texts go in a file: a multi-row INSERT is longer than an argument may be.
    texts = directory + ".json"
    with open(texts, "w") as f:
        json.dump([prep, statement], f)
    child = subprocess.Popen([sys.executable, "-c", CHILD, directory, texts],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    if line.strip() != "go":
        child.kill()
        _, err = child.communicate()
        raise RuntimeError(f"the child did not start: {line}{err[-2000:]}")
    started = time.monotonic()
    if kill_after is None:
        finished = child.stdout.readline().strip() == "done"
        took = time.monotonic() - started
        _, err = child.communicate()
        os.remove(texts)
        return took, finished, err
    try:
        child.wait(timeout=kill_after)
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGKILL)
    out, err = child.communicate()
    os.remove(texts)
    return time.monotonic() - started, "done" in out, err


def trials_for(name, base, work, rows, kills, rng, log):
    """The findings of `kills` killed runs of one statement."""
    prep, statement = statement_of(name, rows)
    findings = []
    before_dir, after_dir = os.path.join(work, "before"), os.path.join(work, "after")
    for d in (before_dir, after_dir):
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(base, d)
    # The state before: the preparation alone.
    if prep:
        run_child(before_dir, prep, "")
    before, _ = state(before_dir)
    took, finished, err = run_child(after_dir, prep, statement)
    if not finished:
        return [f"{name}: the statement failed unkilled: {err[-2000:]}"]
    after, _ = state(after_dir)
    if before == after:
        return [f"{name}: the statement changed nothing"]
    seen = {"before": 0, "after": 0, "cut": 0}
    for k in range(kills):
        d = os.path.join(work, f"kill-{k}")
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(base, d)
        delay = rng.random() * took
        run_child(d, prep, statement, kill_after=delay)
        got, err = state(d)
        stray = [line for line in err.splitlines() if line and not line.startswith(NOTICES)]
        seen["cut"] += "incomplete transaction" in err
        if got == before:
            seen["before"] += 1
        elif got == after:
            seen["after"] += 1
        else:
            findings.append(f"{name}: killed {delay:.3f} s into a {took:.3f} s run, the reopen shows {got}, "
                            f"neither {before} nor {after}")
        if stray:
            findings.append(f"{name}: the reopen wrote {stray}")
        shutil.rmtree(d, ignore_errors=True)
    between = kills - seen["before"] - seen["after"]
    log(f"  {name}: {took:.2f} s unkilled; {kills} kills: {seen['before']} before ({seen['cut']} of them with "
        f"a group cut short), {seen['after']} after, {between} between")
    return findings


def run_statement_trials(rows=20000, kills=10, seed=1, names=None, log=print):
    """Kills each statement `kills` times on `rows` rows; the findings."""
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="quendal-statements-")
    findings = []
    started = time.monotonic()
    try:
        base = os.path.join(work, "base")
        make_base(base, rows)
        for name in names or list(STATEMENTS):
            findings += trials_for(name, base, work, rows, kills, rng, log)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log(f"statement trials: {rows} rows, {kills} kills per statement, {time.monotonic() - started:.1f} s, "
        f"{len(findings)} findings (states between before and after)")
    for f in findings:
        log("FINDING: " + f)
    return findings


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=20000)
    p.add_argument("--kills", type=int, default=10)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    sys.exit(1 if run_statement_trials(a.rows, a.kills, a.seed) else 0)


if __name__ == "__main__":
    main()
