"""The first answers of a database published to an S3-compatible store, three
ways, each the median of several cold runs:

  A  remote: DB.open_s3 with a 64 MiB memory budget, then the first queries;
  B  download: every object fetched with boto3 into a fresh directory, then
     DB.open_read_only (DB(path) where this build has no read-only open) and
     the same queries;
  C  the peer: the same documents in a Python sqlite3 file (docs(slug
     PRIMARY KEY, json) and an FTS5 trigram table over the LIKE field),
     published as one object, downloaded with boto3, opened, the same
     queries.

The queries are `get` of 100 random keys and one LIKE with LIMIT 10. The
store is the moto server on 127.0.0.1 with authentication off, behind a
small proxy (its own process) that counts the bytes it hands back and logs
each request, so that the bytes of A can be split into the objects the open
reads whole and the 64 KiB ranges of payloads.bin. Printed: time B / time A
and time C / time A (target 1.5 each), bytes A / bytes B, and the parts of
bytes A.

Usage: remote_bench.py [N]   (N documents of about 1 KiB, default 20,000;
the issue's figures are for 200,000)
"""
import json
import multiprocessing
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import boto3
import botocore.config

import quendal

RUNS = 3
BATCH = 10_000
BUDGET = 64 << 20
REGION = "us-east-1"
WORDS = ["amber", "basalt", "cobalt", "dune", "ember", "fjord", "glacier", "harbor", "island",
         "juniper", "kelp", "lagoon", "meadow", "nebula", "orchid", "prairie", "quartz", "river"]


def title(i):
    return " ".join(WORDS[(i * k + k) % len(WORDS)] for k in (3, 5, 7)) + f" {i}"


# Two words that follow each other in one title in 18.
PATTERN = "%" + " ".join(title(11).split()[1:3]) + "%"


def doc(i):
    return json.dumps({"_collection": "docs", "title": title(i), "n": i,
                       "body": ("lorem ipsum dolor sit amet " * 34)[: 900 + i % 50],
                       "loc": {"type": "Point", "coordinates": [-10 + (i % 400) * 0.05, 35 + (i % 300) * 0.05]}},
                      separators=(",", ":"))


# ---------------------------------------------------------------- the store


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the moto server did not start")


