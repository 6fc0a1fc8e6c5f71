"""The seeded write workload that the crash trials and the fault sweep run
against a directory database, and the reference it is checked against.

A workload is a list of operations, each a list of calls (method name and
arguments) on a `quendal.DB`; an operation with several calls is a batch
(put_many, link_many, a bulk run) whose calls a kill may cut after any of
them, or a transaction (BEGIN, INSERT, UPDATE and DELETE statements, then
COMMIT or ROLLBACK), which a kill leaves whole or absent: all of it once
COMMIT returned, none of it before, and never any of a rolled-back one.
CREATE INDEX of every kind and SET WAL_FORMAT join the mix; they change no
node, and the check asks every index answer to equal the scan's. The same seed gives the same list in the child that runs it and the
parent that checks it. The check replays the acknowledged operations on an
in-memory DB, so the engine's own rules (parallel edges, edges going with
their nodes, vector replacement) are the reference, not a model of them.

An operation is added where the API exists: `compact` joins the mix once
the DB has it, so the trials cover compaction as soon as it lands.
"""
import json
import random

import quendal

SLUGS = [f"{c}/{i}" for c in ("people", "places") for i in range(12)]
TYPES = ["knows", "near"]


WORDS = ["red", "fox", "lazy", "dog", "brown", "quick"]
INDEXES = ["btree (n)", "hash (n)", "gin (bio)", "search (bio)", "spatial (geometry)", "hnsw (emb)"]


def _doc(rng, slug=None):
    doc = {"n": rng.randrange(1000), "pad": "x" * rng.randrange(0, 400),
           "bio": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 4)))}
    if slug is not None and rng.random() < 0.7:
        # A member of the table its slug names, so that statements and
        # indexes reach it.
        doc["_collection"] = slug.split("/")[0]
    if rng.random() < 0.3:
        doc["tags"] = [rng.choice("abc") for _ in range(rng.randrange(4))]
    if rng.random() < 0.2:
        doc["geometry"] = {"type": "Point", "coordinates": [rng.uniform(-10, 10), rng.uniform(50, 60)]}
    return json.dumps(doc)


def _meta(rng):
    return json.dumps({"w": rng.randrange(5), "since": rng.randrange(2000, 2020)})


def _one_call(rng):
    s, t = rng.choice(SLUGS), rng.choice(SLUGS)
    kind = rng.choice(["put", "put", "put", "link", "link_meta", "link_meta", "unlink", "unlink_where",
                       "update_edge", "put_vector", "remove"])
    if kind == "put":
        return ("put", (s, _doc(rng, s)))
    if kind == "link":
        return ("link", (s, t, rng.choice(TYPES)))
    if kind == "link_meta":
        return ("link_meta", (s, t, rng.choice(TYPES), _meta(rng)))
    if kind == "unlink":
        return ("unlink", (s, t, rng.choice(TYPES)))
    if kind == "unlink_where":
        return ("unlink_where", (s, t, rng.choice(TYPES), json.dumps({"w": rng.randrange(5)})))
    if kind == "update_edge":
        return ("update_edge", (s, t, rng.choice(TYPES), "{}", json.dumps({"w": rng.randrange(5)})))
    if kind == "put_vector":
        return ("put_vector", (s, "emb", [rng.uniform(-1, 1) for _ in range(4)]))
    return ("remove", (s,))


def _statement(rng):
    s = rng.choice(SLUGS)
    table, key = s.split("/")
    kind = rng.choice(["insert", "insert", "update", "delete"])
    if kind == "insert":
        bio = " ".join(rng.choice(WORDS) for _ in range(2))
        return f"INSERT INTO {table} (_key, n, bio) VALUES ('{key}', {rng.randrange(1000)}, '{bio}')"
    if kind == "update":
        return f"UPDATE {table} SET n = {rng.randrange(1000)} WHERE n < {rng.randrange(1000)}"
    return f"DELETE FROM {table} WHERE n > {rng.randrange(900, 1000)}"


