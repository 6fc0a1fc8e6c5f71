"""Writes the seed corpus the fuzz targets take beside their built-in seeds
(which the driver builds from the engine's own writers): the SQL texts of
the Python test suite, one file per distinct text, for the `sql` target.
Seeds are regenerated, never committed; only tests/fuzz/regressions is.

    python tests/fuzz/make_corpus.py OUT_DIR      (writes OUT_DIR/sql/*)
"""
import ast
import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
LEADS = re.compile(r"^\s*(SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|SHOW|SET|BEGIN|COMMIT|ROLLBACK|"
                   r"COMPACT|EXPLAIN|WITH|MATCH)\b", re.IGNORECASE)


def sql_texts():
    """Every string constant of tests/**/*.py that reads as a statement."""
    found = set()
    for root, _, files in os.walk(TESTS):
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                try:
                    tree = ast.parse(f.read())
                except SyntaxError:
                    continue
            for node in ast.walk(tree):
                if isinstance(node, ast.Constant) and isinstance(node.value, str) and LEADS.match(node.value):
                    found.add(node.value)
    return sorted(found)


def main():
    out = os.path.join(sys.argv[1], "sql")
    os.makedirs(out, exist_ok=True)
    texts = sql_texts()
    for text in texts:
        data = text.encode("utf-8")
        with open(os.path.join(out, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
            f.write(data)
    print(f"{len(texts)} SQL texts in {out}")


if __name__ == "__main__":
    main()
