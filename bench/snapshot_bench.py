"""snapshot.json codec speed and memory on one large snapshot: vectors of 64
components, one HNSW graph of 16 neighbours per node and B-tree records of
1,000 entries. Our encode and our streaming read of the file (through the
C++ bench program) next to Python's json.dumps and json.loads of the same
data in the same run, medians of several rounds; and the peak memory our
read adds next to the size of the records it produced.

The issue's size (200,000 vectors, 200,000 graph nodes, 1,000 B-trees) is
SNAPSHOT_BENCH_SCALE=1; the default is a quarter of it, to keep the run
short on a shared machine."""
import json
import os
import subprocess
import tempfile
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
SCALE = float(os.environ.get("SNAPSHOT_BENCH_SCALE", "0.25"))
ROUNDS = 3


def median(values):
    return sorted(values)[len(values) // 2]


def timed(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return median(times), result


def main():
    program = os.path.join(BUILD, "quendal_snapshot_codec_bench")
    vectors = graph_nodes = int(200_000 * SCALE)
    btrees = int(1_000 * SCALE)
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run([program, "write", d, str(vectors), "64", str(graph_nodes), "16", str(btrees),
                              "1000", str(ROUNDS)], check=True, capture_output=True, text=True).stdout.split()
        encode_s, size = float(out[0]), int(out[1])
        out = subprocess.run([program, "read", d, str(ROUNDS)], check=True, capture_output=True,
                             text=True).stdout.split()
        read_s, peak, records = float(out[0]), int(out[1]), int(out[2])
        with open(os.path.join(d, "snapshot.json"), "rb") as f:
            f.seek(16)
            text = f.read().decode()
    loads_s, data = timed(lambda: json.loads(text))
    dumps_s, _ = timed(lambda: json.dumps(data, separators=(",", ":")))
    mb = size / 1e6
    print(f"snapshot codec: {vectors} vectors x 64, {graph_nodes} graph nodes x 16, "
          f"{btrees} B-trees x 1000; document {mb:.1f} MB")
    print(f"  encode  quendal {encode_s:7.3f} s {mb / encode_s:8.1f} MB/s | json.dumps {dumps_s:7.3f} s"
          f" {mb / dumps_s:8.1f} MB/s | ratio {dumps_s / encode_s:5.2f}x (target >= 3)")
    print(f"  read    quendal {read_s:7.3f} s {mb / read_s:8.1f} MB/s | json.loads {loads_s:7.3f} s"
          f" {mb / loads_s:8.1f} MB/s | ratio {loads_s / read_s:5.2f}x (target >= 2)")
    print(f"  memory  read adds {peak / 1e6:8.1f} MB | records {records / 1e6:8.1f} MB | ratio"
          f" {peak / records:5.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
