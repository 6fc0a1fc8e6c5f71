"""Plan JSON speed: our writer and reader (through the C++ bench program,
on a fixed plan of 50 steps touching every kind) next to Python's
json.dumps and json.loads on the same text in the same run. Target: our
write and our read each cost no more than json.loads."""
import json
import os
import subprocess
import sys
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
ROUNDS = 10000
TRIALS = 3  # each side keeps its best trial: the machine may be shared


def mean_us(fn, arg):
    start = time.perf_counter()
    for _ in range(ROUNDS):
        fn(arg)
    return (time.perf_counter() - start) / ROUNDS * 1e6


def ours():
    program = os.path.join(BUILD, "quendal_plan_json_bench")
    out = subprocess.run([program, str(ROUNDS)], check=True, capture_output=True, text=True).stdout
    text, write_us, read_us = out.strip().split("\n")
    return text, float(write_us), float(read_us)


def main():
    trials = [ours() for _ in range(TRIALS)]
    text = trials[0][0]
    write_us = min(t[1] for t in trials)
    read_us = min(t[2] for t in trials)
    value = json.loads(text)
    loads_us = min(mean_us(json.loads, text) for _ in range(TRIALS))
    dumps_us = min(mean_us(lambda v: json.dumps(v, separators=(",", ":")), value) for _ in range(TRIALS))
    print(f"plan json, {len(value)} steps, {len(text.encode())} bytes, {ROUNDS} rounds "
          f"(mean per call, best of {TRIALS})")
    print(f"  quendal write  : {write_us:8.2f} us")
    print(f"  quendal read   : {read_us:8.2f} us")
    print(f"  json.dumps     : {dumps_us:8.2f} us")
    print(f"  json.loads     : {loads_us:8.2f} us")
    worst = max(write_us, read_us)
    print(f"  target (each <= json.loads): {'met' if worst <= loads_us else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
