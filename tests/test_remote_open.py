"""DB.open_s3 against a real S3-compatible server (moto, authenticating)
on loopback: the arguments, signing and secrets, prefixes, the refused
manifests and snapshots, the spill directory, the refused writes, what a
publication of a compacted directory answers next to the read-only open
of the same directory, and fetch failures after the open.

Small publications are made by hand: a snapshot.json (with its header)
and whatever objects a case needs, published with a manifest by
`publish`. The full one is a directory database compacted by `compact()`.
"""

import datetime
import ipaddress
import json
import os
import socket
import stat
import subprocess
import sys
import struct
import tempfile
import zlib

import pytest

import quendal
from s3_server import REGION, S3Server, key_of, publish, server  # noqa: F401 (the fixture)

REFUSAL = "quendal: cannot write to remote payload store (read-only)"

# Every error text and repr the tests saw; none may hold a credential.
SEEN = []


@pytest.fixture(scope="module")
def bucket(server):
    server.s3.create_bucket(Bucket="bkt")
    return "bkt"


def snapshot_bytes(doc, version=3, header=True):
    text = json.dumps(doc).encode()
    if not header:
        return text
    return b"QDSNAP\0\0" + struct.pack("<II", version, 0) + text


EMPTY = {"version": 3, "nodes": [], "edges": []}


def make_dir(files):
    d = tempfile.mkdtemp(prefix="qd-publish-")
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return d


def publish_files(server, bucket, prefix, files, **kw):
    return publish(server.s3, bucket, prefix, make_dir(files), **kw)


def open_s3(server, url, secret=None, **kw):
    kw.setdefault("endpoint", server.endpoint)
    kw.setdefault("allow_http", True)
    db = quendal.DB.open_s3(url, server.key_id, secret or server.secret, REGION, 1 << 20, **kw)
    SEEN.append(repr(db))
    return db


def open_error(server, url, **kw):
    with pytest.raises(OSError) as e:
        open_s3(server, url, **kw)
    assert type(e.value) is OSError
    SEEN.append(str(e.value))
    return str(e.value)


# ------------------------------------------------------------- arguments


@pytest.mark.parametrize("url", ["S3://b/p", "s3:/b", "https://b/p", "s3:"])
def test_urls_other_than_s3_are_refused(url):
    with pytest.raises(OSError) as e:
        quendal.DB.open_s3(url, "k", "s", REGION, 0)
    assert e.value.args == ("expected s3:// URL, got: " + url,)


@pytest.mark.parametrize("kw, error, text", [
    ({"allow_http": 1}, TypeError, "argument 'allow_http': 'int' object cannot be converted to 'PyBool'"),
    ({"allow_http": None}, TypeError,
     "argument 'allow_http': 'NoneType' object cannot be converted to 'PyBool'"),
    ({"cache_budget_bytes": -1}, OverflowError, "can't convert negative int to unsigned"),
])
def test_argument_types(kw, error, text):
    args = dict(url="s3://bkt", access_key_id="k", secret_access_key="s", region=REGION,
                cache_budget_bytes=0)
    args.update(kw)
    with pytest.raises(error) as e:
        quendal.DB.open_s3(**args)
    assert str(e.value) == text


def test_signature_and_docstring():
    assert quendal.DB.open_s3.__text_signature__ == (
        "(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
        "endpoint=None, allow_http=False)")
    assert quendal.DB.open_s3.__doc__.endswith("Open a read-only database backed by S3.")


def test_plain_http_needs_allow_http_and_sends_nothing():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(0.3)
        endpoint = "http://127.0.0.1:%d" % listener.getsockname()[1]
        with pytest.raises(OSError) as e:
            quendal.DB.open_s3("s3://bkt/p", "k", "s", REGION, 0, endpoint=endpoint)
        assert str(e.value) == "S3 init: plain HTTP endpoint requires allow_http=True"
        with pytest.raises(socket.timeout):
            listener.accept()


