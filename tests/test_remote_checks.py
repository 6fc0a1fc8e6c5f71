"""A remote handle checks what it serves as a local handle does, and its
client rides out a passing fault of the store.

Against the moto server on loopback (tests/s3_server.py):
  - a publication copied from a damaged directory: checkpoint.sums, as
    published beside the other objects, finds the damage at the open with
    the directory open's own text, or rebuilds an index file with the
    directory open's notice;
  - a flipped byte in the payloads.bin object: the block sums of
    payloads.sums fail the read that touches it with the offset of its
    block, and no changed text comes back;
  - through a proxy that plans faults: a 5xx, a throttling answer or a
    dropped connection is retried, a 4xx is not, a server that keeps
    failing fails the call within 2 s; and a budget of 0 fetches each
    block once per call.
"""

import json
import os
import shutil
import time

import pytest

import quendal
from s3_server import REGION, FaultProxy, publish, server  # noqa: F401 (the fixture)

BLOCK = 65536


@pytest.fixture(scope="module")
def bucket(server):
    server.s3.create_bucket(Bucket="chk")
    return "chk"


WORDS = ["amber", "basalt", "cobalt", "dune", "ember", "fjord"]


def build(d, bm25=False):
    """60 documents of about 3.5 KiB (payloads.bin: three full blocks and
    a partial one) under GIN and search indexes on their titles, edges with
    attributes, compacted. With `bm25`, a BM25 and a spatial index too, so
    that the open reads every payload."""
    with quendal.DB(d) as db:
        db.execute("CREATE TABLE docs (title TEXT, n INTEGER, loc GEO)")
        for i in range(60):
            db.put(f"docs/d{i}", json.dumps({
                "_collection": "docs", "title": f"{WORDS[i % 6]} {WORDS[(i * 5) % 6]} {i}", "n": i,
                "pad": "p" * 3500, "loc": {"type": "Point", "coordinates": [i * 0.01, 40 + i * 0.01]}}))
        for i in range(59):
            db.link_meta(f"docs/d{i}", f"docs/d{i + 1}", "next", json.dumps({"w": i}))
        for kind, field in [("gin", "title"), ("search", "title")] + \
                ([("bm25", "title"), ("spatial", "loc")] if bm25 else []):
            db.execute(f"CREATE INDEX ON docs USING {kind} ({field})")
        db.compact()
    size = os.path.getsize(os.path.join(d, "payloads.bin"))
    assert 3 * BLOCK < size < 4 * BLOCK


KEYS = [f"docs/d{i}" for i in range(60)]
QUERIES = ["SELECT _key FROM docs WHERE SEARCH('ambr')", "SELECT _key FROM docs WHERE title LIKE '%mber%'",
           "SELECT _key, n FROM docs WHERE n > 50"]


def answers(db):
    out = {"slugs": sorted(db.all_slugs())}
    for k in KEYS:
        out[k] = (db.get(k), sorted((e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from(k)))
    for q in QUERIES:
        out[q] = sorted(str(h.payload) for h in db.query(q))
    return out


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("chk") / "db")
    build(d)
    with quendal.DB.open_read_only(d) as db:
        return d, answers(db)


def open_s3(server, url, budget=1 << 20, endpoint=None):
    return quendal.DB.open_s3(url, server.key_id, server.secret, REGION, budget,
                              endpoint=endpoint or server.endpoint, allow_http=True)


def open_error(server, url):
    with pytest.raises(OSError) as e:
        open_s3(server, url)
    return str(e.value)


def flip(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x01]))


