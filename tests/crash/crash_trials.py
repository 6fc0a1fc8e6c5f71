"""Crash trials: a child process runs the seeded workload (workload.py) on
a directory database and writes one acknowledgement line per operation
after it returns; the parent kills it with SIGKILL at a random moment,
reopens the directory and checks that

  - the open succeeds, and sets no log aside as one of another checkpoint;
  - every acknowledged operation is there, with the default sync settings,
    and of the operation in flight nothing or some prefix of its calls
    (a batch has no all-or-nothing promise; a transaction has, and joins
    the mix with the statements that run one);
  - no edge is duplicated, no write appears that was never made: the
    whole state equals the reference's, an in-memory DB that replayed the
    same operations; a transaction is there whole once its COMMIT returned,
    absent before, and a rolled-back one never shows;
  - every answer through an index (ordered, hash, trigram, spatial) equals
    the scan's of a fresh copy of the nodes, and every SEARCH answer that
    of a search index built fresh from them;
  - in one trial of four, a compaction after the reopen leaves no *.tmp,
    wal.old or checkpoint.commit behind, and neither it nor a reopen after
    it changes the state.

A trial reuses the directory its predecessors left, so every open also
replays logs that earlier kills cut short. Every failure prints its seed
and trial; `crash_trials.py --seed S --trials N` runs the same workloads
and kill delays again (where a kill lands within them still varies with
the machine's timing).

Then each statement that writes many rows is killed midway on a table of
its own (statement_trials.py): it must come back whole or not at all.

    python tests/crash/crash_trials.py [--trials N] [--seed S] [--dir D] [--form F]
                                       [--statement-rows R] [--statement-kills K]
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quendal  # noqa: E402
import statement_trials  # noqa: E402
import workload  # noqa: E402

OPS_PER_TRIAL = 400

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[3])
import quendal, workload
d, seed = sys.argv[1], int(sys.argv[2])
db = quendal.DB(d)
print("open", flush=True)
for i, op in enumerate(workload.operations(seed, workload.OPS)):
    for call in op:
        workload.apply_quietly(db, call)
    print(i, flush=True)
db.close()
print("done", flush=True)
"""


def shim_path():
    """The fault shim beside the module's build, or None."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(quendal.__file__)))
    path = os.path.join(build, "fault", "libquendal_fault_shim.so")
    return path if os.path.exists(path) else None


# The calls of a payload file's rewrite inside a compaction: the copy's
# writes, the flushes of the new file and of its block sums, and their
# renames into place (after the commit); a later call on the same name
# falls in a later compaction's rewrite.
PAYLOAD_REWRITE_CALLS = [("payloads.bin.tmp", op) for op in ("write", "fsync", "rename")] + [
    ("payloads.sums.tmp", op) for op in ("write", "fsync", "rename")]


# The calls of a log's rotation after a checkpoint is installed: the
# rename of wal.log to wal.old comes before the new log and the mark in its
# header that names the new checkpoint; the deletion of wal.old after them.
LOG_ROTATION_CALLS = [("wal.old", "rename"), ("wal.old", "unlink")]


def kill_point(rng):
    """The fault shim's settings for a kill at a call, or None for a kill
    after a random delay. One trial in four kills the child while it waits
    at a chosen flush or rename of any checkpoint file, so that the kill
    lands between a write and the flush that makes it durable; one in
    eight at a call of a payload file's rewrite; one in eight at a call of
    a log's rotation, before or after the new log names its checkpoint."""
    r = rng.random()
    if r < 0.25:
        return {"QD_FAULT_DELAY": f"{rng.choice(['fsync', 'fsync', 'rename'])}:{rng.randrange(1, 300)}:5000"}
    if r < 0.375:
        name, op = rng.choice(PAYLOAD_REWRITE_CALLS)
        return {"QD_FAULT_NAME": name, "QD_FAULT_DELAY": f"{op}:{rng.randrange(1, 4)}:5000"}
    if r < 0.5:
        name, op = rng.choice(LOG_ROTATION_CALLS)
        return {"QD_FAULT_NAME": name, "QD_FAULT_DELAY": f"{op}:{rng.randrange(1, 4)}:5000"}
    return None