def _transaction(rng):
    calls = [("execute", ("BEGIN",))]
    calls += [("execute", (_statement(rng),)) for _ in range(rng.randrange(1, 5))]
    return calls + [("execute", ("ROLLBACK" if rng.random() < 0.25 else "COMMIT",))]


def is_transaction(op):
    return bool(op) and op[0] == ("execute", ("BEGIN",))


def operations(seed, count):
    """`count` operations from `seed`."""
    rng = random.Random(seed)
    ops = []
    can_compact = hasattr(quendal.DB, "compact")
    for _ in range(count):
        r = rng.random()
        if r < 0.06:
            ops.append(_transaction(rng))
        elif r < 0.075:
            ops.append([("execute", (f"CREATE INDEX ON {rng.choice(['people', 'places'])} USING "
                                     f"{rng.choice(INDEXES)}",))])
        elif r < 0.085:
            ops.append([("execute", (f"SET WAL_FORMAT = {rng.choice(['json', 'binary'])}",))])
        elif r < 0.14:
            pairs = [(slug, _doc(rng, slug)) for slug in (rng.choice(SLUGS) for _ in range(rng.randrange(2, 8)))]
            ops.append([("put_many", (pairs,))])
        elif r < 0.20:
            triples = [(rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(TYPES)) for _ in range(rng.randrange(2, 6))]
            ops.append([("link_many", (triples,))])
        elif r < 0.26:
            ops.append([("begin_bulk", ())] + [_one_call(rng) for _ in range(rng.randrange(2, 6))]
                       + [("end_bulk", ())])
        elif r < 0.28 and can_compact:
            ops.append([("compact", ())])
        else:
            ops.append([_one_call(rng)])
    return ops


def fixed_mix(compaction=True):
    """One operation of each kind a short seeded run may miss: a committed
    transaction, CREATE INDEX, both SET WAL_FORMAT forms and (unless left
    out) a compaction between them, with writes before and after."""
    doc = json.dumps({"_collection": "people", "n": 3, "bio": "lazy dog"})
    return [
        [("execute", ("BEGIN",)),
         ("execute", ("INSERT INTO people (_key, n, bio) VALUES ('1', 5, 'red fox')",)),
         ("execute", ("UPDATE people SET n = 6 WHERE n < 6",)),
         ("execute", ("COMMIT",))],
        [("execute", ("CREATE INDEX ON people USING btree (n)",))],
        [("execute", ("SET WAL_FORMAT = json",))],
        [("put", ("people/2", doc))],
        [("compact", ())] if compaction else [("put", ("places/3", doc))],
        [("execute", ("SET WAL_FORMAT = binary",))],
        [("link_meta", ("people/1", "people/2", "knows", '{"w": 1}'))],
    ]


def sweep_scenario(first, second, compaction=True):
    """The fault sweep's scenario: `first` seeded operations, the fixed
    mix, a reopen (None), `second` more."""
    return operations(11, first) + fixed_mix(compaction) + [None] + operations(12, second)


def calls_of_cut(op):
    """The steps of `op` (each a list of calls), a batch split into its
    items, for the states a cut may leave: each prefix of the list is one
    state. A transaction is one step, or none when it rolls back; the
    statements that change nothing (CREATE INDEX, SET) are none."""
    if is_transaction(op):
        return [op] if op[-1] == ("execute", ("COMMIT",)) else []
    out = []
    for name, args in op:
        if name == "put_many":
            out += [("put", pair) for pair in args[0]]
        elif name == "link_many":
            out += [("link", triple) for triple in args[0]]
        elif name in ("begin_bulk", "end_bulk", "compact", "execute"):
            continue
        else:
            out.append((name, args))
    return [[call] for call in out]


def apply(db, op):
    for name, args in op:
        getattr(db, name)(*args)


def apply_quietly(db, call):
    """Applies one call to the reference; a call the engine refuses (an
    edge update matching nothing, a removal of an absent node) changes
    nothing there, as it changed nothing in the database."""
    name, args = call
    try:
        getattr(db, name)(*args)
    except Exception:
        pass