def self_signed_server(tmp_path):
    """A TLS server process on loopback with a self-signed certificate for
    127.0.0.1, and its port; it prints the first line of a request that
    comes through a handshake. (The client offers no way to trust another
    CA, so only the refusal is tested.)"""
    pytest.importorskip("cryptography")  # installed with moto
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(key, hashes.SHA256()))
    (tmp_path / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "key.pem").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    # Its own process: the open holds the interpreter lock while it waits.
    server = subprocess.Popen([sys.executable, "-c", TLS_SERVER, str(tmp_path)],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    return server, port


# Accepts connections until one sends a request through a handshake, and
# prints that request's first line.
TLS_SERVER = """
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    try:
        with context.wrap_socket(conn, server_side=True) as tls:
            print(tls.recv(4096).split(b"\\r\\n")[0].decode(), flush=True)
            break
    except (ssl.SSLError, OSError):
        conn.close()
"""


def test_a_self_signed_certificate_is_refused(tmp_path):
    server, port = self_signed_server(tmp_path)
    try:
        with pytest.raises(OSError) as e:
            quendal.DB.open_s3("s3://bkt/p", "key-id", "secret-key", REGION, 0,
                               endpoint="https://127.0.0.1:%d" % port)
    finally:
        server.kill()
        requests = server.communicate()[0]
    text = str(e.value)
    SEEN.append(text)
    assert text.startswith("checking manifest: ") and "certificate" in text, text
    assert "secret-key" not in text and "key-id" not in text
    assert requests == ""


# ----------------------------------------------------- signing and secrets


def test_right_keys_open_and_a_wrong_secret_is_refused_by_the_store(server, bucket):
    publish_files(server, bucket, "signed", {"snapshot.json": snapshot_bytes(EMPTY)})
    db = open_s3(server, "s3://bkt/signed")
    assert repr(db) == "DB(open)"
    assert db.node_count() == 0
    assert open_error(server, "s3://bkt/signed", secret="wrong" + server.secret) == \
        "checking manifest: HTTP 403 SignatureDoesNotMatch"


# --------------------------------------------------------------- prefixes


def vector_snapshot(value):
    return snapshot_bytes(dict(EMPTY, vectors=[{"slug": "k", "field": "v", "data": [value]}]))


@pytest.mark.parametrize("url", ["s3://bkt/a/b", "s3://bkt/a/b/", "s3://bkt/a//b"])
def test_prefix_forms_address_the_same_objects(server, bucket, url):
    publish_files(server, bucket, "a/b", {"snapshot.json": vector_snapshot(2.5)})
    assert open_s3(server, url).get_vector("k", "v") == [2.5]


def test_bucket_root(server):
    server.s3.create_bucket(Bucket="rootbkt")
    publish_files(server, "rootbkt", "", {"snapshot.json": vector_snapshot(7.0)})
    assert open_s3(server, "s3://rootbkt").get_vector("k", "v") == [7.0]
    assert open_s3(server, "s3://rootbkt/").get_vector("k", "v") == [7.0]


# ------------------------------------------------------- refused manifests


def put_raw(server, bucket, prefix, name, body):
    server.s3.put_object(Bucket=bucket, Key=key_of(prefix, name), Body=body)


def test_missing_manifest(server, bucket):
    assert open_error(server, "s3://bkt/nothing-here") == "no manifest found on remote"


SEGMENTS = '[{"name": "payloads.bin", "size": 0, "crc32": 0}]'


@pytest.mark.parametrize("manifest, fragment", [
    ('{"version": 4294967296, "generation": 1, "segments": [], "created_unix": 0}', "u32"),
    ('{"version": -1, "generation": 1, "segments": [], "created_unix": 0}', "`-1`"),
    ('{"version": 1.0, "generation": 1, "segments": [], "created_unix": 0}', "floating point"),
    ('{"version": 1, "generation": 1, "created_unix": 0, '
     '"segments": [{"name": "x", "size": 1, "crc32": 4294967296}]}', "4294967296"),
    ('{"version": 1, "generation": 1, "created_unix": 0, '
     '"segments": [{"name": "x", "size": "1", "crc32": 0}]}', 'string "1"'),
    ('{"version": 1, "generation": 1, "segments": [], "created_unix": 0} x', "trailing characters"),
    ('{"version": 1, "segments": [], "created_unix": 0}', "missing field `generation`"),
])
def test_refused_manifests(server, bucket, manifest, fragment):
    publish_files(server, bucket, "bad-manifest", {"snapshot.json": snapshot_bytes(EMPTY)},
                  manifest=manifest)
    text = open_error(server, "s3://bkt/bad-manifest")
    assert text.startswith("parsing manifest: ") and fragment in text, text


def test_array_manifest_opens_an_empty_database(server, bucket):
    publish_files(server, bucket, "array", {"snapshot.json": snapshot_bytes(EMPTY)},
                  manifest="[1, 2, [], 3]")
    db = open_s3(server, "s3://bkt/array")
    assert db.node_count() == 0 and db.get("x") is None


# ------------------------------------------------------- refused snapshots


NEWER = ("this database was written by a newer quendal (snapshot format v4; this build supports "
         "up to v3). Your data is intact")


@pytest.mark.parametrize("data, error", [
    (snapshot_bytes(EMPTY, version=4), NEWER),
    (snapshot_bytes(dict(EMPTY, version=4), header=False), NEWER),
    (snapshot_bytes({"version": 3, "nodes": []}), "parsing snapshot: missing field `edges`"),
    (snapshot_bytes(EMPTY, version=3), None),
    (snapshot_bytes(EMPTY, header=False), None),
])
def test_snapshot_versions(server, bucket, data, error):
    publish_files(server, bucket, "versions", {"snapshot.json": data})
    if error is None:
        assert open_s3(server, "s3://bkt/versions").node_count() == 0
    else:
        assert open_error(server, "s3://bkt/versions").startswith(error)


def test_missing_snapshot(server, bucket):
    publish_files(server, bucket, "nosnap", {"payloads.bin": b""})
    assert open_error(server, "s3://bkt/nosnap") == "fetching snapshot.json: HTTP 404 NoSuchKey"


TOPOLOGY = ["nodes.bin", "adj_fwd.bin", "adj_rev.bin", "idx.bin", "slugs.bin", "dict.bin"]


def test_topology_objects(server, bucket):
    files = {name: b"x" for name in TOPOLOGY}
    files["snapshot.json"] = snapshot_bytes(dict(EMPTY, topology_in_files=True))
    publish_files(server, bucket, "topo-no-dict", files, skip={"dict.bin"})
    assert open_error(server, "s3://bkt/topo-no-dict") == "fetching dict.bin: HTTP 404 NoSuchKey"
    # Every required object is there (the optional ones are not), but they
    # are no topology files.
    publish_files(server, bucket, "topo", files)
    assert open_error(server, "s3://bkt/topo").startswith("loading topology files: topology: ")


def node(slug, offset, length):
    return {"slug": slug, "payload_offset": offset, "payload_len": length, "collection": "docs"}


@pytest.mark.parametrize("snapshot, payloads, error", [
    # Payload ranges must lie within payloads.bin as the manifest lists it.
    (dict(EMPTY, is_disk_backed=True, nodes=[node("a", 0, 10)]), None,
     "manifest: payloads.bin is shorter than the stored payloads"),
    (dict(EMPTY, is_disk_backed=True, nodes=[node("a", 5, 10)]), b"x" * 14,
     "manifest: payloads.bin is shorter than the stored payloads"),
    # Inline payloads could only be restored by writing them.
    (dict(EMPTY, nodes=[{"slug": "a", "payload": {"n": 1}}]), None, REFUSAL),
])
def test_node_records(server, bucket, snapshot, payloads, error):
    files = {"snapshot.json": snapshot_bytes(snapshot)}
    if payloads is not None:
        files["payloads.bin"] = payloads
    publish_files(server, bucket, "nodes", files)
    assert open_error(server, "s3://bkt/nodes") == error


def quendal_temp_names():
    """Our names in the temp directory. The C++ suite's scratch directories
    (quendal_test_*) may appear there at any moment when it runs beside this
    one, so they are not counted."""
    return {n for n in os.listdir(tempfile.gettempdir())
            if n.startswith("quendal_") and not n.startswith("quendal_test_")}


def leftover_temp_files(before):
    """Files a remote open left in the temp directory: names that were not
    there before it (another program's leftovers are not ours)."""
    return sorted(quendal_temp_names() - before)


def test_listed_but_missing_index_files_open(server, bucket):
    manifest = json.dumps({"version": 1, "generation": 1, "created_unix": 0, "segments": [
        {"name": "gin.bin", "size": 100, "crc32": 0},
        {"name": "search.bin", "size": 100, "crc32": 0}]})
    publish_files(server, bucket, "noindex", {"snapshot.json": snapshot_bytes(EMPTY)},
                  manifest=manifest)
    temp_before = quendal_temp_names()
    assert open_s3(server, "s3://bkt/noindex").node_count() == 0
    assert not leftover_temp_files(temp_before)


# ------------------------------------------------------------ the cache


def test_cache_dir_gets_a_private_spill_directory(server, bucket, tmp_path):
    publish_files(server, bucket, "cached", {"snapshot.json": snapshot_bytes(EMPTY),
                                             "payloads.bin": b"p" * 100}, generation=5)
    cache = tmp_path / "deep" / "cache"
    open_s3(server, "s3://bkt/cached", cache_dir=str(cache)).close()
    spill = cache / "payloads"
    assert stat.S_IMODE(spill.stat().st_mode) == 0o700
    (spill / "0.blk").write_bytes(b"p" * 100)  # as if spilled
    publish_files(server, bucket, "cached", {"snapshot.json": snapshot_bytes(EMPTY),
                                             "payloads.bin": b"q" * 100}, generation=6)
    open_s3(server, "s3://bkt/cached", cache_dir=str(cache)).close()
    assert not (spill / "0.blk").exists()  # another publication's block
    assert open_s3(server, "s3://bkt/cached", cache_dir=None).node_count() == 0


def test_uncreatable_cache_dir(server, bucket, tmp_path):
    publish_files(server, bucket, "cached2", {"snapshot.json": snapshot_bytes(EMPTY)})
    (tmp_path / "file").write_text("x")
    text = open_error(server, "s3://bkt/cached2", cache_dir=str(tmp_path / "file"))
    assert text.startswith("creating cache dir: "), text


# ---------------------------------------------------------------- writes


WRITES = [
    ("put", ("k", "{}")),
    ("put_many", ([("k", "{}")],)),
    ("put_vector", ("k", "v", [1.0])),
    ("remove", ("k",)),
    ("link", ("a", "b", "e")),
    ("link_meta", ("a", "b", "e", "{}")),
    ("link_many", ([("a", "b", "e")],)),
    ("unlink", ("a", "b", "e")),
    ("unlink_where", ("a", "b", "e", "{}")),
    ("update_edge", ("a", "b", "e", "{}", '{"x": 1}')),
]


@pytest.fixture(scope="module")
def remote_db(server, bucket):
    publish_files(server, bucket, "writes", {"snapshot.json": vector_snapshot(1.5)})
    db = open_s3(server, "s3://bkt/writes")
    yield db
    db.close()


@pytest.mark.parametrize("method, args", WRITES)
def test_writes_are_refused(remote_db, method, args):
    with pytest.raises(OSError) as e:
        getattr(remote_db, method)(*args)
    assert type(e.value) is OSError
    assert e.value.args == (REFUSAL,)
    assert remote_db.node_count() == 0 and remote_db.edge_count() == 0
    assert remote_db.edges_from("a") == []
    assert remote_db.get_vector("k", "v") == [1.5]


def test_reads_and_maintenance_work(remote_db):
    assert remote_db.query("SELECT * FROM docs") == []
    assert remote_db.get("k") is None and not remote_db.contains("k")
    remote_db.trim_memory()
    assert isinstance(remote_db.memory_report(), dict)
    remote_db.set_hnsw_ef_search(10)


# ------------------------------------------ snapshot records, field table


def leb128(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)


def encode_value(v, names):
    """One value of a binary payload record; object members are numbered
    by their place in `names`, which grows as new names come."""
    if isinstance(v, bool):
        return b"\x02" if v else b"\x01"
    if isinstance(v, int):
        return b"\x03" + leb128(v << 1)
    if isinstance(v, str):
        return b"\x06" + leb128(len(v.encode())) + v.encode()
    if isinstance(v, list):
        return b"\x07" + leb128(len(v)) + b"".join(encode_value(x, names) for x in v)
    assert isinstance(v, dict)
    out = b"\x08" + leb128(len(v))
    for k, x in v.items():
        if k not in names:
            names.append(k)
        out += leb128(names.index(k)) + encode_value(x, names)
    return out


def binary_record(doc, names):
    body = encode_value(doc, names)
    return b"\x02" + struct.pack("<I", zlib.crc32(body)) + body


def field_table(names, version=1):
    body = leb128(len(names)) + b"".join(leb128(len(n.encode())) + n.encode() for n in names)
    return b"QDFT" + bytes([version]) + struct.pack("<I", zlib.crc32(body)) + body


DOCS = {
    "docs/a": {"_collection": "docs", "_key": "a", "n": 1, "title": "alpha"},
    "docs/b": {"_collection": "docs", "_key": "b", "n": 2, "title": "beta", "tags": ["x", "y"]},
    "docs/c": {"_collection": "docs", "_key": "c", "n": 3, "title": "gamma"},
}
# Enough members that a scan of the collection reads its payloads in
# batches; many/7 and docs/b are binary records.
DOCS.update({f"many/{i}": {"_collection": "many", "_key": str(i), "n": i} for i in range(80)})
BINARY = {"docs/b", "many/7"}


def records_directory(tables=None):
    """A directory whose snapshot.json holds the node and edge records
    (no topology files), over a payloads.bin where docs/b is a binary
    record and the others JSON text; field_table.bin is damaged and
    field_table.bin.1 holds the table."""
    names, payloads, nodes = [], b"", []
    for slug, doc in DOCS.items():
        data = binary_record(doc, names) if slug in BINARY else json.dumps(doc).encode()
        nodes.append({"slug": slug, "payload_offset": len(payloads), "payload_len": len(data),
                      "collection": doc["_collection"]})
        payloads += data
    snapshot = dict(EMPTY, is_disk_backed=True, nodes=nodes, edges=[
        {"from": "docs/a", "to": "docs/b", "edge_type": "knows", "meta": {"since": 2020}},
        {"from": "docs/b", "to": "docs/c", "edge_type": "knows"},
        {"from": "docs/c", "to": "elsewhere/z", "edge_type": "cites"},
    ], vectors=[{"slug": "docs/a", "field": "v", "data": [1.0, 0.5]}])
    files = {"snapshot.json": snapshot_bytes(snapshot), "payloads.bin": payloads,
             "field_table.bin": b"QDFT\x01damaged", "field_table.bin.1": field_table(names)}
    files.update(tables or {})
    return make_dir(files)


RECORD_QUERIES = [
    "SELECT * FROM docs",
    "SELECT title FROM docs WHERE n >= 2",
    "SELECT _key FROM docs WHERE tags IS NOT NULL",
    "SELECT COUNT(*) FROM docs",
    "SELECT n FROM many WHERE n = 7",
    "SELECT n FROM many WHERE n < 9 ORDER BY n DESC LIMIT 3",
]


def answers(db, keys, queries):
    """Everything a handle answers about `keys` and `queries`, as plain
    values to compare."""
    out = {"nodes": db.node_count(), "edges": db.edge_count()}
    for k in keys:
        out[k] = (db.get(k), db.contains(k), db.get_vector(k, "v"),
                  [repr(e) + str(e.meta_json) for e in db.edges_from(k)],
                  [repr(e) + str(e.meta_json) for e in db.edges_to(k)])
    for q in queries:
        out[q] = [(h.slug, h.payload) for h in db.query(q)]
    return out


def test_snapshot_records_and_binary_payloads_answer_as_the_read_only_open(server, bucket):
    d = records_directory()
    publish(server.s3, bucket, "records", d)
    remote = open_s3(server, "s3://bkt/records")
    keys = list(DOCS) + ["elsewhere/z"]
    got = answers(remote, keys, RECORD_QUERIES)
    assert json.loads(got["docs/b"][0])["tags"] == ["x", "y"]
    assert got["nodes"] == len(DOCS) and got["edges"] == 3
    # Binary records are read by the scans as any payload is.
    assert [s for s, _ in got["SELECT title FROM docs WHERE n >= 2"]] == ["docs/b", "docs/c"]
    assert [s for s, _ in got["SELECT _key FROM docs WHERE tags IS NOT NULL"]] == ["docs/b"]
    assert got["SELECT n FROM many WHERE n = 7"] == [("many/7", '{"n":7}')]
    assert [s for s, _ in got["SELECT n FROM many WHERE n < 9 ORDER BY n DESC LIMIT 3"]] == \
        ["many/8", "many/7", "many/6"]
    with quendal.DB.open_read_only(d) as local:
        assert got == answers(local, keys, RECORD_QUERIES)


def test_a_newer_field_table_is_refused(server, bucket):
    publish(server.s3, bucket, "newer-table", records_directory(
        {"field_table.bin": field_table(["x"], version=2)}))
    assert open_error(server, "s3://bkt/newer-table").startswith(
        "this database was written by a newer quendal (field table format v2; this build supports up to v1)")


# ------------------------------------------- a compacted directory published


FULL_QUERIES = [
    "SELECT * FROM docs WHERE title LIKE '%kitten%'",
    "SELECT _key FROM docs WHERE title ILIKE '%TITLE 1%'",
    "SELECT _key FROM docs WHERE ST_DWITHIN(loc, POINT(2.0 48.0), 5000)",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [3, 2, 1], 5)",
    "SELECT n FROM docs WHERE n > 90 ORDER BY n",
    "SELECT COUNT(*) FROM docs WHERE n < 50",
    "SELECT title FROM docs WHERE _key = 'd42'",
    "SELECT title FROM docs WHERE _key = 'by-hand'",
    "SELECT title FROM docs WHERE _key = 'odd'",
]
# Answered from the text indexes that the open loads or rebuilds; compared
# with the database before it was closed.
TEXT_QUERIES = [
    "SELECT title FROM docs WHERE SEARCH('kiten')",
    "SELECT _key FROM docs WHERE title LIKE '%itte%'",
]


