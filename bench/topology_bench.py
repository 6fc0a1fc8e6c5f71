"""Topology files through the C++ bench program: the writer and the full
load against the puts and links that built the same graph, the mapped
open, and the paged lookups against the in-memory maps they stand in for
(a paged `get` should run at least half as fast as a full open's, a paged
`edges_from` at least a third as fast; these figures are their node and
adjacency parts).

Usage: topology_bench.py [N]   (N nodes, default 200,000)
"""
import os
import subprocess
import sys

BUILD = os.environ.get("QUENDAL_BUILD", "build")


def main():
    runs = []
    for _ in range(3):
        args = [os.path.join(BUILD, "quendal_topology_bench")] + sys.argv[1:2]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        runs.append({name: float(value) for name, value in (line.split() for line in out.splitlines())})

    def median(name):
        return sorted(r[name] for r in runs)[len(runs) // 2]

    def verdict(ok):
        return "meets target" if ok else "MISSES target"

    print(f"topology files over {int(median('nodes')):,} nodes, {2 * int(median('nodes')):,} edges "
          f"(median of {len(runs)} runs)")
    load = median("load_s")
    print(f"  load by put/link {load:.2f} s; writer and images {median('write_s'):.2f} s "
          f"({median('bytes') / 1e6:.1f} MB, ratio {median('write_s') / load:.2f})")
    restore = median("restore_s")
    print(f"  full load of the files {restore:.2f} s, ratio to the load {restore / load:.2f} "
          f"(<= 0.2: {verdict(restore / load <= 0.2)})")
    print(f"  mapped open {median('map_open_s') * 1e3:.2f} ms")
    get = median("resolve_mem_ns") / median("resolve_paged_ns")
    print(f"  resolve a slug: {median('resolve_mem_ns'):.0f} ns in memory, {median('resolve_paged_ns'):.0f} ns paged, "
          f"rate ratio {get:.2f} (>= 0.5: {verdict(get >= 0.5)})")
    out = median("out_mem_ns") / median("out_paged_ns")
    print(f"  outgoing edges: {median('out_mem_ns'):.0f} ns in memory, {median('out_paged_ns'):.0f} ns paged, "
          f"rate ratio {out:.2f} (>= 0.33: {verdict(out >= 1 / 3)})")


if __name__ == "__main__":
    main()
