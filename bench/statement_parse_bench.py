"""Statement parse speed: one INSERT of 100,000 rows (about 4.5 MB) through
parse_statement (the C++ bench program), in MB/s and rows/s, with the peak
extra memory of the parse; the same for 1,000,000 rows; and as the peer,
Python's sqlite3 executing the same 100,000-row text into an in-memory
table (parse and insert together). Ours keeps its best of three trials,
sqlite3 too. Targets: sqlite3 / ours >= 5, peak memory <= 20x the text."""
import os
import sqlite3
import subprocess
import sys
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
PROGRAM = os.path.join(BUILD, "quendal_statement_parse_bench")
TRIALS = 3


def ours(rows, with_text=False):
    args = [PROGRAM, str(rows)] + (["text"] if with_text else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip().split("\n")
    text = out[0] if with_text else None
    size, seconds, peak = int(out[-3]), float(out[-2]), int(out[-1])
    return text, size, seconds, peak


def sqlite_seconds(text):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE items (_key TEXT PRIMARY KEY, name TEXT, grp TEXT, price REAL, qty INTEGER)")
    start = time.perf_counter()
    con.execute(text)
    seconds = time.perf_counter() - start
    con.close()
    return seconds


def report(rows, size, seconds, peak):
    print(f"  {rows:>9,} rows, {size / 1e6:6.1f} MB: {seconds:7.3f} s, {size / 1e6 / seconds:7.1f} MB/s, "
          f"{rows / seconds:12,.0f} rows/s, peak extra memory {peak / 1e6:8.1f} MB "
          f"({peak / size:4.1f}x the text; target <= 20x: {'met' if peak <= 20 * size else 'MISSED'})")


def main():
    text, size, _, _ = ours(100000, with_text=True)
    trials = [ours(100000) for _ in range(TRIALS)]
    seconds = min(t[2] for t in trials)
    peak = trials[0][3]
    peer = min(sqlite_seconds(text) for _ in range(TRIALS))
    print("statement parse: INSERT INTO items (_key, name, grp, price, qty) VALUES ... "
          f"(best of {TRIALS})")
    report(100000, size, seconds, peak)
    _, size_m, seconds_m, peak_m = ours(1000000)
    report(1000000, size_m, seconds_m, peak_m)
    ratio = peer / seconds
    print(f"  sqlite3 execute of the 100,000-row text: {peer:.3f} s; ratio sqlite3 / ours {ratio:.1f} "
          f"(target >= 5: {'met' if ratio >= 5 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
