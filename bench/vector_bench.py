"""Vector search speed and recall: quendal's HNSW index beside an exhaustive
numpy search, in one run on 2 CPUs.

Data, fixed seed: N vectors of 128 float32 values drawn around 100 Gaussian
centres, and 1,000 queries from the same law (fewer with a small N). The
ground truth is the cosine top 10 by numpy brute force.

- Build: put_many of the nodes, put_vector of each vector, then the HNSW
  bulk build (M 16, ef_construction 200, Cosine) that CREATE INDEX ...
  USING hnsw runs; the build's worker pool sizes itself from the CPUs the
  process may use, so pinning the process to 2 CPUs gives it 2 workers.
  Beside it hnswlib's build of the same vectors (space "cosine", as many
  threads), when installed: the ratio is hnswlib's time over quendal's.
- Queries, one at a time: a prepared
  `SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, 10)` after
  set_hnsw_ef_search(ef) for ef in 10 ... 320, each with its recall@10 and
  queries per second; numpy answers the same queries exhaustively
  (one matrix-vector product and a partial sort per query).
- The figure: quendal's best QPS at recall@10 >= 0.95 over numpy's QPS.
- Then the distance kernels, plain loops against AVX2/FMA (C++ program).

Usage: vector_bench.py [N]   (default 20,000; the issue's full size is 100,000)
"""
import json
import os
import subprocess
import sys
import time

# Older OpenBLAS builds need the first two on some processors; they slow a
# current numpy, so the bench runs without them (tests and CI keep them).
# numpy gets as many BLAS threads as the bench has CPUs, so that it does
# not oversubscribe them.
if "OPENBLAS_CORETYPE" in os.environ or "OPENBLAS_L2_SIZE" in os.environ or "OPENBLAS_NUM_THREADS" not in os.environ:
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["OPENBLAS_NUM_THREADS"] = "2"
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402

import quendal  # noqa: E402

BUILD = os.environ.get("QUENDAL_BUILD", "build")
DIM, K = 128, 10


def make_data(n, n_queries, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((100, DIM)).astype(np.float32) * 3
    def draw(count):
        picks = rng.integers(0, 100, count)
        return (centres[picks] + rng.standard_normal((count, DIM)).astype(np.float32)).astype(np.float32)
    return draw(n), draw(n_queries)


def numpy_top(unit, q):
    sims = unit @ (q / np.linalg.norm(q))
    top = np.argpartition(-sims, K)[:K]
    return top[np.argsort(-sims[top])]


def build_quendal(data):
    try:
        import _quendal_probe as probe
    except ImportError:
        sys.exit("vector_bench: needs the test probe module (build with QUENDAL_TESTS on)")
    db = probe.new_db()
    nodes = [(f"vecs/{i}", '{"_collection":"vecs"}') for i in range(len(data))]
    start = time.perf_counter()
    db.put_many(nodes)
    for i, v in enumerate(data.tolist()):
        db.put_vector(f"vecs/{i}", "emb", v)
    loaded = time.perf_counter()
    probe.build_hnsw_index(db, "emb", 16, 200)
    built = time.perf_counter()
    return db, loaded - start, built - loaded


def hnswlib_build(data):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=7)
    start = time.perf_counter()
    index.add_items(data, np.arange(len(data)), num_threads=len(os.sched_getaffinity(0)))
    return time.perf_counter() - start


def sweep(db, queries, truth):
    stmt = db.prepare(f"SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, {K})")
    qs = [q.tolist() for q in queries]
    results = []
    for ef in (10, 20, 40, 80, 160, 320):
        db.set_hnsw_ef_search(ef)
        runs = []
        for _ in range(3):
            start = time.perf_counter()
            answers = [db.query_prepared(stmt, [q]) for q in qs]
            runs.append(time.perf_counter() - start)
        hits = 0
        for got, want in zip(answers, truth):
            keys = {int(h.slug.split("/")[1]) for h in got}
            hits += len(keys & set(want.tolist()))
        results.append((ef, hits / (K * len(qs)), len(qs) / sorted(runs)[1]))
    db.set_hnsw_ef_search(None)
    return results


def numpy_qps(data, queries):
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        truth = [numpy_top(unit, q) for q in queries]
        runs.append(time.perf_counter() - start)
    return truth, len(queries) / sorted(runs)[1]


def kernels():
    out = subprocess.run([os.path.join(BUILD, "quendal_vector_kernels_bench")], check=True,
                         capture_output=True, text=True).stdout
    print("  distance kernels, ns per call (plain loop / AVX2+FMA)")
    for line in out.splitlines():
        name, dim, scalar, simd = line.split()
        print(f"    {name:<7}{dim:>4}-d  {float(scalar):8.1f} {float(simd):8.1f}  "
              f"{float(scalar) / float(simd):5.1f}x")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
    data, queries = make_data(n, min(1000, max(100, n // 20)))
    truth, np_qps = numpy_qps(data, queries)
    db, load_s, build_s = build_quendal(data)
    print(f"vector search: {n:,} x {DIM}-d vectors, Cosine, {len(queries)} queries, k={K}, "
          f"CPUs {sorted(os.sched_getaffinity(0))}; load {os.getloadavg()[0]:.1f}")
    peer_s = hnswlib_build(data)
    line = f"  load {load_s:.1f} s, HNSW build {build_s:.2f} s (M 16, ef_construction 200)"
    if peer_s is not None:
        line += f" vs hnswlib {peer_s:.2f} s   ratio {peer_s / build_s:.2f}"
    else:
        line += "   (hnswlib not installed)"
    print(line)
    print(f"  numpy exhaustive: {np_qps:,.0f} QPS (recall 1.0)")
    print("    ef   recall@10       QPS   vs numpy")
    best = None
    for ef, rec, qps in sweep(db, queries, truth):
        print(f"  {ef:>4}   {rec:9.3f} {qps:9,.0f}   {qps / np_qps:6.2f}x")
        if rec >= 0.95 and (best is None or qps > best[2]):
            best = (ef, rec, qps)
    if best:
        print(f"  best at recall@10 >= 0.95: ef {best[0]}, {best[2]:,.0f} QPS, "
              f"{best[2] / np_qps:.2f}x numpy exhaustive")
    else:
        print("  recall@10 never reached 0.95")
    db.close()
    kernels()


if __name__ == "__main__":
    main()