def run_child(directory, seed, rng, tally):
    """Runs the workload of `seed` and kills it (at a call chosen by
    kill_point, where the fault shim is built); the number of operations
    acknowledged, or None when the child failed on its own."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    shim = shim_path()
    point = kill_point(rng) if shim is not None else None
    at_call = point is not None
    if at_call:
        env.update(LD_PRELOAD=shim, QD_FAULT_DIR=os.path.realpath(directory), QD_FAULT_MARK="1", **point)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.replace("workload.OPS", str(OPS_PER_TRIAL)), directory, str(seed), here],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # Until the child has opened the database, or (a kill at a call) until
    # the shim says it waits at the chosen call, or until it ends.
    seen, waiting, opened = [], False, False
    for line in child.stdout:
        seen.append(line)
        waiting = line.startswith("QD_FAULT delayed")
        opened = opened or line.strip() == "open"
        if waiting or (opened and not at_call):
            break
    if not opened and not waiting:
        child.kill()
        out, err = child.stdout.read(), child.stderr.read()
        child.wait()
        return None, f"the child did not open: {''.join(seen)}{out}{err[-2000:]}"
    if not at_call:
        time.sleep(rng.random() * 0.25)
    tally["rewrite_kills"] += waiting and point.get("QD_FAULT_NAME", "").startswith("payloads")
    if waiting and point.get("QD_FAULT_NAME") == "wal.old":
        tally["mark_kills_" + point["QD_FAULT_DELAY"].split(":")[0]] += 1
    child.send_signal(signal.SIGKILL)
    # Read through the same buffered stream: the loop above may have
    # buffered later acknowledgements, which communicate() would skip.
    out, err = child.stdout.read(), child.stderr.read()
    child.wait()
    acked = [line for line in ("".join(seen) + out).split("\n") if line.strip().isdigit()]
    if child.returncode not in (-signal.SIGKILL, 0):
        return None, f"the child failed (exit {child.returncode}): {err[-2000:]}"
    return len(acked), None


def trial(directory, reference, seed, rng, tally):
    """One trial; None or the text of a finding."""
    acked, failure = run_child(directory, seed, rng, tally)
    if failure:
        return failure
    tally["acknowledged"] += acked
    tally["cut"] += acked < OPS_PER_TRIAL
    ops = workload.operations(seed, OPS_PER_TRIAL)
    for op in ops[:acked]:
        for call in op:
            workload.apply_quietly(reference, call)
    in_flight = ops[acked] if acked < len(ops) else None
    try:
        db = quendal.DB(directory)
    except Exception as e:  # the open must succeed
        return f"the reopen failed: {type(e).__name__}: {e}"
    try:
        diff = workload.settle(reference, db, in_flight)
        stale = sorted(n for n in os.listdir(directory) if ".stale-" in n)
        if not diff and stale:
            diff = f"the reopen set aside a log of this checkpoint as stale: {stale}"
        if not diff:
            diff = workload.index_difference(db)
        if not diff and rng.random() < 0.25:
            db, diff = compact_and_reopen(db, directory)
    finally:
        db.close()
    tally["transactions"] += sum(workload.is_transaction(op) for op in ops[:acked])
    if diff:
        return f"after {acked} acknowledged operations (in flight: {in_flight!r:.300}):\n{diff}"
    return None


def compact_and_reopen(db, directory):
    """Compacts and reopens; the handle open after it, and None or what
    differs: a leftover file, or a state the compaction or the reopen
    changed."""
    before = workload.state(db)
    db.compact()
    diff = leftovers(directory)
    if not diff and workload.state(db) != before:
        diff = "the compaction changed the state:\n" + workload.difference(workload.state(db), before)
    db.close()
    db = quendal.DB(directory)
    if not diff and workload.state(db) != before:
        diff = "the reopen after a compaction changed the state:\n" + workload.difference(workload.state(db), before)
    return db, diff


def leftovers(directory):
    """The files a finished compaction must not leave; None when none is."""
    names = sorted(n for n in os.listdir(directory)
                   if n.endswith(".tmp") or n in ("wal.old", "checkpoint.commit"))
    return f"left after a compaction: {names}" if names else None


JSON_LOG_HEADER = b"QDWJ\x01\x00\x00\x00"


def start_directory(directory, form):
    """An empty database directory whose log takes the given form: a log of
    just the JSON header is kept, and appended to, in the JSON form."""
    if form == "json":
        with open(os.path.join(directory, "wal.log"), "wb") as f:
            f.write(JSON_LOG_HEADER)


def run_trials(trials, seed, directory=None, log=print, form="binary"):
    """Runs `trials` trials from `seed` on a log of `form` ("binary" or
    "json"); returns the findings."""
    own = directory is None
    directory = directory or tempfile.mkdtemp(prefix="quendal-crash-")
    start_directory(directory, form)
    reference = quendal.DB()
    findings = []
    tally = {"acknowledged": 0, "cut": 0, "transactions": 0, "rewrite_kills": 0, "mark_kills_rename": 0,
             "mark_kills_unlink": 0}
    started = time.monotonic()
    try:
        for t in range(trials):
            trial_seed = seed * 100003 + t
            rng = random.Random(trial_seed)
            found = trial(directory, reference, trial_seed, rng, tally)
            if found:
                findings.append(f"trial seed {trial_seed}: {found}")
                log(f"FINDING (replay: crash_trials.py --seed {seed} --trials {t + 1}): {found}")
                # Later trials would compare against a reference that no
                # longer matches: start again from an empty directory.
                shutil.rmtree(directory)
                os.makedirs(directory)
                start_directory(directory, form)
                reference = quendal.DB()
    finally:
        if own:
            shutil.rmtree(directory, ignore_errors=True)
    log(f"crash trials ({form} log): {trials} trials in {time.monotonic() - started:.1f} s, "
        f"{tally['cut']} killed inside the workload ({tally['rewrite_kills']} while a compaction rewrote the "
        f"payload file, {tally['mark_kills_rename']} before and {tally['mark_kills_unlink']} after a rotated "
        f"log's mark), {tally['acknowledged']} acknowledged operations "
        f"checked ({tally['transactions']} transactions), {len(findings)} findings (lost or extra writes, "
        f"failed opens, wrong index answers, leftovers)")
    return findings


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--trials", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--dir", default=None)
    p.add_argument("--form", choices=["binary", "json", "both"], default="both",
                   help="the log's form; both: half the trials each")
    p.add_argument("--statement-rows", type=int, default=20000)
    p.add_argument("--statement-kills", type=int, default=10, help="kills per statement; 0 leaves them out")
    a = p.parse_args()
    forms = ["binary", "json"] if a.form == "both" else [a.form]
    findings = []
    for form in forms:
        findings += run_trials(a.trials // len(forms), a.seed, a.dir, form=form)
    if a.statement_kills:
        findings += statement_trials.run_statement_trials(a.statement_rows, a.statement_kills, a.seed)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
