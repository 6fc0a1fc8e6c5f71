#!/usr/bin/env python3
"""Checks that includes point one way between the layers of src/ and the
binding, as src/README.md describes them. `make test` runs it; it prints
each include that points the wrong way, naming the file, the line and the
header, and fails.

A layer is a folder (its sub-folders belong to it unless they are layers
of their own, as query/plan, query/exec and query/rows are). Each layer
lists the layers it may include besides itself. An include is resolved
against src/ first, then against the including file's own folder.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Modules that stand on src/common alone: formats, algorithms and the
# stores of one kind of index.
LOWER = ["scalar", "geo", "text_index", "bm25", "search", "vector", "schema"]

ALLOWED = {
    "common": [],
    **{m: ["common"] for m in LOWER},
    "storage": ["common"],
    "engine": ["common", "storage", *LOWER],
    "query/plan": ["common", "geo", "schema"],
    "sql": ["common", "query/plan", *LOWER],
    "query/exec": ["common", "storage", "query/plan", "engine", *LOWER],
    "query/rows": ["common", "storage", "query/plan", "query/exec", "engine", *LOWER],
    "query/graph": ["common", "storage", "query/plan", "query/exec", "query/rows", "engine", *LOWER],
    "lib": ["common", "storage", "query/plan", "query/exec", "query/rows", "query/graph", "sql", "engine", *LOWER],
    "persist": ["lib", "common", "storage", "query/plan", "query/exec", "query/rows", "query/graph", "sql", "engine",
                *LOWER],
    "statements": ["persist", "lib", "common", "storage", "query/plan", "query/exec", "query/rows", "query/graph",
                   "sql", "engine", *LOWER],
    # The binding sees the core only through src/lib's public headers and
    # the src/common types they expose.
    "wrappers/python": ["lib", "common"],
}

# The headers of src/lib that the binding may include.
PUBLIC_LIB = {"lib/session.h", "lib/database.h"}
# And those its test probe (wrappers/python/testing) may include besides.
PROBE_LIB = {"lib/test_hooks.h"}

# Includes that still point the wrong way, each to be removed by the work
# named beside it; a new file never joins this list.
KNOWN = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    """The layer of a path relative to src/ ("query/exec/pipeline.h")."""
    parts = pathlib.PurePosixPath(rel).parts[:-1]
    for n in range(len(parts), 0, -1):
        key = "/".join(parts[:n])
        if key in ALLOWED:
            return key
    return None


def checked_files():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path, layer_of(path.relative_to(SRC).as_posix())
    for path in sorted((ROOT / "wrappers" / "python").rglob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path, "wrappers/python"


def target_of(path, header):
    """(layer, path relative to src/) of an include; None when it is the
    including file's own folder or not a project header."""
    if (SRC / header).is_file():
        return layer_of(header), header
    return None


def main():
    wrong = []
    for path, layer in checked_files():
        rel = path.relative_to(ROOT).as_posix()
        if layer is None:
            wrong.append(f"{rel}: folder has no layer in scripts/check_layers.py")
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            header = match.group(1)
            target = target_of(path, header)
            if target is None:
                continue
            target_layer, _ = target
            ok = target_layer == layer or target_layer in ALLOWED[layer]
            if layer == "wrappers/python" and target_layer == "lib":
                ok = header in PUBLIC_LIB or (rel.startswith("wrappers/python/testing/") and header in PROBE_LIB)
            if ok or (rel, header) in KNOWN:
                continue
            line = text.count("\n", 0, match.start()) + 1
            wrong.append(f'{rel}:{line}: includes "{header}": {layer} may not include {target_layer}')
    for message in wrong:
        print(message, file=sys.stderr)
    if wrong:
        print(f"{len(wrong)} include(s) point the wrong way; see src/README.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
