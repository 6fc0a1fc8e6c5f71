"""The index files at a reopen: every index answers the same whether the
open loaded gin.bin and search.bin, rebuilt them because a file was
missing, damaged or stale, or rebuilt after the log changed nodes; and the
HNSW records of snapshot.json are installed or rebuilt without changing
VECTOR_NEAR. bm25.bin and spatialgrid.bin are never read, so damage to
them changes nothing either."""
import json
import math
import os
import shutil
import struct

import pytest

import quendal
from unrecorded import as_unrecorded

WORDS = ["kitten", "sitten", "kittens", "kiten", "sitting", "iktten", "cats", "dog", "river", "stone"]


def geometry(i):
    lon, lat = (i % 10) * 0.5, (i // 10) * 0.5
    if i % 4 == 0:
        ring = [[lon, lat], [lon + 0.3, lat], [lon + 0.3, lat + 0.3], [lon, lat + 0.3], [lon, lat]]
        return {"type": "Polygon", "coordinates": [ring]}
    return {"type": "Point", "coordinates": [lon, lat]}


def vector(i):
    return [math.cos(i * 0.7), math.sin(i * 0.7), (i % 5) / 5.0, 1.0]


def fill(db):
    for i in range(60):
        w = WORDS[i % len(WORDS)]
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "w": w, "title": f"{w} {i}",
                                        "body": f"{w} {WORDS[(i * 7) % len(WORDS)]} river",
                                        "geometry": geometry(i)}))
        db.put_vector(f"docs/{i}", "emb", vector(i))
    db.put("notes/x", json.dumps({"_collection": "notes", "title": "a kitten note"}))
    for sql in ["CREATE INDEX ON docs USING search (w, title)", "CREATE INDEX ON docs USING gin (title)",
                "CREATE INDEX ON docs USING bm25 (body)", "CREATE INDEX ON docs USING spatial (geometry)",
                "CREATE INDEX ON docs USING hnsw (emb)"]:
        db.execute(sql)


def keys(db, sql, params=None):
    return [h.slug for h in (db.query(sql, params) if params else db.query(sql))]


def answers(db):
    """Every index-served answer; row lists whose order no clause fixes are
    sorted, since a checkpoint puts members in node-id order."""
    out = {}
    for q in ["SEARCH('kitten')", "SEARCH('kitten', typo => 2)", "SEARCH('river stone')"]:
        out[q] = sorted(keys(db, f"SELECT _key FROM docs WHERE {q}"))
    out["score"] = sorted((h.slug, json.loads(h.payload)["s"]) for h in
                          db.query("SELECT SEARCH_SCORE('kitten') AS s FROM docs"))
    for c in ["docs", "notes"]:
        for op, p in [("LIKE", "%itte%"), ("ILIKE", "%KITTEN 1%"), ("LIKE", "stone 9"), ("LIKE", "%a%")]:
            out[c, op, p] = sorted(keys(db, f"SELECT _key FROM {c} WHERE title {op} $1", [p]))
    out["bm25"] = db.bm25_search("body", "stone river", 10)
    out["bm25 sql"] = sorted((h.slug, json.loads(h.payload)["s"]) for h in
                             db.query("SELECT BM25(body, 'kitten') AS s FROM docs"))
    out["dwithin"] = sorted(keys(db, "SELECT _key FROM docs WHERE ST_DWITHIN(geometry, POINT(1.1 1.1), 40000)"))
    out["contains"] = sorted(keys(db, "SELECT _key FROM docs WHERE ST_CONTAINS(geometry, POINT(2.1 0.6))"))
    out["knn"] = keys(db, "SELECT _key FROM docs ORDER BY ST_DISTANCE(geometry, POINT(1.2 2.3)) ASC LIMIT 5")
    out["near"] = keys(db, "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 5)", [[0.3, 0.9, 0.2, 1.0]])
    return out


def stamp(d, name):
    st = os.stat(os.path.join(d, name))
    return st.st_ino, st.st_mtime_ns, st.st_size


@pytest.fixture(scope="module")
def compacted(tmp_path_factory):
    """A compacted directory and the answers before the compaction."""
    d = str(tmp_path_factory.mktemp("idx") / "db")
    with quendal.DB(d) as db:
        fill(db)
        before = answers(db)
        db.compact()
    return d, before


@pytest.fixture
def copy(compacted, tmp_path):
    d = str(tmp_path / "db")
    shutil.copytree(compacted[0], d)
    return d


