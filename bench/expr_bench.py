"""Query expression speed: runs the C++ bench program and prints its figures
with the ratios the targets are stated in."""
import os
import subprocess

BUILD = os.environ.get("QUENDAL_BUILD", "build")


def main():
    out = subprocess.run([os.path.join(BUILD, "quendal_expr_bench"), "3"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    n = int(figures["small_payloads"])
    mb = figures["small_bytes"] / 1e6
    ours, parse = figures["small_member_reader_s"], figures["small_full_parse_s"]
    print(f"two members of {n} payloads of ~{figures['small_bytes'] / n:.0f} bytes:")
    print(f"  member reader            {ours * 1000:.1f} ms ({mb / ours:.0f} MB/s)")
    print(f"  full parse and lookup    {parse * 1000:.1f} ms ({mb / parse:.0f} MB/s)")
    print(f"  speed-up {parse / ours:.1f}x (target: at least 4x)")
    long_mb = figures["long_bytes"] / 1e6
    print(f"two members at the end of {int(figures['long_payloads'])} payloads of 64 KiB: "
          f"{long_mb / figures['long_member_reader_s']:.0f} MB/s (target: at least 500 MB/s)")
    n = int(figures["sort_rows"])
    print(f"robust stable sort, {n} rows by one numeric key: {figures['sort_robust_s'] * 1000:.1f} ms")
    print(f"std::stable_sort with <, same keys:            {figures['sort_std_stable_s'] * 1000:.1f} ms")
    print(f"  ratio {figures['sort_robust_s'] / figures['sort_std_stable_s']:.2f}x (target: at most 1.5x)")
    print(f"robust sort over JSON keys (ORDER BY ordering): {figures['sort_json_keys_s'] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