def build_full(d):
    """101 documents of about 1.5 KiB (payloads.bin spans several 64 KiB
    blocks) with text fields under GIN, search and BM25 indexes, points
    under a spatial index, vectors under HNSW, a field index and edges with
    attributes, compacted. Returns the text answers before the close."""
    with quendal.DB(d) as db:
        db.execute("CREATE TABLE docs (title TEXT, body TEXT, n INTEGER, loc GEO, emb VECTOR)")
        for i in range(100):
            db.put(f"docs/d{i}", json.dumps({
                "_collection": "docs", "title": f"title {i}" + (" kitten" if i % 3 == 0 else ""),
                "body": "lorem ipsum " * (i % 5) + "x" * 1500, "n": i,
                "loc": {"type": "Point", "coordinates": [2.0 + i * 0.01, 48.0 + i * 0.01]}}))
            # Distinct vectors: the nearest five have no ties to order.
            db.put_vector(f"docs/d{i}", "emb", [float(i % 7), float(i % 5), 1.0 + i / 100])
        for i in range(99):
            db.link_meta(f"docs/d{i}", f"docs/d{i + 1}", "next", json.dumps({"w": i}))
        db.link("docs/d5", "docs/d1", "back")
        # A member whose `_key` is not the end of its slug.
        db.put("docs/odd", json.dumps({"_collection": "docs", "_key": "by-hand", "title": "odd one", "n": -1}))
        for kind, field in [("gin", "title"), ("search", "title"), ("bm25", "body"),
                            ("spatial", "loc"), ("hnsw", "emb"), ("btree", "n")]:
            db.execute(f"CREATE INDEX ON docs USING {kind} ({field})")
        db.compact()
        return {"bm25": db.bm25_search("body", "lorem ipsum", 10),
                **{q: sorted((h.slug, h.payload) for h in db.query(q)) for q in TEXT_QUERIES}}


