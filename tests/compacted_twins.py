"""A compacted database directory and a byte-for-byte copy of it, for the
paged tests that hold a paged handle on one against a full open of the
other and compare their answers."""
import json
import shutil


def compacted_twins(tmp_path, fill, open_db):
    """Fills a database at tmp_path/a with `fill`, compacts it, copies the
    directory to tmp_path/b and returns both paths. `open_db` opens a
    writable handle on a path."""
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    with open_db(a) as db:
        fill(db)
        db.compact()
    shutil.copytree(a, b)
    return a, b


def stamps_out(payload):
    """A document without the stamps the two handles write at their own
    times; None stays None."""
    if payload is None:
        return None
    v = json.loads(payload)
    for k in ("_updated_unix", "_created_unix"):
        v.pop(k, None)
    return v


def edge_rows(es):
    """Edge hits as sortable tuples."""
    return sorted((str(e.from_slug), str(e.to_slug), e.edge_type, str(e.meta_json)) for e in es)
