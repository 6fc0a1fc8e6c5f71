"""The seeded write workload that the crash trials and the fault sweep run
against a directory database, and the reference it is checked against.

A workload is a list of operations, each a list of calls (method name and
arguments) on a `quendal.DB`; an operation with several calls is a batch
(put_many, link_many, a bulk run) whose calls a kill may cut after any of
them. The same seed gives the same list in the child that runs it and the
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


def _doc(rng):
    doc = {"n": rng.randrange(1000), "pad": "x" * rng.randrange(0, 400)}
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
        return ("put", (s, _doc(rng)))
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


def operations(seed, count):
    """`count` operations from `seed`."""
    rng = random.Random(seed)
    ops = []
    can_compact = hasattr(quendal.DB, "compact")
    for _ in range(count):
        r = rng.random()
        if r < 0.08:
            pairs = [(rng.choice(SLUGS), _doc(rng)) for _ in range(rng.randrange(2, 8))]
            ops.append([("put_many", (pairs,))])
        elif r < 0.14:
            triples = [(rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(TYPES)) for _ in range(rng.randrange(2, 6))]
            ops.append([("link_many", (triples,))])
        elif r < 0.20:
            ops.append([("begin_bulk", ())] + [_one_call(rng) for _ in range(rng.randrange(2, 6))]
                       + [("end_bulk", ())])
        elif r < 0.22 and can_compact:
            ops.append([("compact", ())])
        else:
            ops.append([_one_call(rng)])
    return ops


def calls_of_cut(op):
    """The calls of `op` one at a time, a batch split into its items, for
    the states a cut may leave: each prefix of the list is one state."""
    out = []
    for name, args in op:
        if name == "put_many":
            out += [("put", pair) for pair in args[0]]
        elif name == "link_many":
            out += [("link", triple) for triple in args[0]]
        elif name in ("begin_bulk", "end_bulk", "compact"):
            continue
        else:
            out.append((name, args))
    return out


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
    for call in calls_of_cut(in_flight or []):
        apply_quietly(reference, call)
        want = state(reference)
        if got == want:
            return None
    return difference(got, first)