def test_a_reopen_loads_the_files_and_answers_alike(compacted, copy):
    stamps = {n: stamp(copy, n) for n in ("gin.bin", "search.bin", "bm25.bin", "spatialgrid.bin")}
    with quendal.DB(copy) as db:
        assert answers(db) == compacted[1]
    # Loaded, not rewritten; bm25.bin and spatialgrid.bin are never touched
    # by an open.
    assert {n: stamp(copy, n) for n in stamps} == stamps


def section_version_offset(data, name):
    """The offset of the first section's version: gin.bin has it after the
    field name, search.bin after the collection name and section magic."""
    (length,) = struct.unpack_from("<H", data, 12)
    return 14 + length + (8 if name == "search.bin" else 0)


def damage(path, name, how):
    data = open(path, "rb").read()
    if how == "missing":
        os.remove(path)
        return None
    if how == "cut to 11 bytes":
        data = data[:11]
    elif how == "cut inside a section":
        data = data[:len(data) // 2]
    elif how == "bad magic":
        data = b"X" + data[1:]
    elif how == "other version":
        at = section_version_offset(data, name)
        (version,) = struct.unpack_from("<I", data, at)
        data = data[:at] + struct.pack("<I", version + 1) + data[at + 4:]
    elif how == "garbage":
        data = bytes((b * 7 + 13) & 0xFF for b in data)
    open(path, "wb").write(data)
    return data


@pytest.mark.parametrize("name, how", [
    (name, how)
    for name in ("gin.bin", "search.bin")
    for how in ("missing", "cut to 11 bytes", "cut inside a section", "bad magic", "other version", "garbage")
] + [(name, how) for name in ("bm25.bin", "spatialgrid.bin") for how in ("missing", "garbage")])
def test_a_damaged_file_is_rebuilt_and_changes_no_answer(compacted, copy, name, how):
    path = os.path.join(copy, name)
    damaged = damage(path, name, how)
    with quendal.DB(copy) as db:
        assert answers(db) == compacted[1]
    if name in ("gin.bin", "search.bin"):
        # Rewritten from the rebuild; the next open loads it.
        assert open(path, "rb").read() != damaged
        first = stamp(copy, name)
        with quendal.DB(copy) as db:
            assert answers(db) == compacted[1]
        assert stamp(copy, name) == first
    elif damaged is not None:
        assert open(path, "rb").read() == damaged  # never read, never written by an open


@pytest.mark.parametrize("name", ["gin.bin", "search.bin"])
def test_a_file_of_an_earlier_checkpoint_is_not_trusted(tmp_path, name):
    """A file copied back from before a removal still names the removed
    node; the open refuses it and rebuilds. (BM25 forgets a removed node in
    place, keeping its terms' document counts until a rebuild, so the
    answers to compare with are those of a reopen.)"""
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        fill(db)
        db.compact()
        old = open(os.path.join(d, name), "rb").read()
        db.remove("docs/0")
        db.remove("notes/x")
        db.compact()
    pristine = str(tmp_path / "pristine")
    shutil.copytree(d, pristine)
    with quendal.DB(pristine) as db:
        want = answers(db)
    assert "docs/0" not in want["docs", "LIKE", "%itte%"] + want["SEARCH('kitten')"]
    open(os.path.join(d, name), "wb").write(old)
    with quendal.DB(d) as db:
        assert answers(db) == want
    assert open(os.path.join(d, name), "rb").read() != old


def test_a_put_before_the_reopen_rebuilds_and_rewrites(copy):
    with quendal.DB(copy) as db:
        db.put("docs/new", json.dumps({"_collection": "docs", "w": "kitten", "title": "new kitten",
                                       "body": "kitten", "geometry": {"type": "Point", "coordinates": [9, 9]}}))
        db.put_vector("docs/new", "emb", [0.3, 0.9, 0.2, 1.0])
        want = answers(db)
    stamps = {n: stamp(copy, n) for n in ("gin.bin", "search.bin")}
    with quendal.DB(copy) as db:
        got = answers(db)
    assert got == want
    for found in (got["SEARCH('kitten')"], got["docs", "LIKE", "%itte%"], got["near"]):
        assert "docs/new" in found
    assert all(stamp(copy, n) != s for n, s in stamps.items())


def test_declarations_after_a_checkpoint_hold_at_the_reopen(copy):
    with quendal.DB(copy) as db:
        db.execute("CREATE INDEX ON notes USING search (title)")
    with quendal.DB(copy) as db:
        assert keys(db, "SELECT _key FROM notes WHERE SEARCH('kitten')") == ["notes/x"]
        db.compact()
    with quendal.DB(copy) as db:
        assert keys(db, "SELECT _key FROM notes WHERE SEARCH('kitten')") == ["notes/x"]
        db.execute("DROP INDEX ON notes USING search (title)")
    with quendal.DB(copy) as db:
        assert keys(db, "SELECT _key FROM notes WHERE SEARCH('kitten')") == []


def read_snapshot(d):
    data = open(os.path.join(d, "snapshot.json"), "rb").read()
    return data[:16], json.loads(data[16:])


def write_snapshot(d, header, doc):
    """A snapshot.json written by hand, in a directory without the
    checkpoint's record of sums (which would refuse it as damaged)."""
    text = json.dumps(doc, separators=(",", ":")).encode()
    open(os.path.join(d, "snapshot.json"), "wb").write(header + text)
    as_unrecorded(d)


@pytest.mark.parametrize("change", [
    {"version": 2},
    {"graph": {"level_mult": 1e308}},
    {"graph": {"m": 1}},
    {"graph": {"entry_point": ["docs/0", 18446744073709551615]}},
])
def test_an_hnsw_record_that_cannot_be_trusted_is_rebuilt(compacted, copy, change):
    header, doc = read_snapshot(copy)
    (record,) = doc["hnsw_indexes"]
    for key, value in change.items():
        if isinstance(value, dict):
            for k, v in value.items():
                if k == "entry_point":
                    record["graph"][k] = [record["graph"][k][0], v[1]]
                else:
                    record["graph"][k] = v
        else:
            record[key] = value
    write_snapshot(copy, header, doc)
    with quendal.DB(copy) as db:
        assert answers(db)["near"] == compacted[1]["near"]
        db.compact()
    _, doc = read_snapshot(copy)
    (record,) = doc["hnsw_indexes"]
    assert record["version"] == 1 and record["graph"]["m"] == 16
    assert record["graph"]["level_mult"] == 0.36067376022224085


def test_an_index_file_that_cannot_be_written_fails_the_checkpoint_and_loses_nothing(copy):
    """A failing write of gin.bin.tmp fails compact() like any other file of
    the checkpoint (a failing disk never passes for a finished write); the
    old checkpoint and its whole log stay, and the reopen rebuilds."""
    with quendal.DB(copy) as db:
        os.mkdir(os.path.join(copy, "gin.bin.tmp"))
        db.put("docs/new", json.dumps({"_collection": "docs", "title": "qqkitten"}))
        with pytest.raises(IOError):
            db.compact()
    os.rmdir(os.path.join(copy, "gin.bin.tmp"))
    with quendal.DB(copy) as db:
        assert keys(db, "SELECT _key FROM docs WHERE title LIKE '%qqkit%'") == ["docs/new"]


def test_a_paged_open_answers_from_every_node(compacted, copy):
    """The paged open keeps its topology mapped until a query needs it; the
    indexes come up with the load, over every node, and the files it
    rewrites after a put still hold the compacted nodes."""
    with quendal.DB.open_paged(copy) as db:
        assert answers(db) == compacted[1]
    with quendal.DB.open_paged(copy) as db:
        db.put("docs/new", json.dumps({"_collection": "docs", "w": "kitten", "title": "zzkitten"}))
    with quendal.DB.open_paged(copy) as db:
        got = answers(db)
        assert set(got["SEARCH('kitten')"]) == set(compacted[1]["SEARCH('kitten')"]) | {"docs/new"}
    with quendal.DB(copy) as db:  # the rewritten files load and keep every node
        assert answers(db) == got


def test_a_read_only_open_writes_no_index_file(compacted, copy):
    with quendal.DB(copy) as db:
        db.put("docs/new", json.dumps({"_collection": "docs", "title": "zzkitten"}))
    os.remove(os.path.join(copy, "gin.bin"))
    before = {n: stamp(copy, n) for n in os.listdir(copy)}
    db = quendal.DB.open_read_only(copy)
    got = answers(db)
    assert "docs/new" in got["docs", "LIKE", "%itte%"]
    db.close()
    assert {n: stamp(copy, n) for n in os.listdir(copy)} == before
