"""The README's advice on a fatal failure, run word for word: the block
under its marker, in a child process whose first log write fails (the
fault shim), catches the PanicException by its name, closes the handle and
opens the directory again, which then takes writes; an ordinary failure
goes to its OSError arm instead."""
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quendal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fault_sweep  # noqa: E402

SHIM = fault_sweep.default_shim()
pytestmark = pytest.mark.skipif(not os.path.exists(SHIM), reason="the fault shim is not built")

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"<!-- tests/fault/test_panic_advice\.py runs this block[^>]*-->\n *```python\n(.*?)^ *```",
                   re.S | re.M)

CHILD = """
import sys
import quendal
path, slug, text = sys.argv[1:]
db = quendal.DB(path)
{advice}
db.put("users/after", "{{}}")
print(db.all_slugs())
"""


def readme_advice():
    found = BLOCK.findall(README.read_text(encoding="utf-8"))
    assert len(found) == 1, "the README holds one marked panic block"
    return textwrap.dedent(found[0])


# After a failed fsync the frame was written, so the open replays it.
@pytest.mark.parametrize("fault, text, first_line, slugs", [
    ("write:1:EIO", '{"x": 1}', "fatal: quendal: WAL write failed \u2014 disk error", ["users/after"]),
    ("write:1:ENOSPC", '{"x": 1}', "fatal: quendal: WAL write failed \u2014 disk error", ["users/after"]),
    ("fsync:1:EIO", '{"x": 1}', "fatal: quendal: WAL fsync failed \u2014 disk error",
     ["users/ann", "users/after"]),
    (None, "{not json", "refused: key must be a string at line 1 column 2", ["users/after"]),
])
def test_the_readme_way_catches_a_panic_and_reopens(tmp_path, fault, text, first_line, slugs):
    d = str(tmp_path / "db")
    quendal.DB(d).close()  # the log exists: the child's open writes nothing
    env = dict(os.environ)
    if fault:
        env.update(LD_PRELOAD=SHIM, QD_FAULT_DIR=str(tmp_path), QD_FAULT=fault)
    program = CHILD.format(advice=readme_advice())
    child = subprocess.run([sys.executable, "-c", program, d, "users/ann", text],
                           capture_output=True, text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [first_line, repr(slugs)], child.stderr