@pytest.fixture(scope="module")
def full(server, bucket, tmp_path_factory):
    d = str(tmp_path_factory.mktemp("full"))
    before = build_full(d)
    publish(server.s3, bucket, "full", d)
    return d, before


FULL_KEYS = [f"docs/d{i}" for i in range(100)] + ["docs/odd", "docs/none"]


def full_answers(db):
    out = {"nodes": db.node_count(), "edges": db.edge_count(), "collections": db.collection_names(),
           "schema": db.edge_schema(), "ddl": db.schema_ddl("docs")}
    for k in FULL_KEYS:
        out[k] = (db.get(k), db.get_vector(k, "emb"), [(repr(e), e.meta_json) for e in db.edges_from(k)],
                  [(repr(e), e.meta_json) for e in db.edges_to(k)])
    for q in FULL_QUERIES:
        out[q] = [(h.slug, h.payload) for h in db.query(q)]
    return out


def test_published_directory_answers_as_the_read_only_open(server, full):
    d, before = full
    temp_before = quendal_temp_names()
    remote = open_s3(server, "s3://bkt/full")
    got = full_answers(remote)
    assert got["nodes"] == 101 and got["edges"] == 100
    assert all(got[q] for q in FULL_QUERIES if "'odd'" not in q)
    assert [s for s, _ in got["SELECT title FROM docs WHERE _key = 'by-hand'"]] == ["docs/odd"]
    assert got["SELECT title FROM docs WHERE _key = 'odd'"] == []
    with quendal.DB.open_read_only(d) as local:
        assert got == full_answers(local)
    assert before["bm25"] and all(before[q] for q in TEXT_QUERIES)
    assert remote.bm25_search("body", "lorem ipsum", 10) == before["bm25"]
    for q in TEXT_QUERIES:
        assert sorted((h.slug, h.payload) for h in remote.query(q)) == before[q], q
    assert not leftover_temp_files(temp_before)