def _user_fields(text):
    """The document as written: without the members the engine adds (the
    write clock's `_updated_unix` and the like), which differ run to run."""
    if text is None:
        return None
    doc = json.loads(text)
    return {k: v for k, v in doc.items() if not k.startswith("_")} if isinstance(doc, dict) else doc


def state(db):
    """Everything the workload can change, in a form that compares."""
    nodes = {s: _user_fields(db.get(s)) for s in SLUGS}
    edges = sorted((e.from_slug or "", e.to_slug or "", e.edge_type, e.meta_json or "")
                   for s in SLUGS for e in db.edges_from(s))
    vectors = {s: db.get_vector(s, "emb") for s in SLUGS}
    return nodes, edges, vectors


def difference(got, want):
    """A short text naming the first items that differ."""
    out = []
    for name, g, w in zip(("nodes", "edges", "vectors"), got, want):
        if g == w:
            continue
        if isinstance(g, dict):
            keys = [k for k in w if g.get(k) != w.get(k)][:3]
            out.append(f"{name}: " + "; ".join(f"{k}: got {g.get(k)!r:.80} want {w.get(k)!r:.80}" for k in keys))
        else:
            missing = [e for e in w if e not in g][:3]
            extra = [e for e in g if e not in w][:3]
            out.append(f"{name}: missing {missing} extra {extra} (got {len(g)}, want {len(w)})")
    return "\n".join(out)


def settle(reference, reopened, in_flight):
    """Checks the reopened database against the reference plus some prefix
    of the operation in flight (None when there was none); advances the
    reference to the state found. Returns None, or the difference."""
    got = state(reopened)
    want = state(reference)
    if got == want:
        return None
    first = want
    for step in calls_of_cut(in_flight or []):
        for call in step:
            apply_quietly(reference, call)
        want = state(reference)
        if got == want:
            return None
    return difference(got, first)


INDEX_QUERIES = [
    "SELECT _key FROM {t} WHERE n > 500",
    "SELECT _key FROM {t} WHERE n = 7",
    "SELECT _key FROM {t} WHERE n >= 100 AND n < 300",
    "SELECT _key FROM {t} WHERE bio LIKE '%fox%'",
    "SELECT _key FROM {t} WHERE bio LIKE 'red%'",
    "SELECT _key FROM {t} WHERE ST_DWITHIN(geometry, POINT(0 55), 300000)",
]
SEARCH_QUERIES = ["SELECT _key FROM {t} WHERE SEARCH('fox')", "SELECT _key FROM {t} WHERE SEARCH('lazy dog')"]


def _answer(db, sql):
    try:
        return sorted(h.slug for h in db.query(sql))
    except Exception as e:  # the same refusal on both sides is no difference
        return f"{type(e).__name__}: {e}"


def _has_search_index(db, table, docs):
    """Whether `table` has a search index: SEARCH finds nothing without one,
    so a word some member's bio holds answers it (a lost index that found
    nothing at all is the one case this misses)."""
    for doc in docs:
        if isinstance(doc, dict) and doc.get("_collection") == table and isinstance(doc.get("bio"), str):
            word = doc["bio"].split()[0] if doc["bio"].split() else None
            if word:
                return bool(_answer(db, f"SELECT _key FROM {table} WHERE SEARCH('{word}')"))
    return False


def index_difference(db):
    """Every answer the reopened database gives through its indexes against
    the scan of a fresh in-memory copy of its nodes (and SEARCH against a
    search index built fresh there); None, or the first difference."""
    scan = quendal.DB()
    docs = []
    for s in SLUGS:
        text = db.get(s)
        if text is not None:
            scan.put(s, text)
            docs.append(json.loads(text))
    searched = [t for t in ("people", "places") if _has_search_index(db, t, docs)]
    for t in searched:
        scan.execute(f"CREATE INDEX ON {t} USING search (bio)")
    for t in ("people", "places"):
        for sql in INDEX_QUERIES + (SEARCH_QUERIES if t in searched else []):
            q = sql.format(t=t)
            got, want = _answer(db, q), _answer(scan, q)
            if got != want:
                return f"{q}: got {got} want {want}"
    return None