def proxy_main(upstream, port, counter, log):
    """Forwards connections to `upstream`; counts the bytes going back and
    logs the head of each request (GETs only pass through here)."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)

    def up(client, server):
        pending = b""
        while True:
            data = client.recv(1 << 16)
            if not data:
                break
            server.sendall(data)
            pending += data
            while b"\r\n\r\n" in pending:
                head, pending = pending.split(b"\r\n\r\n", 1)
                log.put(head.decode("latin-1"))
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def handle(client):
        server = socket.create_connection(("127.0.0.1", upstream))
        threading.Thread(target=up, args=(client, server), daemon=True).start()
        while True:
            data = server.recv(1 << 16)
            if not data:
                break
            with counter.get_lock():
                counter.value += len(data)
            client.sendall(data)
        client.close()
        server.close()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


class Store:
    """moto on loopback and the counting proxy in front of it."""

    def __init__(self):
        self.moto_port, self.port = free_port(), free_port()
        self.moto = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p",
                                      str(self.moto_port)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_port(self.moto_port)
        ctx = multiprocessing.get_context("fork")
        self.counter, self.log = ctx.Value("Q", 0), ctx.Queue()
        self.proxy = ctx.Process(target=proxy_main, args=(self.moto_port, self.port, self.counter, self.log),
                                 daemon=True)
        self.proxy.start()
        wait_for_port(self.port)
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.direct = self.client(self.moto_port)  # uploads bypass the proxy
        self.counted = self.client(self.port)
        self.direct.create_bucket(Bucket="bench")

    @staticmethod
    def client(port):
        return boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name=REGION,
                            aws_access_key_id="bench", aws_secret_access_key="bench",
                            config=botocore.config.Config(s3={"addressing_style": "path"}))

    def bytes_and_requests(self, since_bytes):
        requests = []
        while not self.log.empty():
            requests.append(self.log.get())
        return self.counter.value - since_bytes, requests

    def stop(self):
        self.proxy.terminate()
        self.moto.terminate()
        self.moto.wait()


# ---------------------------------------------------------------- the data


def build_directory(d, n):
    with quendal.DB(d) as db:
        for s in range(0, n, BATCH):
            db.put_many([(f"docs/k{i}", doc(i)) for i in range(s, min(n, s + BATCH))])
        db.begin_bulk()
        for s in range(0, n, BATCH):
            db.link_many([(f"docs/k{i}", f"docs/k{(i * 7919) % n}", "rel") for i in range(s, min(n, s + BATCH))])
        db.end_bulk()
        for kind in ("gin", "search"):
            db.execute(f"CREATE INDEX ON docs USING {kind} (title)")
        db.execute("CREATE INDEX ON docs USING spatial (loc)")
        db.compact()


def build_sqlite(path, n):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, json TEXT)")
    con.execute("CREATE VIRTUAL TABLE titles USING fts5(title, tokenize='trigram')")
    con.executemany("INSERT INTO docs (rowid, slug, json) VALUES (?, ?, ?)",
                    ((i + 1, f"docs/k{i}", doc(i)) for i in range(n)))
    con.executemany("INSERT INTO titles (rowid, title) VALUES (?, ?)", ((i + 1, title(i)) for i in range(n)))
    con.commit()
    con.close()


def publish(store, prefix, d):
    segments = []
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        if name == "db.lock" or not os.path.isfile(path):
            continue
        data = open(path, "rb").read()
        store.direct.put_object(Bucket="bench", Key=f"{prefix}/{name}", Body=data)
        segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    manifest = {"version": 1, "generation": 1, "segments": segments, "created_unix": int(time.time())}
    store.direct.put_object(Bucket="bench", Key=f"{prefix}/manifest.json", Body=json.dumps(manifest))
    return {s["name"]: s["size"] for s in segments}


# ---------------------------------------------------------------- the three ways


def our_queries(db, keys):
    for k in keys:
        assert db.get(k) is not None
    return len(db.query("SELECT * FROM docs WHERE title LIKE $1 LIMIT 10", [PATTERN]))


def way_a(store, keys):
    db = quendal.DB.open_s3("s3://bench/db", "bench", "bench", REGION, BUDGET, endpoint=store.endpoint,
                            allow_http=True)
    rows = our_queries(db, keys)
    db.close()
    return rows


def open_local(d):
    opener = getattr(quendal.DB, "open_read_only", None)
    return opener(d) if opener else quendal.DB(d)


def way_b(store, keys, names):
    d = tempfile.mkdtemp(prefix="qd-download-")
    try:
        for name in names:
            body = store.counted.get_object(Bucket="bench", Key=f"db/{name}")["Body"].read()
            with open(os.path.join(d, name), "wb") as f:
                f.write(body)
        db = open_local(d)
        rows = our_queries(db, keys)
        db.close()
        return rows
    finally:
        shutil.rmtree(d)


def way_c(store, keys):
    d = tempfile.mkdtemp(prefix="qd-sqlite-")
    try:
        path = os.path.join(d, "docs.db")
        with open(path, "wb") as f:
            f.write(store.counted.get_object(Bucket="bench", Key="sqlite/docs.db")["Body"].read())
        con = sqlite3.connect(path)
        for k in keys:
            assert con.execute("SELECT json FROM docs WHERE slug = ?", (k,)).fetchone() is not None
        rows = con.execute("SELECT d.json FROM titles t JOIN docs d ON d.rowid = t.rowid "
                           "WHERE t.title LIKE ? LIMIT 10", (PATTERN,)).fetchall()
        con.close()
        return len(rows)
    finally:
        shutil.rmtree(d)


def measure(store, run):
    times, sizes, logs, answers = [], [], [], []
    for r in range(RUNS):
        start_bytes = store.counter.value
        t = time.perf_counter()
        answers.append(run(r))
        times.append(time.perf_counter() - t)
        size, requests = store.bytes_and_requests(start_bytes)
        sizes.append(size)
        logs.append(requests)
    return statistics.median(times), sizes, logs, answers


def split_requests(requests, sizes):
    """(bytes of whole objects, their names, range lengths) of one run."""
    whole, names, ranges = 0, [], []
    for head in requests:
        lines = head.split("\r\n")
        path = lines[0].split(" ")[1].split("?")[0]
        name = path.rsplit("/", 1)[-1]
        rng = [l.split("=", 1)[1] for l in lines[1:] if l.lower().startswith("range:")]
        if rng:
            a, b = rng[0].split("-")
            ranges.append((int(a), int(b) - int(a) + 1))
        elif name in sizes:
            whole += sizes[name]
            names.append(name)
    return whole, names, ranges


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    store = Store()
    work = tempfile.mkdtemp(prefix="qd-remote-bench-")
    try:
        d = os.path.join(work, "db")
        build_directory(d, n)
        sizes = publish(store, "db", d)
        sqlite_path = os.path.join(work, "docs.db")
        build_sqlite(sqlite_path, n)
        sqlite_size = os.path.getsize(sqlite_path)
        store.direct.put_object(Bucket="bench", Key="sqlite/docs.db", Body=open(sqlite_path, "rb").read())
        names = list(sizes)
        sizes["manifest.json"] = len(store.direct.get_object(Bucket="bench", Key="db/manifest.json")["Body"].read())
        rng = random.Random(7)
        key_sets = [[f"docs/k{rng.randrange(n)}" for _ in range(100)] for _ in range(RUNS)]

        ta, sizes_a, logs_a, rows_a = measure(store, lambda r: way_a(store, key_sets[r]))
        tb, sizes_b, _, rows_b = measure(store, lambda r: way_b(store, key_sets[r], names))
        tc, sizes_c, _, rows_c = measure(store, lambda r: way_c(store, key_sets[r]))
        ba, bb, bc = (statistics.median(s) for s in (sizes_a, sizes_b, sizes_c))
        assert rows_a == rows_b and all(rows == 10 for rows in rows_a + rows_c), (rows_a, rows_b, rows_c)

        whole, fetched, ranges = split_requests(logs_a[0], sizes)
        distinct = len({start for start, _ in ranges})
        print(f"{n} documents, payloads.bin {sizes.get('payloads.bin', 0) / 1e6:.1f} MB, "
              f"published {sum(sizes.values()) / 1e6:.1f} MB, sqlite file {sqlite_size / 1e6:.1f} MB")
        print(f"A remote    {ta * 1000:8.1f} ms  {ba / 1e6:8.2f} MB fetched")
        print(f"B download  {tb * 1000:8.1f} ms  {bb / 1e6:8.2f} MB fetched")
        print(f"C sqlite3   {tc * 1000:8.1f} ms  {bc / 1e6:8.2f} MB fetched")
        print(f"time B / time A = {tb / ta:.2f}  (target >= 1.5)")
        print(f"time C / time A = {tc / ta:.2f}  (target >= 1.5)")
        print(f"bytes A / bytes B = {ba / bb:.3f}")
        print(f"bytes A, first run: objects read whole {whole / 1e6:.2f} MB ({', '.join(fetched)}) + "
              f"{len(ranges)} ranges of payloads.bin ({distinct} distinct blocks, "
              f"{sum(length for _, length in ranges) / 1e6:.2f} MB); HTTP heads and the rest "
              f"{(sizes_a[0] - whole - sum(length for _, length in ranges)) / 1e3:.1f} kB")
    finally:
        store.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
