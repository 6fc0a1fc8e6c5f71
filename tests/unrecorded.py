"""A compacted directory turned into one as written before checkpoint.sums
existed, for the tests that hand-edit or delete checkpoint files and want
the files' own checks to speak rather than the record's (test_damage.py
covers the record).

Deleting checkpoint.sums alone no longer makes that directory: an open
that sees payloads.sums beside a checkpoint, or a log naming a checkpoint's
identity, knows the record was written and refuses its loss. A directory of
that age has neither, so both go too: payloads.sums is deleted and the
log's header gets back the 1 that older builds write after the magic."""
import os


def as_unrecorded(d):
    for name in ("checkpoint.sums", "payloads.sums"):
        path = os.path.join(d, name)
        if os.path.exists(path):
            os.remove(path)
    log = os.path.join(d, "wal.log")
    if os.path.exists(log):
        with open(log, "r+b") as f:
            if f.read(4) in (b"QDWB", b"QDWJ"):
                f.write(b"\x01\x00\x00\x00")
