"""Field index speed and size, through the C++ bench program: equality and
range lookups next to the payload scans that answer the same steps, the
index memory per node, and the re-put cost in a large and a small
collection. Each figure is shown beside its target.

Usage: field_index_bench.py [N]   (N nodes, default 1,000,000)
"""
import os
import subprocess
import sys

BUILD = os.environ.get("QUENDAL_BUILD", "build")


def main():
    args = [os.path.join(BUILD, "quendal_field_index_bench")] + sys.argv[1:2]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    f = {}
    for line in out.splitlines():
        name, value = line.split()
        f[name] = float(value)

    def verdict(ok):
        return "meets target" if ok else "MISSES target"

    print(f"field indexes over {int(f['nodes']):,} nodes (load {f['load_s']:.1f} s)")
    print("  lookup            ids      index        scan     speedup")
    for name, label in [("eq_n", "n = v"), ("eq_age", "age = v"), ("range_n", "n in 1%")]:
        speedup = f[f"{name}_speedup"]
        print(f"  {label:<10} {int(f[name + '_ids']):>10,} {f[name + '_index_us']:>8.2f} us "
              f"{f[name + '_scan_us'] / 1000:>8.0f} ms {speedup:>10,.0f}x  "
              f"(>= 100x: {verdict(speedup >= 100)})")
    print("  index memory per node, build time")
    for field, limit in [("n", 80), ("age", 16), ("flag", None)]:
        bytes_ = f[f"bytes_per_node_{field}"]
        target = f"(<= {limit}: {verdict(bytes_ <= limit)})" if limit else ""
        print(f"    {field:<5} {bytes_:6.1f} bytes  {f['build_' + field + '_s']:.2f} s  {target}")
    ratio = f["reput_ratio"]
    print(f"  re-put flipping flag: {f['reput_large_us']:.2f} us large, "
          f"{f['reput_small_us']:.2f} us small, ratio {ratio:.2f} (<= 2: {verdict(ratio <= 2)})")
    print(f"    without indexes:    {f['reput_unindexed_large_us']:.2f} us large, "
          f"{f['reput_unindexed_small_us']:.2f} us small, ratio {f['reput_unindexed_ratio']:.2f}")


if __name__ == "__main__":
    main()
