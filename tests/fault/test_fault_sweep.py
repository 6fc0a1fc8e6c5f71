"""The reduced fault sweep (fault_sweep.py; `make fault-sweep` runs the
whole scenario), and the texts a failing log write and flush raise."""
import os
import subprocess
import sys

import pytest

import quendal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fault_sweep  # noqa: E402

SHIM = fault_sweep.default_shim()
pytestmark = pytest.mark.skipif(not os.path.exists(SHIM), reason="the fault shim is not built")

PUTS = r"""
import sys
import quendal
db = quendal.DB(sys.argv[1])
for i in range(2):
    try:
        db.put(f"a/{i}", "{}")
        print("ack", i, flush=True)
    except BaseException as e:
        print(type(e).__name__, str(e), flush=True)
"""


# A put appends its log frame, flushes it, then writes its payload.
@pytest.mark.parametrize("fault, text", [
    ("write:1:EIO", "quendal: WAL write failed \u2014 disk error"),
    ("write:1:ENOSPC", "quendal: WAL write failed \u2014 disk error"),
    ("fsync:1:EIO", "quendal: WAL fsync failed \u2014 disk error"),
    ("write:2:EIO", "quendal: payload disk write failed: Input/output error"),
    ("write:2:ENOSPC", "quendal: payload disk write failed: No space left on device"),
])
def test_a_failing_disk_raises_and_later_writes_are_refused(tmp_path, fault, text):
    d = str(tmp_path / "db")
    quendal.DB(d).close()  # the log exists: the open writes nothing
    env = dict(os.environ, LD_PRELOAD=SHIM, QD_FAULT_DIR=str(tmp_path), QD_FAULT=fault)
    child = subprocess.run([sys.executable, "-c", PUTS, d], capture_output=True, text=True, env=env)
    assert child.stdout.splitlines() == [
        f"PanicException {text}",
        "PanicException quendal: WAL is unusable after an earlier failure \u2014 reopen the database",
    ], child.stderr


def test_reduced_sweep_finds_nothing(capfd):
    findings = fault_sweep.sweep(SHIM, reduced=True)
    capfd.readouterr()
    assert findings == []