REFUSED_STATEMENTS = [
    "INSERT INTO docs (_key, title) VALUES ('new', 'q')",
    "UPDATE docs SET n = 1",
    "DELETE FROM docs WHERE n = 3",
    "INSERT ('docs/d1')-[:next]->('docs/d3')",
    "DELETE ('docs/d1')-[:next]->('docs/d2')",
    "CREATE TABLE things (a TEXT)",
    "CREATE INDEX ON docs USING btree (title)",
    "DROP TABLE docs",
    "DROP INDEX ON docs USING btree (n)",
    "ALTER TABLE docs ADD COLUMN z TEXT",
    "REINDEX ON docs USING btree (n)",
    "CREATE MATERIALIZED VIEW v AS SELECT * FROM docs",
    "COMPACT",
    "SET WAL_FORMAT = JSON",
]


@pytest.fixture(scope="module")
def full_remote(server, full):
    db = open_s3(server, "s3://bkt/full")
    yield db, full_answers(db)
    db.close()


@pytest.mark.parametrize("sql", REFUSED_STATEMENTS)
def test_writing_statements_are_refused(full_remote, sql):
    db, before = full_remote
    for prefix in ([], ["BEGIN"]):
        for p in prefix:
            db.execute(p)
        with pytest.raises(OSError) as e:
            db.execute(sql)
        assert type(e.value) is OSError and e.value.args == (REFUSAL,)
        if prefix:
            db.execute("ROLLBACK")
    assert full_answers(db) == before


