"""JSON reading speed on payload-sized documents (200 bytes to 64 KiB):
our reader (through the C++ bench program) next to Python's json.loads on
the same texts in the same run."""
import json
import os
import random
import subprocess
import tempfile
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
ROUNDS = 5


def document(rng, size):
    doc = {"_collection": "users", "name": f"user {rng.randrange(10**6)}", "age": rng.randrange(100),
           "score": rng.random() * 100, "tags": ["a", "b", "c"], "active": True, "note": None}
    items = []
    while len(json.dumps(doc)) < size:
        items.append({"id": rng.randrange(10**9), "label": "item é %d" % len(items),
                      "weight": rng.random(), "flags": [True, False]})
        doc["items"] = items
    return json.dumps(doc)


def main():
    rng = random.Random(7)
    sizes = [200] * 2000 + [2000] * 400 + [16000] * 60 + [64000] * 15
    docs = [document(rng, s) for s in sizes]
    total = sum(len(d.encode()) for d in docs)
    with tempfile.NamedTemporaryFile("wb", delete=False) as f:
        for d in docs:
            b = d.encode()
            f.write(b"%d\n" % len(b))
            f.write(b)
        path = f.name
    try:
        out = subprocess.run([os.path.join(BUILD, "quendal_json_bench"), path, str(ROUNDS)],
                             check=True, capture_output=True, text=True).stdout
        ours = float(out.strip())
    finally:
        os.unlink(path)
    start = time.perf_counter()
    for _ in range(ROUNDS):
        for d in docs:
            json.loads(d)
    theirs = total * ROUNDS / (time.perf_counter() - start) / 1e6
    print(f"json read, {len(docs)} documents, {total / 1e6:.1f} MB per round")
    print(f"  quendal reader : {ours:8.1f} MB/s")
    print(f"  json.loads     : {theirs:8.1f} MB/s")
    print(f"  ratio          : {ours / theirs:8.2f}x")


if __name__ == "__main__":
    main()
