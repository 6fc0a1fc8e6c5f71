"""A seeded random driver of the binding: `query`, `prepare` with
`query_prepared`, `explain`, `put`, `put_many`, `link_meta`, `put_vector`
and `get` of an in-memory DB, with mutated texts and hostile arguments
(huge and non-finite numbers, lone surrogates, bytes, nested containers,
objects whose conversions raise, wrong types and arities, re-entry from a
`__index__` or `__float__`). Any exception the call raises is fine; a
crash of the interpreter, a reference-count fault (caught by the debug
checks of the interpreter and by the final `gc.collect()`), or a
non-exception `BaseException` other than the documented panic is not.

It stands in for a coverage-guided Python fuzzer: the same seed gives the
same calls, and a failure prints the seed and the call number.

    python tests/fuzz/py_binding.py [--seconds S] [--seed X]
"""
import argparse
import gc
import math
import random
import sys
import time

import quendal

SQL = [
    "SELECT * FROM people",
    "SELECT name, age FROM people WHERE age > $1 ORDER BY age DESC LIMIT 3",
    "SELECT name FROM people WHERE name = ? OR age IN (?, ?)",
    "SELECT a.name FROM MATCH (a:people)-[:knows]->(b) WHERE b.age > $1",
    "SELECT city, COUNT(*) FROM people GROUP BY city",
    "SELECT name FROM people WHERE SEARCH(bio, $1)",
    "SELECT name FROM people ORDER BY VECTOR_DISTANCE(emb, $1, 'cosine') LIMIT 2",
    "SELECT CASE WHEN age > 30 THEN 'a' ELSE 'b' END FROM people",
]
TOKENS = ["(", ")", "[", "]", "'", '"', "$1", "$99999999999", "?", ",", " AND ", " OR ", "*", "\x00",
          "\ud800", "\U0001f600", "((((((((((((((((", "1e999", "-0", " MATCH ", " UNION "]


class Raises:
    """An object whose every conversion raises."""

    def __index__(self):
        raise ValueError("index")

    def __float__(self):
        raise ValueError("float")

    def __str__(self):
        raise ValueError("str")

    def __len__(self):
        raise ValueError("len")

    def __iter__(self):
        raise ValueError("iter")


class Closes:
    """Closes the DB while it is converted: a re-entry into the DB."""

    def __init__(self, db):
        self.db = db

    def __float__(self):
        self.db.close()
        return 1.0

    def __index__(self):
        self.db.close()
        return 1


def text(rng):
    s = rng.choice(SQL)
    for _ in range(rng.randrange(4)):
        at = rng.randrange(len(s) + 1)
        r = rng.random()
        if r < 0.4:
            s = s[:at] + rng.choice(TOKENS) + s[at:]
        elif r < 0.7:
            s = s[:at] + s[at + rng.randrange(1, 6):]
        else:
            s = s[:at] + chr(rng.randrange(0x110000) if rng.random() < 0.1 else rng.randrange(128)) + s[at:]
    return s


def value(rng, db, depth=0):
    r = rng.randrange(18)
    if r == 0:
        return rng.choice([0, -1, 2**63 - 1, 2**63, -2**63 - 1, 2**64, 10**400])
    if r == 1:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 1e308, 5e-324])
    if r == 2:
        return rng.choice(["", "x", "\ud800", "\x00", "é" * 1000, "ann"])
    if r == 3:
        return rng.choice([b"", b"\xff", bytearray(b"ab"), memoryview(b"xy")])
    if r == 4:
        return None
    if r == 5:
        return rng.choice([True, False])
    if r == 6 and depth < 4:
        return [value(rng, db, depth + 1) for _ in range(rng.randrange(4))]
    if r == 7 and depth < 4:
        return tuple(value(rng, db, depth + 1) for _ in range(rng.randrange(4)))
    if r == 8 and depth < 4:
        return {rng.choice(["a", "b", 1, None]): value(rng, db, depth + 1) for _ in range(rng.randrange(3))}
    if r == 9:
        return Raises()
    if r == 10:
        return object()
    if r == 11:
        return [[[[[[[[[[[[1]]]]]]]]]]]] * rng.randrange(3)
    if r == 12:
        return rng.random() * 100
    if r == 13 and rng.random() < 0.05:
        return Closes(db)
    return rng.randrange(-5, 100)


def fresh_db():
    db = quendal.DB()
    for i in range(12):
        db.put(f"people/p{i}", f'{{"name":"p{i}","age":{i * 7 % 50},"city":"c{i % 3}","bio":"red fox {i}"}}')
        db.link(f"people/p{i}", f"people/p{(i * 5) % 12}", "knows")
        db.put_vector(f"people/p{i}", "emb", [float(i), 1.0, -1.0])
    return db


def one_call(rng, db):
    kind = rng.randrange(9)
    v = lambda: value(rng, db)  # noqa: E731
    if kind == 0:
        params = rng.choice([None, [v() for _ in range(rng.randrange(4))], v()])
        return db.query(text(rng), params) if rng.random() < 0.8 else db.query(text(rng))
    if kind == 1:
        stmt = db.prepare(text(rng) if rng.random() < 0.7 else v())
        return db.query_prepared(stmt, [v() for _ in range(rng.randrange(4))])
    if kind == 2:
        return db.explain(text(rng), rng.choice([True, False, v()]))
    if kind == 3:
        return db.put(rng.choice(["people/x", v()]), rng.choice(['{"a":1}', text(rng), v()]))
    if kind == 4:
        return db.put_many(rng.choice([[("people/y", '{"b":2}'), v()], v(), [(v(), v())]]))
    if kind == 5:
        return db.link_meta(rng.choice(["people/p1", v()]), rng.choice(["people/p2", v()]),
                            rng.choice(["knows", v()]), rng.choice(['{"w":1}', v(), text(rng)]))
    if kind == 6:
        return db.put_vector(rng.choice(["people/p3", v()]), rng.choice(["emb", v()]),
                             rng.choice([[v(), v(), v()], v(), [1.0] * 3]))
    if kind == 7:
        return db.get(v())
    return getattr(db, rng.choice(["query", "put", "link_meta", "get"]))(*[v() for _ in range(rng.randrange(6))])


def run(seconds, seed, log=print):
    rng = random.Random(seed)
    panic = None
    started = time.monotonic()
    calls = 0
    db = fresh_db()
    ok = 0
    while time.monotonic() - started < seconds:
        if rng.random() < 0.01:
            db = fresh_db()
        calls += 1
        try:
            one_call(rng, db)
            ok += 1
        except Exception:
            try:
                db.node_count()
            except Exception:  # closed by a conversion: start again
                db = fresh_db()
        except BaseException as e:  # the panic exception is a BaseException
            if type(e).__name__ != "PanicException":
                raise
            panic = e
        if calls % 1000 == 0:
            gc.collect()
    gc.collect()
    log(f"py_binding seed {seed}: {calls} calls in {time.monotonic() - started:.1f} s "
        f"({calls / max(time.monotonic() - started, 1e-9):.0f}/s), {ok} returned, 0 findings"
        + (f" (a panic was raised: {panic})" if panic else ""))
    return calls


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    run(a.seconds, a.seed)


if __name__ == "__main__":
    sys.exit(main())
