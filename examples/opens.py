"""The ways to open a quendal database: a directory with its write-ahead
log, the paged open of a compacted directory, the read-only open beside a
writer, and the read-only open of a directory published to an
S3-compatible object store.

The object-store part runs only when a store is configured through the
environment (boto3 must be installed to publish):

    QUENDAL_S3_URL=s3://bucket/prefix      where to publish and open
    AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
    AWS_REGION                              (default us-east-1)
    QUENDAL_S3_ENDPOINT                     (optional, e.g. http://127.0.0.1:9000)

Otherwise it prints how the publication would be opened."""

import json
import os
import tempfile
import time
import zlib

import quendal


def names(db, sql):
    return [json.loads(h.payload)["name"] for h in db.query(sql)]


def publish(directory, url, key_id, secret, region, endpoint):
    """Uploads every file of a compacted directory (not db.lock) under the
    URL's prefix, then manifest.json naming each file with its size and
    crc32."""
    import boto3

    bucket, _, prefix = url[len("s3://"):].partition("/")
    prefix = prefix.strip("/")
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name=region,
                      aws_access_key_id=key_id, aws_secret_access_key=secret)
    segments = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name == "db.lock" or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        s3.put_object(Bucket=bucket, Key=f"{prefix}/{name}" if prefix else name, Body=data)
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    manifest = {"version": 1, "generation": 1, "segments": segments, "created_unix": int(time.time())}
    s3.put_object(Bucket=bucket, Key=f"{prefix}/manifest.json" if prefix else "manifest.json",
                  Body=json.dumps(manifest).encode())


with tempfile.TemporaryDirectory() as parent:
    path = os.path.join(parent, "db")

    # A directory: created when missing; every write reaches its log (wal.log)
    # before the call returns, and the next open replays it.
    with quendal.DB(path) as db:
        db.put_many([(f"people/{n.lower()}", json.dumps({"_collection": "people", "name": n}))
                     for n in ("Ann", "Bob", "Cid")])
        db.link("people/ann", "people/bob", "KNOWS")
        db.compact()  # a checkpoint: binary files for the graph, a fresh log
        db.put("people/dee", json.dumps({"_collection": "people", "name": "Dee"}))  # in the log only
    print("in the directory:", sorted(f for f in os.listdir(path) if f in ("wal.log", "snapshot.json", "payloads.bin")))
    with quendal.DB(path) as db:
        print("reopened:", names(db, "SELECT name FROM people ORDER BY name"))

    # Paged: the checkpoint's files are mapped, not loaded, and writes go to
    # an overlay (and the log) as usual. One process at a time, like DB(path).
    with quendal.DB.open_paged(path) as db:
        db.put("people/eve", json.dumps({"_collection": "people", "name": "Eve"}))
        print("paged:", names(db, "SELECT name FROM people ORDER BY name"), db.edge_count(), "edge")

    # Read-only: takes no lock, so it may run beside a writer; it sees the
    # state at its open and refuses every write.
    with quendal.DB(path) as writer:
        with quendal.DB.open_read_only(path) as reader:
            writer.put("people/fay", json.dumps({"_collection": "people", "name": "Fay"}))
            print("read-only:", reader.node_count(), "nodes; writer:", writer.node_count())
            try:
                reader.put("people/gus", json.dumps({"_collection": "people", "name": "Gus"}))
            except OSError as e:
                print("read-only put refused:", e)

    # An object store: publish the files of a compacted directory with a
    # manifest, then open the publication read-only over signed requests.
    with quendal.DB(path) as db:
        db.compact()
    url = os.environ.get("QUENDAL_S3_URL")
    if url:
        key_id, secret = os.environ["AWS_ACCESS_KEY_ID"], os.environ["AWS_SECRET_ACCESS_KEY"]
        region = os.environ.get("AWS_REGION", "us-east-1")
        endpoint = os.environ.get("QUENDAL_S3_ENDPOINT")
        publish(path, url, key_id, secret, region, endpoint)
        with quendal.DB.open_s3(url, key_id, secret, region, 64 << 20, endpoint=endpoint,
                                allow_http=bool(endpoint and endpoint.startswith("http://"))) as db:
            print("s3:", names(db, "SELECT name FROM people ORDER BY name"))
            try:
                db.put("people/hal", json.dumps({"_collection": "people", "name": "Hal"}))
            except OSError as e:
                print("s3 put refused:", e)
    else:
        print("s3: QUENDAL_S3_URL is not set; a publication would open with")
        print("    DB.open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes,")
        print("               cache_dir=None, endpoint=None, allow_http=False)")