def test_statements_that_change_nothing_stored_run(full_remote):
    db, before = full_remote
    for sql in ["BEGIN", "COMMIT", "BEGIN", "ROLLBACK", "SET WAL_MODE = LOGICAL", "SET WAL_SYNC = FULL"]:
        db.execute(sql)
    db.begin_bulk()
    db.end_bulk()
    assert db.compact() is None
    assert full_answers(db) == before


# ------------------------------------------------ failures after the open


PAYLOAD_QUERIES = ["SELECT * FROM docs", "SELECT _key FROM docs WHERE n > 10",
                   "SELECT COUNT(*) FROM docs WHERE body LIKE '%lorem%'"]


def open_cold(server, url):
    """A handle whose cache keeps only the last block it read."""
    return quendal.DB.open_s3(url, server.key_id, server.secret, REGION, 0,
                              endpoint=server.endpoint, allow_http=True)


def check_failed_fetches(db, d, bm25, error):
    """With payloads.bin out of reach: every get answers as the read-only
    open of `d` or fails with the fetch error (never None, and it fails for the
    keys outside the one cached block), queries that read payloads fail,
    and what needs no payload answers in full."""
    failed = 0
    with quendal.DB.open_read_only(d) as local:
        for k in FULL_KEYS[:-1]:
            try:
                assert db.get(k) == local.get(k)
            except OSError as e:
                assert str(e).startswith(error), str(e)
                SEEN.append(str(e))
                failed += 1
        assert failed > 50
        for q in PAYLOAD_QUERIES:
            with pytest.raises(OSError) as e:
                db.query(q)
            assert str(e.value).startswith(error), (q, str(e.value))
        for k in FULL_KEYS:
            assert [(repr(e), e.meta_json) for e in db.edges_from(k)] == \
                [(repr(e), e.meta_json) for e in local.edges_from(k)]
            assert [(repr(e), e.meta_json) for e in db.edges_to(k)] == \
                [(repr(e), e.meta_json) for e in local.edges_to(k)]
        assert len(db.edges_between("docs", "docs")) == 100
    assert db.bm25_search("body", "lorem ipsum", 10) == bm25
    assert db.node_count() == 101 and db.get("docs/none") is None