def damaged_copy(original, tmp_path, name, kind):
    d = str(tmp_path / f"{name}-{kind}")
    shutil.copytree(original, d)
    path = os.path.join(d, name)
    if kind == "flip":
        flip(path, os.path.getsize(path) // 2)
    elif kind == "truncate":
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
    else:
        os.remove(path)
    return d


def local_error(d):
    with pytest.raises(OSError) as e:
        quendal.DB.open_read_only(d)
    return str(e.value)


# --------------------------------------------- the published checkpoint.sums


@pytest.mark.parametrize("name", ["slugs.bin", "nodes.bin", "adj_fwd.bin", "edgemeta.bin", "dict.bin",
                                  "snapshot.json", "payloads.sums"])
@pytest.mark.parametrize("kind", ["flip", "truncate", "delete"])
def test_a_publication_of_a_damaged_directory_fails_the_open_as_the_local_open_does(
        server, bucket, original, tmp_path, name, kind):
    """publish() lists each object as it is, so the manifest vouches for
    the damaged bytes: only checkpoint.sums can tell."""
    d = damaged_copy(original[0], tmp_path, name, kind)
    text = local_error(d)
    assert text == f"checkpoint file {name} is {'missing' if kind == 'delete' else 'damaged'}", text
    prefix = f"{name}-{kind}"
    publish(server.s3, bucket, prefix, d)
    assert open_error(server, f"s3://chk/{prefix}") == text


@pytest.mark.parametrize("name", ["gin.bin", "search.bin"])
@pytest.mark.parametrize("kind", ["flip", "delete"])
def test_a_damaged_index_file_is_rebuilt_with_the_local_notice(
        server, bucket, original, tmp_path, capfd, name, kind):
    d = damaged_copy(original[0], tmp_path, name, kind)
    prefix = f"rebuilt-{name}-{kind}"
    publish(server.s3, bucket, prefix, d)
    capfd.readouterr()
    db = open_s3(server, f"s3://chk/{prefix}")
    err = capfd.readouterr().err
    state = "missing" if kind == "delete" else "damaged"
    assert f"quendal: checkpoint file {name} is {state}; its index is rebuilt from the documents." in err, err
    assert answers(db) == original[1]


def test_a_lost_checkpoint_sums_is_noticed_and_an_older_publication_opens_unchecked(
        server, bucket, original, tmp_path):
    d = damaged_copy(original[0], tmp_path, "checkpoint.sums", "delete")
    publish(server.s3, bucket, "no-record", d)
    assert open_error(server, "s3://chk/no-record") == "checkpoint file checkpoint.sums is missing"
    # Without payloads.sums either, the directory was written before the
    # sums existed: it opens unchecked.
    os.remove(os.path.join(d, "payloads.sums"))
    publish(server.s3, bucket, "older", d)
    assert answers(open_s3(server, "s3://chk/older")) == original[1]


def test_an_intact_publication_answers_as_the_directory(server, bucket, original):
    publish(server.s3, bucket, "intact", original[0])
    assert answers(open_s3(server, "s3://chk/intact", budget=0)) == original[1]


# ------------------------------------------------------ payload block sums


@pytest.mark.parametrize("at", [BLOCK + 1234, 3 * BLOCK + 100], ids=["full_block", "last_block"])
def test_a_flipped_payload_byte_fails_the_reads_of_its_block(server, bucket, original, tmp_path, at):
    d = str(tmp_path / "db")
    shutil.copytree(original[0], d)
    flip(os.path.join(d, "payloads.bin"), at)
    prefix = f"flip-{at}"
    publish(server.s3, bucket, prefix, d)
    expected = original[1]
    text = f"payloads.bin is damaged at offset {at // BLOCK * BLOCK}"
    # The open reads no payload here, so it succeeds; then every read
    # either answers as the intact directory or fails with the offset.
    for budget in (0, 1 << 20):
        db = open_s3(server, f"s3://chk/{prefix}", budget=budget)
        failed = []
        for k in KEYS:
            try:
                got = db.get(k)
            except OSError as e:
                assert str(e) == text
                failed.append(k)
                continue
            assert got == expected[k][0], k
        assert failed
        # Nothing of the block was kept: the same reads fail again.
        for k in failed:
            with pytest.raises(OSError, match=text):
                db.get(k)
        with pytest.raises(OSError) as e:
            db.query("SELECT * FROM docs")
        assert str(e.value) == text
    # The local handle of the same directory says the same about a full
    # block (it checks the last one at its open).
    if at < 3 * BLOCK:
        with quendal.DB.open_read_only(d) as local:
            with pytest.raises(OSError) as e:
                local.get(failed[0])
            assert str(e.value) == text


def test_an_open_that_reads_a_damaged_payload_block_fails(server, bucket, tmp_path):
    d = str(tmp_path / "db")
    build(d, bm25=True)
    flip(os.path.join(d, "payloads.bin"), 2 * BLOCK + 7)
    publish(server.s3, bucket, "flip-open", d)
    assert open_error(server, "s3://chk/flip-open") == f"payloads.bin is damaged at offset {2 * BLOCK}"


# --------------------------------------------- retries and request counts


@pytest.fixture(scope="module")
def proxy(server, bucket, original):
    publish(server.s3, bucket, "proxied", original[0])
    p = FaultProxy(server.port)
    yield p
    p.close()


def test_a_passing_fault_is_retried(server, proxy, original):
    proxy.fail("manifest.json", "500")
    db = open_s3(server, "s3://chk/proxied", budget=0, endpoint=proxy.endpoint)
    assert proxy.count("manifest.json") == 2
    expected = original[1]
    # Each get below starts with a block the cache does not hold.
    for i, action in enumerate(["500", "503", "429", "drop"]):
        proxy.clear()
        proxy.fail("payloads.bin", action)
        k = f"docs/d{[0, 30, 59, 20][i]}"
        assert db.get(k) == expected[k][0], action
        assert proxy.count("payloads.bin") == 2, action


def test_a_client_error_is_not_retried(server, proxy, original):
    db = open_s3(server, "s3://chk/proxied", budget=0, endpoint=proxy.endpoint)
    proxy.clear()
    proxy.fail("payloads.bin", "403")
    with pytest.raises(OSError) as e:
        db.get("docs/d0")
    assert str(e.value) == "fetching payloads.bin: HTTP 403 AccessDenied"
    assert proxy.count("payloads.bin") == 1
    assert db.get("docs/d0") == original[1]["docs/d0"][0]


def test_a_server_that_keeps_failing_fails_the_call_within_two_seconds(server, proxy):
    db = open_s3(server, "s3://chk/proxied", budget=0, endpoint=proxy.endpoint)
    proxy.clear()
    proxy.fail("payloads.bin", "500", times=None)
    start = time.monotonic()
    with pytest.raises(OSError) as e:
        db.get("docs/d0")
    assert time.monotonic() - start < 2
    assert str(e.value) == "fetching payloads.bin: HTTP 500 InternalError"
    assert proxy.count("payloads.bin") == 4
    proxy.clear()
    assert db.get("docs/d0") is not None


def test_a_budget_of_zero_fetches_each_block_once_per_call(server, bucket, tmp_path):
    """The open rebuilds BM25 and the spatial grid, which read every payload
    in node order, and a query reads them in key order: neither is the
    order of payloads.bin, and memory keeps one block between calls."""
    d = str(tmp_path / "db")
    build(d, bm25=True)
    publish(server.s3, bucket, "budget0", d)
    blocks = 4
    p = FaultProxy(server.port)
    try:
        db = open_s3(server, "s3://chk/budget0", budget=0, endpoint=p.endpoint)
        assert p.count("payloads.bin") <= blocks
        for call in [lambda: db.query("SELECT * FROM docs ORDER BY _key"),
                     lambda: db.query("SELECT _key FROM docs WHERE n >= 0 ORDER BY n DESC"),
                     lambda: db.bm25_search("title", "amber", 60)]:
            p.clear()
            call()
            assert p.count("payloads.bin") <= blocks
    finally:
        p.close()
