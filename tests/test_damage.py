"""Damage to the files of a compacted directory is never silent.

One table: every file of a small compacted directory that holds every kind
of checkpoint file (the topology files, payloads.bin and payloads.sums, the
field-table copies, a field-index file, gin.bin, search.bin, bm25.bin, spatialgrid.bin,
snapshot.json, checkpoint.sums) and a log with writes after the
checkpoint, each damaged in six ways (a flipped byte at the start, the
middle and the end, truncation to half and to nothing, deletion), each
opened in the three modes; and a second table of damage that takes more
than one file: a log of the directory's earlier checkpoint copied over the
current one, checkpoint.sums deleted together with damage it would have
found. Every run ends in one of three outcomes:
  - the same answers as the undamaged directory;
  - an IOError whose text names the damaged file;
  - a documented recovery, its notice on standard error naming the file.
"""
import json
import os
import shutil

import pytest

import quendal

KINDS = ["flip_start", "flip_middle", "flip_end", "half", "zero", "delete"]
MODES = {"full": quendal.DB, "paged": quendal.DB.open_paged, "read_only": quendal.DB.open_read_only}

WORDS = ["kitten", "river", "stone", "garden", "window", "silver"]


def document(i, title=None):
    w = WORDS[i % len(WORDS)]
    # The pad spreads payloads.bin over several 64 KiB blocks of sums, so
    # that a flip lands in a full block as well as in the last one.
    return json.dumps({
        "_collection": "docs", "n": i, "title": title or f"{w} {i}", "body": f"{w} {WORDS[(i * 5) % 6]}",
        "pad": "p" * 5000,
        "geometry": {"type": "Point", "coordinates": [(i % 8) * 0.5, (i // 8) * 0.5]}})


def fill(db):
    for sql in ["CREATE INDEX ON docs USING btree (n)", "CREATE INDEX ON docs USING search (title)",
                "CREATE INDEX ON docs USING gin (title)", "CREATE INDEX ON docs USING bm25 (body)",
                "CREATE INDEX ON docs USING spatial (geometry)"]:
        db.execute(sql)
    for i in range(40):
        db.put(f"docs/{i}", document(i))
    for i in range(39):
        db.link(f"docs/{i}", f"docs/{i + 1}", "next")
    db.link_meta("docs/0", "docs/7", "likes", '{"stars": 4}')


def later_writes(db):
    db.put("docs/100", json.dumps({"_collection": "docs", "n": 100, "title": "late kitten", "body": "late",
                                   "geometry": {"type": "Point", "coordinates": [9, 9]}}))
    db.link("docs/100", "docs/0", "next")


def answers(db):
    out = {"count": db.query("SELECT COUNT(*) AS c FROM docs")[0].payload,
           "edges": db.edge_count()}
    for slug in ["docs/0", "docs/13", "docs/39", "docs/100"]:
        out[slug] = db.get(slug)
        out[slug, "out"] = sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(slug))
        out[slug, "in"] = sorted((e.from_slug, e.edge_type) for e in db.edges_to(slug))
    for sql in ["SELECT _key, n FROM docs WHERE n >= 10 AND n < 20 ORDER BY n",
                "SELECT _key FROM docs ORDER BY n DESC LIMIT 5",
                "SELECT _key FROM docs WHERE SEARCH('kitten')",
                "SELECT _key FROM docs WHERE title LIKE '%ston%'",
                "SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(1 1), 60000)"]:
        out[sql] = sorted(h.payload for h in db.query(sql))
    out["bm25"] = db.bm25_search("body", "river stone", 10)
    return out


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("damage") / "db")
    with quendal.DB(d) as db:
        fill(db)
        db.compact()
        # A log of that first checkpoint, kept for the stale-log row: its
        # change is undone before the checkpoint the table damages.
        db.put("docs/13", document(13, "stale title"))
        db.unlink("docs/0", "docs/1", "next")
        shutil.copy(os.path.join(d, "wal.log"), stale_log_path(d))
        db.put("docs/13", document(13))
        db.link("docs/0", "docs/1", "next")
        db.compact()
        later_writes(db)
    expected = {}
    for mode, open_db in MODES.items():
        copy = d + "-" + mode
        shutil.copytree(d, copy)
        with open_db(copy) as db:
            expected[mode] = answers(db)
    assert expected["full"] == expected["paged"] == expected["read_only"]
    names = sorted(n for n in os.listdir(d) if n != "db.lock")
    return d, names, expected["full"]


def stale_log_path(d):
    return d + "-stale.log"


def flip(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x5A]))


def damage(path, kind):
    size = os.path.getsize(path)
    if kind == "delete":
        os.remove(path)
    elif kind in ("half", "zero"):
        os.truncate(path, size // 2 if kind == "half" else 0)
    elif size:
        flip(path, {"flip_start": 0, "flip_middle": size // 2, "flip_end": size - 1}[kind])




def named(text, name):
    return name in text or (name.startswith("field_table.bin") and "field_table.bin" in text)


# The names the table expects; a file kind missing from the fixture would
# leave a row of the table untested.
# (The field-table copies are written only with binary payload records,
# which this build's handles do not write; the check treats them as spare
# copies of one another.)
EXPECTED_FILES = {"snapshot.json", "checkpoint.sums", "payloads.bin", "payloads.sums", "wal.log", "nodes.bin", "adj_fwd.bin", "adj_rev.bin",
                  "idx.bin", "slugs.bin", "dict.bin", "spatial.bin", "edgemeta.bin", "collections.bin",
                  "gin.bin", "search.bin", "bm25.bin", "spatialgrid.bin"}


def test_the_fixture_holds_every_file_kind(original):
    names = set(original[1])
    assert EXPECTED_FILES <= names
    assert any(n.startswith("fieldidx_") for n in names)
    assert os.path.getsize(os.path.join(original[0], "payloads.bin")) > 2 * 65536


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("kind", KINDS)
def test_damage_is_never_silent(original, tmp_path, capfd, mode, kind):
    d, names, expected = original
    silent = []
    for name in names:
        copy = str(tmp_path / name)
        shutil.copytree(d, copy)
        damage(os.path.join(copy, name), kind)
        capfd.readouterr()
        try:
            with MODES[mode](copy) as db:
                got = answers(db)
        except IOError as e:
            if not named(str(e), name):
                silent.append((name, "error without the file's name: " + str(e)))
            continue
        err = capfd.readouterr().err
        if got != expected and not named(err, name):
            diff = sorted(str(k) for k in expected if got.get(k) != expected[k])
            silent.append((name, "answers differ without a notice: " + ", ".join(diff[:3])))
        shutil.rmtree(copy)
    assert silent == []


def copy_stale_log(d, copy):
    shutil.copy(stale_log_path(d), os.path.join(copy, "wal.log"))


def lose_sums_and_flip(*names):
    """checkpoint.sums deleted, and a byte flipped in the middle of each of
    `names` (payloads.bin: in a full block of sums)."""
    def damage_both(d, copy):
        os.remove(os.path.join(copy, "checkpoint.sums"))
        for name in names:
            path = os.path.join(copy, name)
            flip(path, 70000 if name == "payloads.bin" else os.path.getsize(path) // 2)
    return damage_both


def lose_both_sums_and_flip_payloads(d, copy):
    os.remove(os.path.join(copy, "payloads.sums"))
    lose_sums_and_flip("payloads.bin")(d, copy)


# Each row: the damage, and the names a refusal or a notice may give.
COMBINED = {
    "stale_log": (copy_stale_log, ["wal.log"]),
    "sums_lost_payload_flipped": (lose_sums_and_flip("payloads.bin"), ["checkpoint.sums", "payloads.bin"]),
    "both_sums_lost_payload_flipped": (lose_both_sums_and_flip_payloads, ["checkpoint.sums", "payloads.bin"]),
    "sums_lost_slugs_flipped": (lose_sums_and_flip("slugs.bin"), ["checkpoint.sums", "slugs.bin"]),
}


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("row", list(COMBINED))
def test_combined_damage_is_never_silent(original, tmp_path, capfd, mode, row):
    d, _, expected = original
    damage_files, names = COMBINED[row]
    copy = str(tmp_path / "db")
    shutil.copytree(d, copy)
    damage_files(d, copy)
    capfd.readouterr()
    try:
        with MODES[mode](copy) as db:
            got = answers(db)
    except IOError as e:
        assert any(named(str(e), name) for name in names), str(e)
        return
    err = capfd.readouterr().err
    assert got == expected or any(named(err, name) for name in names), err
    if row == "stale_log":
        # Set aside (or left, by a read-only open) with its notice: the
        # answers are the checkpoint's, without the stale log's changes
        # (nor the writes of the log it replaced, which the notice says).
        assert "follows another checkpoint" in err
        assert "stale title" not in got["docs/13"] and ("docs/1", "next", None) in got["docs/0", "out"]