def test_deleted_payloads_object_fails_reads(server, bucket, full):
    d, before = full
    publish(server.s3, bucket, "deleted", d)
    db = open_cold(server, "s3://bkt/deleted")
    server.s3.delete_object(Bucket=bucket, Key="deleted/payloads.bin")
    check_failed_fetches(db, d, before["bm25"], "fetching payloads.bin: HTTP 404 NoSuchKey")


def test_stopped_server_fails_reads(full):
    d, before = full
    own = S3Server()
    try:
        own.s3.create_bucket(Bucket="bkt")
        publish(own.s3, "bkt", "p", d)
        db = open_cold(own, "s3://bkt/p")
    finally:
        own.stop()
    check_failed_fetches(db, d, before["bm25"], "fetching payloads.bin: ")
    with pytest.raises(OSError) as e:
        db.query("SELECT * FROM docs")
    assert own.secret not in str(e.value) and own.key_id not in str(e.value)
    assert "onnect" in str(e.value), str(e.value)


# ---------------------------------------------------------------- secrets


def test_no_text_shows_a_credential(server):
    assert SEEN
    for text in SEEN:
        assert server.secret not in text and server.key_id not in text, text


def test_a_published_directory_answers_search_and_like_from_its_index_files(server, bucket, tmp_path):
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        for i, w in enumerate(["kitten", "sitten", "dog"]):
            db.put(f"docs/{i}", json.dumps({"_collection": "docs", "w": w}))
        db.execute("CREATE INDEX ON docs USING search (w)")
        db.execute("CREATE INDEX ON docs USING gin (w)")
        db.compact()
    publish(server.s3, bucket, "indexed", d)
    db = open_s3(server, "s3://bkt/indexed")
    assert [h.slug for h in db.query("SELECT _key FROM docs WHERE SEARCH('kitten')")] == ["docs/0"]
    assert sorted(h.slug for h in db.query("SELECT _key FROM docs WHERE w LIKE '%itte%'")) == ["docs/0", "docs/1"]


