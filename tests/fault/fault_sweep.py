"""The fault sweep: a failing disk must give an error, never a write
reported as done. A child runs a fixed scenario on a directory database
(the seeded workload of tests/crash/workload.py with one operation of
each kind added: a transaction, CREATE INDEX, SET WAL_FORMAT both ways
and a compaction; a close and a reopen in the middle, a close at the end) with the fault shim preloaded. The sweep
first counts the shim's calls of the scenario (open, write, fsync, rename,
ftruncate under the database directory), then runs it once per call with
that call failing (EIO; ENOSPC too for writes), each in a fresh process
and directory, and checks for every point:

  - the process does not crash, and finishes its scenario;
  - the operation during which the call failed raises (an OSError, or the
    panic exception with its disk-error text): an operation that returns
    after its own write or flush failed is a finding;
  - a reopen without the shim succeeds and shows every operation that
    returned, and of the failed one nothing or a prefix of its calls.

The child stops writing at the first failure (the log refuses writes after
one anyway) and closes the database.

    python tests/fault/fault_sweep.py [--reduced] [--shim PATH]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "crash"))

import quendal  # noqa: E402
import workload  # noqa: E402

OPS = ["open", "write", "fsync", "rename", "ftruncate"]

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[2])
import os, quendal, workload
d, first, second, compaction = sys.argv[1], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
ops = workload.sweep_scenario(first, second, compaction)

def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()

def open_db():
    try:
        return quendal.DB(d)
    except BaseException as e:
        say(f"fail open {type(e).__name__} {e}")
        return None

def close_db(db):
    try:
        db.close()
        return True
    except BaseException as e:
        say(f"fail close {type(e).__name__} {e}")
        return False

db = open_db()
i = 0
while db is not None and i < len(ops):
    op = ops[i]
    if op is None:
        db = open_db() if close_db(db) else None
        if db is not None:
            say(f"ack {i}")
        i += 1
        continue
    try:
        workload.apply(db, op)
    except BaseException as e:
        if isinstance(e, Exception) and not isinstance(e, OSError):
            say(f"refused {i}")  # the engine's own refusal of the call
        else:
            say(f"fail {i} {type(e).__name__} {e}")
            close_db(db)
            db = None
            break
    say(f"ack {i}")
    i += 1
if db is not None:
    close_db(db)
say("end")
"""

# (seeded operations before the reopen, after it, whether the fixed mix
# compacts): the reduced scenario of CI leaves the compaction to the
# crash trials and the long sweep.
FULL = (14, 8, True)
REDUCED = (6, 3, False)


def default_shim():
    """The shim beside the module's build: <build>/fault/."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(quendal.__file__)))
    return os.path.join(build, "fault", "libquendal_fault_shim.so")


def run_child(directory, shim, fault, counts_path, sizes):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    env["QD_FAULT_DIR"] = os.path.realpath(directory)
    env["QD_FAULT_MARK"] = "1"
    if fault:
        env["QD_FAULT"] = fault
    if counts_path:
        env["QD_FAULT_COUNT"] = counts_path
    crash_dir = os.path.join(os.path.dirname(HERE), "crash")
    return subprocess.run([sys.executable, "-c", CHILD, directory, crash_dir, str(sizes[0]), str(sizes[1]),
                           "1" if sizes[2] else "0"],
                          capture_output=True, text=True, env=env, timeout=120)


def count_calls(shim, sizes):
    d = tempfile.mkdtemp(prefix="quendal-fault-")
    counts = os.path.join(d, "..", os.path.basename(d) + ".counts")
    try:
        child = run_child(d, shim, None, counts, sizes)
        if child.returncode != 0 or not child.stdout.endswith("end\n"):
            raise RuntimeError(f"the scenario fails without faults: {child.stdout[-500:]}{child.stderr[-2000:]}")
        with open(counts) as f:
            return {name: int(n) for name, n in (line.split() for line in f)}
    finally:
        shutil.rmtree(d, ignore_errors=True)
        if os.path.exists(counts):
            os.remove(counts)


def scenario_ops(sizes):
    return workload.sweep_scenario(*sizes)


def check_point(shim, fault, sizes):
    """Runs the scenario with one failing call; None or a finding."""
    d = tempfile.mkdtemp(prefix="quendal-fault-")
    try:
        child = run_child(d, shim, fault, None, sizes)
        lines = child.stdout.splitlines()
        if child.returncode != 0 or "end" not in lines:
            return f"the process crashed (exit {child.returncode}): {child.stderr[-1500:]}"
        acked, failed_at, marked_during = [], None, None
        for line in lines:
            if line.startswith("QD_FAULT injected"):
                marked_during = len(acked) if failed_at is None else failed_at
            elif line.startswith("ack "):
                acked.append(int(line.split()[1]))
            elif line.startswith("fail ") and line.split()[1].isdigit():
                failed_at = int(line.split()[1])
            elif line.startswith("fail "):
                failed_at = failed_at if failed_at is not None else -1
        ops = scenario_ops(sizes)
        in_flight = None
        if failed_at is not None and failed_at >= 0:
            in_flight = ops[failed_at]
        # A fault during an operation that then returned: a write reported
        # as done although its own write or flush failed.
        if marked_during is not None and failed_at is None and marked_during in acked \
                and marked_during < len(ops):
            op = ops[marked_during]
            if op is not None:
                return f"operation {marked_during} ({op[0][0]}) returned although its call failed"
        reference = quendal.DB()
        for i in acked:
            if ops[i] is not None:
                for call in ops[i]:
                    workload.apply_quietly(reference, call)
        try:
            db = quendal.DB(d)
        except Exception as e:
            return f"the reopen without faults failed: {type(e).__name__}: {e}"
        try:
            diff = workload.settle(reference, db, in_flight)
        finally:
            db.close()
        if diff:
            return f"after {len(acked)} acknowledged operations:\n{diff}"
        return None
    finally:
        shutil.rmtree(d, ignore_errors=True)


def sweep(shim=None, reduced=False, log=print):
    shim = shim or default_shim()
    sizes = REDUCED if reduced else FULL
    counts = count_calls(shim, sizes)
    points = []
    for op in OPS:
        for n in range(1, counts.get(op, 0) + 1):
            points.append(f"{op}:{n}:EIO")
            if op == "write":
                points.append(f"{op}:{n}:ENOSPC")
    started = time.monotonic()
    findings = []
    for fault in points:
        found = check_point(shim, fault, sizes)
        if found:
            findings.append(f"{fault}: {found}")
            log(f"FINDING at {fault}: {found}")
    log(f"fault sweep: calls per kind {counts}; {len(points)} injection points in "
        f"{time.monotonic() - started:.1f} s, {len(findings)} findings "
        f"(crashes, writes reported as done, lost acknowledged writes)")
    return findings


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--reduced", action="store_true")
    p.add_argument("--shim", default=None)
    a = p.parse_args()
    sys.exit(1 if sweep(a.shim, a.reduced) else 0)


if __name__ == "__main__":
    main()
