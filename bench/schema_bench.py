"""Table schema speed: our writer and reader of a 40-column schema, and our
evaluation of a generated column (through the C++ bench program), next to
Python's json.dumps / json.loads of the same text and the same generated
value computed in Python, in the same run. Each side keeps its best of
three trials. Targets: write >= 2x json.dumps, read >= 1.5x json.loads,
evaluation >= 2x the Python line."""
import json
import os
import subprocess
import sys
import time

BUILD = os.environ.get("QUENDAL_BUILD", "build")
ROUNDS = 10000
EVALS = 1000000
TRIALS = 3


def mean_us(fn, arg, n):
    start = time.perf_counter()
    for _ in range(n):
        fn(arg)
    return (time.perf_counter() - start) / n * 1e6


def ours():
    program = os.path.join(BUILD, "quendal_schema_bench")
    out = subprocess.run([program, str(ROUNDS), str(EVALS)], check=True, capture_output=True,
                         text=True).stdout
    text, doc, write_us, read_us, eval_us = out.strip().split("\n")
    return text, doc, float(write_us), float(read_us), float(eval_us)


def generated(d):
    return ' '.join(v for v in (d.get('first', '').lower(), d.get('last', '').upper()) if v)


def line(name, ours_us, peer_name, peer_us, target):
    ratio = peer_us / ours_us
    verdict = "met" if ratio >= target else "MISSED"
    print(f"  {name:<10} quendal {ours_us:9.4f} us   {peer_name:<12} {peer_us:9.4f} us   "
          f"ratio {ratio:5.2f} (target >= {target}: {verdict})")


def main():
    trials = [ours() for _ in range(TRIALS)]
    text, doc_text = trials[0][0], trials[0][1]
    write_us = min(t[2] for t in trials)
    read_us = min(t[3] for t in trials)
    eval_us = min(t[4] for t in trials)
    value = json.loads(text)
    doc = json.loads(doc_text)
    assert generated(doc) == "ada LOVELACE"
    dumps_us = min(mean_us(lambda v: json.dumps(v, separators=(",", ":")), value, ROUNDS)
                   for _ in range(TRIALS))
    loads_us = min(mean_us(json.loads, text, ROUNDS) for _ in range(TRIALS))
    py_eval_us = min(mean_us(generated, doc, EVALS) for _ in range(TRIALS))
    print(f"table schema, {len(value['fields'])} columns, {len(text.encode())} bytes "
          f"(mean per call, best of {TRIALS}; ratio = Python / ours)")
    line("write", write_us, "json.dumps", dumps_us, 2)
    line("read", read_us, "json.loads", loads_us, 1.5)
    line("generated", eval_us, "Python line", py_eval_us, 2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