# ------------------------------------------- checks against the manifest


def test_an_object_that_differs_from_its_manifest_entry_fails_the_open_with_its_name(server, bucket, full):
    d, _ = full
    segments = publish(server.s3, bucket, "damaged", d)
    names = {s["name"] for s in segments}
    for name in ["snapshot.json", "nodes.bin", "edgemeta.bin"]:
        assert name in names
        with open(os.path.join(d, name), "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        put_raw(server, bucket, "damaged", name, bytes(data))
        text = open_error(server, "s3://bkt/damaged")
        assert text.startswith(f"remote object {name} is damaged: crc32 "), text
        put_raw(server, bucket, "damaged", name, bytes(data[:-1]))
        assert open_error(server, "s3://bkt/damaged") == \
            f"remote object {name} is damaged: {len(data) - 1} bytes where manifest.json lists {len(data)}"
        data[len(data) // 2] ^= 0x01
        put_raw(server, bucket, "damaged", name, bytes(data))
    # An optional topology object that the checkpoint records must be
    # there: taking it as empty would drop the edge attributes without a
    # word. The text is the directory open's.
    server.s3.delete_object(Bucket=bucket, Key="damaged/edgemeta.bin")
    assert open_error(server, "s3://bkt/damaged") == "checkpoint file edgemeta.bin is missing"
    with open(os.path.join(d, "edgemeta.bin"), "rb") as f:
        put_raw(server, bucket, "damaged", "edgemeta.bin", f.read())
    # A damaged search.bin is left for the rebuild, which answers the same.
    with open(os.path.join(d, "search.bin"), "rb") as f:
        put_raw(server, bucket, "damaged", "search.bin", f.read()[:-1])
    db = open_s3(server, "s3://bkt/damaged")
    assert [h.slug for h in db.query("SELECT title FROM docs WHERE SEARCH('kiten')")]


def test_a_payloads_object_answering_404_fails_the_open_within_seconds(server, bucket, full):
    """Without spatial.bin, loading the topology reads every payload: the
    first failed fetch ends the open, not one request per node. (Published
    as before the checkpoint sums, which would refuse the missing
    spatial.bin.)"""
    import time
    d, _ = full
    segments = publish(server.s3, bucket, "no-payloads", d,
                       skip={"spatial.bin", "checkpoint.sums", "payloads.sums"})
    listed = {s["name"]: s for s in segments}
    with open(os.path.join(d, "payloads.bin"), "rb") as f:
        assert listed["payloads.bin"]["size"] == len(f.read())
    server.s3.delete_object(Bucket=bucket, Key="no-payloads/payloads.bin")
    start = time.monotonic()
    text = open_error(server, "s3://bkt/no-payloads")
    assert time.monotonic() - start < 5
    assert text == "fetching payloads.bin: HTTP 404 NoSuchKey"
