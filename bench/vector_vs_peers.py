"""HNSW build and queries beside the dedicated vector libraries, the exact
k-nearest scan beside numpy, and the memory of an indexed field beside
hnswlib's, in one run on the same CPUs.

Data, fixed seed: N vectors of 128 float32 values drawn around 100 Gaussian
centres, and 1,000 queries from the same law. The metric is Cosine on every
side; the ground truth is numpy's exact top 10 over the vectors normalised
once.

- Build: M 16, ef_construction 200, with as many threads as the process
  has CPUs (2 when run as the Makefile does, pinned to CPUs 2 and 3):
  quendal's bulk build (the one CREATE INDEX ... USING hnsw runs), hnswlib
  (space "cosine"), faiss IndexHNSWFlat over inner products of vectors
  normalised once, and usearch (metric "cos"), each peer only if it is
  installed; median of BUILD_RUNS builds (default 3). Loading the vectors
  is not timed.
- Queries, one call per query from Python, single-threaded: quendal's
  prepared `SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, 10)` after
  set_hnsw_ef_search(ef), and each peer's own search call at the same ef,
  for ef in 10 ... 160: queries/s (median of 3 runs) and recall@10. Then
  each side's queries/s at the smallest ef reaching recall 0.95, and
  quendal's over each peer's.
- Exact scan, without an index, 100 queries, medians of 7 runs taken in
  turn with the peer's:
  `VECTOR_NEAR(emb, $1, 10)` (Cosine, the metric of a field without an
  index) against numpy's matrix-vector product over the vectors normalised
  once; `ORDER BY VECTOR_L2(emb, $1) ASC LIMIT 10` and
  `ORDER BY emb <-> $1 LIMIT 10` against numpy's L2 (norms precomputed),
  and each against VECTOR_NEAR. Answers checked as recall against numpy.
- Memory, each in a fresh process: the growth of the resident set from
  the stored nodes to the indexed, searched field, per vector, beside
  hnswlib's index of the same vectors; and quendal's bytes per vector
  less the graph's links (memory_report), over the raw vector (dim x 4).

Ratios are the peer's time over quendal's (queries/s: quendal's over the
peer's): above 1 means quendal is faster. Memory ratios are bytes over
bytes: below 1 means quendal holds less.

Usage: taskset -c 2,3 vector_vs_peers.py [N]   (default 50,000)
"""
import json
import os
import subprocess
import sys
import time

# Both sides run in this process, pinned to the same two CPUs (2 and 3
# when the process may use them), so that a run under `make bench` is
# pinned as one under `taskset -c 2,3` is.
_allowed = sorted(os.sched_getaffinity(0))
if len(_allowed) > 2:
    os.sched_setaffinity(0, {2, 3} if {2, 3} <= set(_allowed) else set(_allowed[:2]))

if "OPENBLAS_CORETYPE" in os.environ or "OPENBLAS_L2_SIZE" in os.environ or "OPENBLAS_NUM_THREADS" not in os.environ:
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    cpus = len(os.sched_getaffinity(0))
    env["OPENBLAS_NUM_THREADS"] = str(cpus)
    env["OMP_NUM_THREADS"] = str(cpus)
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402

import quendal  # noqa: E402
from proc_memory import rss_bytes  # noqa: E402

DIM, K, M, EF_CONSTRUCTION = 128, 10, 16, 200
EFS = (10, 20, 40, 80, 160)
RUNS = 3
BUILD_RUNS = int(os.environ.get("BUILD_RUNS", "3"))
EXACT_RUNS = 7
# Before each timed run of the exact scans: OpenBLAS's threads keep
# spinning for a while after numpy's last call, on the CPUs the next run
# uses, so each side starts from a machine its peer has left idle.
PAUSE = float(os.environ.get("EXACT_PAUSE", "0.3"))


