"""Every script in examples/ runs to its end with the current interpreter
and prints, in order, the lines that the README shows as its output, so
that the README's excerpts stay true. The expected lines live in one place,
the README: each output block there follows a marker naming its script,
`<!-- output of examples/NAME.py -->` (`... with an S3 store -->` for the
run against an object store). The README's first Python block is a whole
program, the heart of quickstart.py, and prints exactly that script's
output block. A script leaves nothing behind: its working directory and its
temporary directory are empty once it has run."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quendal

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted(p.name for p in (ROOT / "examples").glob("*.py"))
README = ROOT / "README.md"
MARKER = re.compile(r"<!-- output of examples/(\S+\.py)( with an S3 store)? -->\n```text\n(.*?)```", re.S)


def excerpts():
    """{(script, with_s3): [lines]} from the README's output blocks."""
    found = {}
    for name, s3, block in MARKER.findall(README.read_text(encoding="utf-8")):
        found.setdefault((name, bool(s3)), []).extend(line for line in block.splitlines() if line.strip())
    return found


def run(script, tmp_path, extra_env=None):
    work, temp = tmp_path / "cwd", tmp_path / "tmp"
    work.mkdir()
    temp.mkdir()
    module_dir = str(Path(quendal.__file__).resolve().parent)
    env = dict(os.environ, TMPDIR=str(temp), **(extra_env or {}))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    for key in ("QUENDAL_S3_URL", "QUENDAL_S3_ENDPOINT"):
        if not extra_env or key not in extra_env:
            env.pop(key, None)
    done = subprocess.run([sys.executable, str(script)], cwd=work, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert list(work.iterdir()) == [] and list(temp.iterdir()) == []
    return done.stdout.splitlines()


def assert_prints_in_order(output, expected):
    at = 0
    for line in expected:
        while at < len(output) and output[at] != line:
            at += 1
        assert at < len(output), f"missing, or out of order: {line!r}\noutput:\n" + "\n".join(output)
        at += 1


def test_every_example_has_a_readme_excerpt_and_every_excerpt_a_script():
    shown = {name for name, _ in excerpts()}
    assert shown == set(EXAMPLES)


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_prints_what_the_readme_shows(name, tmp_path):
    assert_prints_in_order(run(ROOT / "examples" / name, tmp_path), excerpts()[(name, False)])


def test_the_readme_first_example_is_a_whole_program(tmp_path):
    code = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S).group(1)
    program = tmp_path / "first.py"
    program.write_text(code, encoding="utf-8")
    assert run(program, tmp_path) == excerpts()[("quickstart.py", False)]


def test_opens_example_against_an_object_store(tmp_path):
    s3_server = pytest.importorskip("s3_server")
    server = s3_server.S3Server()
    try:
        server.s3.create_bucket(Bucket="examples")
        env = {"QUENDAL_S3_URL": "s3://examples/tour", "QUENDAL_S3_ENDPOINT": server.endpoint,
               "AWS_ACCESS_KEY_ID": server.key_id, "AWS_SECRET_ACCESS_KEY": server.secret,
               "AWS_REGION": s3_server.REGION}
        output = run(ROOT / "examples" / "opens.py", tmp_path, env)
    finally:
        server.stop()
    assert_prints_in_order(output, excerpts()[("opens.py", True)])