def make_data(n, n_queries, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((100, DIM)).astype(np.float32) * 3

    def draw(count):
        picks = rng.integers(0, 100, count)
        return (centres[picks] + rng.standard_normal((count, DIM)).astype(np.float32)).astype(np.float32)
    return draw(n), draw(n_queries)


def median_time(fn):
    runs = []
    out = None
    for _ in range(RUNS):
        start = time.perf_counter()
        out = fn()
        runs.append(time.perf_counter() - start)
    return sorted(runs)[len(runs) // 2], out


def unit_rows(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def recall(answers, truth):
    hits = sum(len(set(map(int, a)) & set(t.tolist())) for a, t in zip(answers, truth))
    return hits / (K * len(truth))


# ---- quendal ----------------------------------------------------------------

def load_quendal(data):
    try:
        import _quendal_probe as probe
    except ImportError:
        sys.exit("vector_vs_peers: needs the test probe module (build with QUENDAL_TESTS on)")
    db = probe.new_db()
    db.put_many([(f"vecs/{i}", '{"_collection":"vecs"}') for i in range(len(data))])
    for i, v in enumerate(data.tolist()):
        db.put_vector(f"vecs/{i}", "emb", v)
    return db, probe


class Quendal:
    name = "quendal"

    def build(self, data):
        self.db, probe = load_quendal(data)
        start = time.perf_counter()
        probe.build_hnsw_index(self.db, "emb", M, EF_CONSTRUCTION, "Cosine")
        return time.perf_counter() - start

    def queries(self, queries, ef):
        self.db.set_hnsw_ef_search(ef)
        stmt = self.db.prepare(f"SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, {K})")
        qs = [[q.tolist()] for q in queries]

        def run():
            return [[h.slug[5:] for h in self.db.query_prepared(stmt, q)] for q in qs]
        return median_time(run)


# ---- peers --------------------------------------------------------------------

class Hnswlib:
    name = "hnswlib"

    def build(self, data):
        import hnswlib
        self.index = hnswlib.Index(space="cosine", dim=DIM)
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=7)
        start = time.perf_counter()
        self.index.add_items(data, np.arange(len(data)), num_threads=len(os.sched_getaffinity(0)))
        took = time.perf_counter() - start
        self.index.set_num_threads(1)
        return took

    def queries(self, queries, ef):
        self.index.set_ef(ef)

        def run():
            return [self.index.knn_query(q, k=K)[0][0] for q in queries]
        return median_time(run)


class Faiss:
    name = "faiss"

    def build(self, data):
        import faiss
        self.faiss = faiss
        faiss.omp_set_num_threads(len(os.sched_getaffinity(0)))
        self.index = faiss.IndexHNSWFlat(DIM, M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        unit = unit_rows(data)
        start = time.perf_counter()
        self.index.add(unit)
        took = time.perf_counter() - start
        faiss.omp_set_num_threads(1)
        return took

    def queries(self, queries, ef):
        self.index.hnsw.efSearch = ef
        qs = [q[None, :] for q in unit_rows(queries)]

        def run():
            return [self.index.search(q, K)[1][0] for q in qs]
        return median_time(run)


class Usearch:
    name = "usearch"

    def build(self, data):
        from usearch.index import Index
        self.index = Index(ndim=DIM, metric="cos", dtype="f32", connectivity=M, expansion_add=EF_CONSTRUCTION)
        start = time.perf_counter()
        self.index.add(np.arange(len(data)), data, threads=len(os.sched_getaffinity(0)))
        return time.perf_counter() - start

    def queries(self, queries, ef):
        self.index.expansion_search = ef

        def run():
            return [self.index.search(q, K).keys for q in queries]
        return median_time(run)


def available_peers():
    peers = []
    for cls, module in ((Hnswlib, "hnswlib"), (Faiss, "faiss"), (Usearch, "usearch")):
        try:
            __import__(module)
            peers.append(cls())
        except ImportError:
            print(f"  ({module} not installed: left out)")
    return peers


# ---- exact scan -----------------------------------------------------------------

def exact_scan(data, queries):
    db, _ = load_quendal(data)
    qs = [[q.tolist()] for q in queries]
    xx = (data * data).sum(axis=1)
    unit = unit_rows(data)

    def numpy_l2():
        out = []
        for q in queries:
            d = xx - 2.0 * (data @ q)
            top = np.argpartition(d, K)[:K]
            out.append(top[np.argsort(d[top])])
        return out

    def numpy_cosine():
        out = []
        for q in queries:
            s = unit @ (q / np.linalg.norm(q))
            top = np.argpartition(-s, K)[:K]
            out.append(top[np.argsort(-s[top])])
        return out

    def run(sql):
        stmt = db.prepare(sql)
        return lambda: [[h.slug[5:] for h in db.query_prepared(stmt, q)] for q in qs]

    def interleaved(ref, mine):
        """Medians of EXACT_RUNS runs of each side, taken in turn, so that a
        change of the machine's load falls on both."""
        ref_t, mine_t = [], []
        for _ in range(EXACT_RUNS):
            for fn, times in ((ref, ref_t), (mine, mine_t)):
                time.sleep(PAUSE)
                start = time.perf_counter()
                out = fn()
                times.append(time.perf_counter() - start)
                if fn is ref:
                    truth = out
                else:
                    got = out
        return sorted(ref_t)[EXACT_RUNS // 2], truth, sorted(mine_t)[EXACT_RUNS // 2], got

    rows = []
    near_t = None
    for label, sql, ref in (
            ("VECTOR_NEAR without index (Cosine)",
             f"SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, {K})", numpy_cosine),
            ("ORDER BY VECTOR_L2 ... LIMIT 10",
             f"SELECT _key FROM vecs ORDER BY VECTOR_L2(emb, $1) ASC LIMIT {K}", numpy_l2),
            ("ORDER BY emb <-> $1 LIMIT 10",
             f"SELECT _key FROM vecs ORDER BY emb <-> $1 LIMIT {K}", numpy_l2)):
        np_t, truth, q_t, got = interleaved(ref, run(sql))
        if near_t is None:
            near_t = q_t
        rows.append((label, len(queries) / q_t, len(queries) / np_t, near_t / q_t, recall(got, truth)))
    db.close()
    return rows


# ---- memory, each side in a fresh process ----------------------------------------

def memory_child(side, n):
    """Runs in a fresh process: the resident growth of one indexed field."""
    data, queries = make_data(n, 100)
    out = {}
    if side == "quendal":
        import _quendal_probe as probe
        db = probe.new_db()
        db.put_many([(f"vecs/{i}", '{"_collection":"vecs"}') for i in range(n)])
        rows = data.tolist()
        base = rss_bytes()
        for i, v in enumerate(rows):
            db.put_vector(f"vecs/{i}", "emb", v)
        probe.build_hnsw_index(db, "emb", M, EF_CONSTRUCTION, "Cosine")
        stmt = db.prepare(f"SELECT _key FROM vecs WHERE VECTOR_NEAR(emb, $1, {K})")
        for q in queries.tolist():
            db.query_prepared(stmt, [q])
        out["grown"] = rss_bytes() - base
        report = db.memory_report()
        out["links"] = report["hnsw_graph (fat)"]
        out["store"] = report["vector_store (id index + mmap)"]
    else:
        import hnswlib
        base = rss_bytes()
        index = hnswlib.Index(space="cosine", dim=DIM)
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=7)
        index.add_items(data, np.arange(n), num_threads=len(os.sched_getaffinity(0)))
        index.set_ef(40)
        for q in queries:
            index.knn_query(q, k=K)
        out["grown"] = rss_bytes() - base
    print(json.dumps(out))


def memory_of(side, n):
    got = subprocess.run([sys.executable, __file__, "--memory", side, str(n)], check=True,
                         capture_output=True, text=True, env=os.environ)
    return json.loads(got.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        return memory_child(sys.argv[2], int(sys.argv[3]))
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    cpus = len(os.sched_getaffinity(0))
    data, queries = make_data(n, 1000)
    unit, unit_q = unit_rows(data), unit_rows(queries)
    truth = []
    for start in range(0, len(queries), 100):
        s = unit_q[start:start + 100] @ unit.T
        for row, srow in zip(np.argpartition(-s, K, axis=1)[:, :K], s):
            truth.append(row[np.argsort(-srow[row])])

    print(f"vector search vs peers: {n:,} x {DIM}-d, Cosine, {len(queries)} queries, k={K}, "
          f"M {M}, ef_construction {EF_CONSTRUCTION}, {cpus} CPUs {sorted(os.sched_getaffinity(0))}; "
          f"load {os.getloadavg()[0]:.1f}")
    sides = [Quendal()] + available_peers()
    builds = {}
    for side in sides:
        times = [side.build(data) for _ in range(BUILD_RUNS)]
        builds[side.name] = sorted(times)[len(times) // 2]
    q_build = builds["quendal"]
    print(f"  build (median of {BUILD_RUNS}): quendal {q_build:.2f} s")
    for side in sides[1:]:
        print(f"         {side.name:<8} {builds[side.name]:.2f} s   ratio {builds[side.name] / q_build:.2f}")

    table = {}
    for side in sides:
        for ef in EFS:
            t, answers = side.queries(queries, ef)
            table[(side.name, ef)] = (len(queries) / t, recall(answers, truth))
    print("  queries/s and recall@10 by ef")
    print("    ef  " + "".join(f"{s.name:>20}" for s in sides))
    for ef in EFS:
        cells = "".join(f"{table[(s.name, ef)][0]:>12,.0f} {table[(s.name, ef)][1]:.3f}" for s in sides)
        print(f"  {ef:>4}  {cells}")

    def at_recall(name):
        for ef in EFS:
            qps, rec = table[(name, ef)]
            if rec >= 0.95:
                return ef, qps
        return None

    mine = at_recall("quendal")
    print("  queries/s at the smallest ef reaching recall 0.95")
    for side in sides:
        got = at_recall(side.name)
        if got is None:
            print(f"    {side.name:<8} never reaches 0.95 up to ef {EFS[-1]}")
            continue
        line = f"    {side.name:<8} ef {got[0]:>3}  {got[1]:>9,.0f}"
        if side.name != "quendal" and mine:
            line += f"   ratio {mine[1] / got[1]:.2f}"
        print(line)
    del sides

    print(f"  exact k-nearest without an index, {100} queries (queries/s: quendal vs numpy; "
          f"VECTOR_NEAR's time over this form's)")
    for label, q_qps, np_qps, vs_near, rec in exact_scan(data, queries[:100]):
        print(f"    {label:<36} {q_qps:>9,.0f} vs {np_qps:>9,.0f}   ratio {q_qps / np_qps:.2f}   "
              f"vs VECTOR_NEAR {vs_near:.2f}   recall {rec:.3f}")

    mine = memory_of("quendal", n)
    raw = n * DIM * 4
    line = (f"  memory, fresh process, per vector: quendal {mine['grown'] / n:,.0f} B resident "
            f"(store {mine['store'] / n:,.0f} B, graph links {mine['links'] / n:,.0f} B)")
    try:
        import hnswlib  # noqa: F401
        peer = memory_of("hnswlib", n)
        line += f" vs hnswlib {peer['grown'] / n:,.0f} B   ratio {mine['grown'] / peer['grown']:.2f}"
    except ImportError:
        line += "   (hnswlib not installed)"
    print(line)
    print(f"    less the graph's links, over the raw vector ({DIM} x 4 B): "
          f"{(mine['grown'] - mine['links']) / raw:.3f}")


if __name__ == "__main__":
    main()
