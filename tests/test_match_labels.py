"""A label on a MATCH node after the first restricts that node to the
members of the collection of that name, on every path that answers MATCH:
the general expansion, walk counting, the grouping and DISTINCT
shortcuts, the edge aggregates, the anchored `_key` hop, WHERE answered by
field indexes, the WITH route, UNION and several FROM sources. The nodes
inside a hop range stay free. Each case runs against a small model of the
matcher over a random multigraph, in memory, after compaction and reopen,
and on a paged handle.

The graph has a member of cities filed under a people slug, nodes of no
collection filed under a "misc/" slug, self-loops, edges of two types
between one pair, and an edge to a slug that holds no node."""

import json
import random
from collections import Counter
from dataclasses import dataclass

import pytest

import quendal

probe = None
try:
    import _quendal_probe as probe
except ImportError:  # the paged mode needs the probe's handle
    pass


# ---- The graph.

def build_graph():
    """(nodes, edges): nodes as {slug: document}, edges as (from, to, type,
    attrs) in link order; one call of a seeded generator, so every mode
    holds the same graph."""
    rnd = random.Random(60)
    nodes = {}
    for coll, prefix, count in (("people", "p", 12), ("companies", "c", 6), ("cities", "y", 4)):
        for i in range(count):
            slug = f"{coll}/{prefix}{i}"
            nodes[slug] = {"_collection": coll, "name": slug, "n": rnd.randrange(10)}
    nodes["people/zed"] = {"_collection": "cities", "name": "people/zed", "n": 7}
    for i in range(2):
        nodes[f"misc/m{i}"] = {"name": f"misc/m{i}", "n": 5 + i}
    slugs = sorted(nodes)
    edges, seen = [], set()
    while len(edges) < 90:
        a, b = rnd.choice(slugs), rnd.choice(slugs)
        t = rnd.choice(["KNOWS", "KNOWS", "WORKS"])
        if (a, b, t) not in seen:
            seen.add((a, b, t))
            edges.append((a, b, t, {"w": rnd.randrange(100)}))
    for a, b, t in [("people/p0", "people/p0", "KNOWS"), ("companies/c0", "companies/c0", "KNOWS"),
                    ("people/p1", "ghost/g1", "KNOWS"), ("people/p2", "companies/c1", "KNOWS"),
                    ("people/p2", "companies/c1", "WORKS")]:
        if (a, b, t) not in seen:
            seen.add((a, b, t))
            edges.append((a, b, t, {"w": 50}))
    return nodes, edges


NODES, EDGES = build_graph()
# Written after the compaction of the modes that compact: they come from
# the log (the overlay, on a paged handle).
LATE = 12
INDEXED = [("people", "n"), ("companies", "n"), ("cities", "n")]


def fill(db, edges):
    db.put_many([(slug, json.dumps(doc)) for slug, doc in NODES.items()])
    for table, field in INDEXED:
        db.execute(f"CREATE INDEX ON {table} USING btree ({field})")
    link(db, edges)


def link(db, edges):
    for a, b, t, attrs in edges:
        db.link_meta(a, b, t, json.dumps(attrs))


def open_memory(tmp_path):
    db = quendal.DB()
    fill(db, EDGES)
    return db


def compacted(tmp_path, open_db):
    path = str(tmp_path / "db")
    with open_db(path) as db:
        fill(db, EDGES[:-LATE])
        db.compact()
    with open_db(path) as db:
        link(db, EDGES[-LATE:])
    return path


def open_reopened(tmp_path):
    return quendal.DB(compacted(tmp_path, quendal.DB))


def open_paged(tmp_path):
    if probe is None:
        pytest.skip("the paged mode needs the test probe")
    paged_db = type(probe.new_db())
    db = paged_db.open_paged(compacted(tmp_path, paged_db))
    assert probe.topology_mapped(db)
    return db


MODES = {"memory": open_memory, "reopened": open_reopened, "paged": open_paged}


@pytest.fixture(scope="module", params=list(MODES))
def db(request, tmp_path_factory):
    d = MODES[request.param](tmp_path_factory.mktemp(request.param))
    yield d
    d.close()


# ---- The model.

@dataclass(frozen=True)
class Hop:
    label: str | None = None
    type: str | None = "KNOWS"
    dir: str = "out"  # out, in, both
    lo: int = 1
    hi: int = 1
    edge: str | None = None

    def sql(self, var):
        rng = "" if self.hi == 1 else f"*{self.lo}..{self.hi}"
        inner = (self.edge or "") + (f":{self.type}" if self.type else "") + rng
        edge = f"-[{inner}]-" if inner or self.dir == "both" else "--"
        edge = {"out": edge + ">", "in": "<" + edge, "both": edge}[self.dir]
        return edge + f"({var}" + (f":{self.label}" if self.label else "") + ")"


def adjacency():
    out, inc = {}, {}
    for a, b, t, attrs in EDGES:
        out.setdefault(a, []).append((b, t, attrs))
        inc.setdefault(b, []).append((a, t, attrs))
    return out, inc


OUT, IN = adjacency()


def steps(node, hop):
    """The (peer, attrs) entries a hop reads from a node, in reading order."""
    lists = {"out": [OUT], "in": [IN], "both": [OUT, IN]}[hop.dir]
    for adj in lists:
        for peer, t, attrs in adj.get(node, []):
            if (hop.type is None or t == hop.type) and peer in NODES:
                yield peer, attrs


def admits(label, slug):
    return label is None or NODES[slug].get("_collection") == label


def walks(node, hop):
    """(end, attrs) of every walk of the hop from node; attrs only for a
    one-edge hop. Walks pass through any node; an undirected walk never
    steps straight back."""
    if hop.hi == 1:
        return [(p, attrs) for p, attrs in steps(node, hop) if admits(hop.label, p)]
    out, level = [], [(node, node)]
    for depth in range(1, hop.hi + 1):
        level = [(p, n) for n, prev in level for p, _ in steps(n, hop) if not (hop.dir == "both" and p == prev)]
        if depth >= max(hop.lo, 1):
            out += [(p, None) for p, _ in level if admits(hop.label, p)]
    return out


def matches(start, hops, starts=None):
    """Every match as (nodes, attrs of the last hop): nodes[0] the start."""
    rows = [((s,), None) for s in (starts or [s for s in NODES if admits(start, s)])]
    for hop in hops:
        rows = [(nodes + (end,), attrs) for nodes, _ in rows for end, attrs in walks(nodes[-1], hop)]
    return rows


# ---- The cases: a pattern and what is asked of it.

VARS = "bcd"


def pattern(start, hops):
    return f"(a:{start})" + "".join(h.sql(VARS[i]) for i, h in enumerate(hops))


PATTERNS = {
    "forward": ("people", [Hop("companies")]),
    "forward any type": ("people", [Hop("companies", type=None)]),
    "backward": ("companies", [Hop("people", dir="in")]),
    "undirected": ("people", [Hop("companies", dir="both")]),
    "unknown label": ("people", [Hop("nosuch")]),
    "no label": ("people", [Hop()]),
    "label of no slug prefix": ("people", [Hop("cities", type=None)]),
    "collectionless slug prefix": ("people", [Hop("misc", type=None)]),
    "range": ("people", [Hop("companies", lo=1, hi=3)]),
    "range exact": ("people", [Hop("people", lo=2, hi=2)]),
    "range undirected": ("people", [Hop("companies", dir="both", lo=1, hi=2)]),
    "range backward": ("companies", [Hop("people", type=None, dir="in", lo=1, hi=2)]),
    "two hops": ("people", [Hop("people"), Hop("companies", type="WORKS")]),
    "labelled middle": ("people", [Hop("companies", type=None), Hop(None, type=None)]),
    "labelled middle undirected": ("people", [Hop("people", dir="both"), Hop("cities", type=None, dir="both")]),
}


def last_name(nodes):
    return nodes[-1]


def query_rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def ask(kind, start, hops):
    """(sql, expected rows in any order) of one kind of question on a pattern."""
    p = pattern(start, hops)
    last = VARS[len(hops) - 1]
    found = matches(start, hops)
    if kind == "rows":
        return (f"SELECT a.name AS a, {last}.name AS z FROM MATCH {p}",
                [{"a": m[0], "z": m[-1]} for m, _ in found])
    if kind == "count":
        return f"SELECT COUNT(*) AS n FROM MATCH {p}", [{"n": len(found)}]
    if kind == "group by end":
        counts = Counter(m[-1] for m, _ in found)
        return (f"SELECT {last}.name AS k, COUNT(*) AS n FROM MATCH {p} GROUP BY {last}.name",
                [{"k": k, "n": n} for k, n in counts.items()])
    if kind == "group by start":
        counts = Counter(m[0] for m, _ in found)
        return (f"SELECT a.name AS k, COUNT(*) AS n FROM MATCH {p} GROUP BY a.name",
                [{"k": k, "n": n} for k, n in counts.items()])
    if kind == "distinct end":
        return (f"SELECT DISTINCT {last}.name AS k FROM MATCH {p}",
                [{"k": k} for k in {m[-1] for m, _ in found}])
    if kind == "where":
        return (f"SELECT a.name AS a, {last}.name AS z FROM MATCH {p} WHERE {last}.n > 4",
                [{"a": m[0], "z": m[-1]} for m, _ in found if NODES[m[-1]]["n"] > 4])
    if kind == "count where":
        return (f"SELECT COUNT(*) AS n FROM MATCH {p} WHERE {last}.n >= 3",
                [{"n": sum(1 for m, _ in found if NODES[m[-1]]["n"] >= 3)}])
    if kind == "node lists":
        counts = Counter(m[1:] for m, _ in found)
        keys = ", ".join(f"{v}.name" for v in VARS[:len(hops)])
        items = ", ".join(f"{v}.name AS {v}" for v in VARS[:len(hops)])
        return (f"SELECT {items}, COUNT(*) AS n FROM MATCH {p} GROUP BY {keys}",
                [dict(zip(VARS, k), n=n) for k, n in counts.items()])
    raise AssertionError(kind)


ONE_EDGE_DIRECTED = [name for name, (_, hops) in PATTERNS.items()
                     if all(h.hi == 1 and h.dir != "both" for h in hops)]
CASES = [(name, kind) for name in PATTERNS
         for kind in ("rows", "count", "group by end", "distinct end", "where", "count where")]
CASES += [(name, "group by start") for name in ONE_EDGE_DIRECTED]
CASES += [(name, "node lists") for name in ("two hops", "labelled middle", "labelled middle undirected")]


def by_text(rows):
    return sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))


@pytest.mark.parametrize("name,kind", CASES)
def test_labels_restrict_hop_ends_as_the_model_does(db, name, kind):
    start, hops = PATTERNS[name]
    sql, expected = ask(kind, start, hops)
    assert by_text(query_rows(db, sql)) == by_text(expected), sql


def test_the_model_meets_every_kind_of_node():
    """Sanity: the cases are not all empty, and the labels do cut."""
    assert matches("people", [Hop("cities", type=None)])
    assert any(m[-1] == "people/zed" for m, _ in matches("people", [Hop("cities", type=None)]))
    assert not matches("people", [Hop("misc", type=None)]) and matches("people", [Hop(type=None)])
    free, labelled = matches("people", [Hop(lo=1, hi=3)]), matches("people", [Hop("companies", lo=1, hi=3)])
    assert 0 < len(labelled) < len(free)
    # Longer walks reach the label through nodes of other collections.
    assert len(labelled) > len(matches("people", [Hop("companies")]))


def test_edge_aggregates_count_only_edges_to_the_label(db):
    for hop in (Hop("companies", edge="e"), Hop("companies", dir="both", edge="e"), Hop("nosuch", edge="e")):
        found = matches("people", [hop])
        sql = f"SELECT COUNT(*) AS n, MAX(e.w) AS m FROM MATCH {pattern('people', [hop])}"
        expected = {"n": len(found), "m": max((a["w"] for _, a in found), default=None)}
        got = query_rows(db, sql)[0]
        assert got["n"] == expected["n"] and (got["m"] is None) == (expected["m"] is None), sql
        if expected["m"] is not None:
            assert got["m"] == expected["m"], sql


# The anchored hop: `_key` names the end node, whose label must hold it.
@pytest.mark.parametrize("label,key", [
    ("companies", "c1"),     # a member of the label
    ("people", "c1"),        # no member of people has that key
    (None, "c1"),            # unlabelled: whatever node has that key
    ("cities", "zed"),       # a member filed under another collection's slug
    ("people", "zed"),       # the slug's prefix is not the node's collection
    ("nosuch", "c1"),
])
def test_key_anchored_hop_keeps_to_the_label(db, label, key):
    hop = Hop(label, type=None)
    found = [m for m, _ in matches("people", [hop]) if m[-1].split("/")[1] == key]
    sql = f"SELECT a.name AS a, b.name AS z FROM MATCH {pattern('people', [hop])} WHERE b._key = '{key}'"
    assert by_text(query_rows(db, sql)) == by_text({"a": m[0], "z": m[-1]} for m in found), sql
    count = f"SELECT COUNT(*) AS n FROM MATCH {pattern('people', [hop])} WHERE b._key = '{key}'"
    assert query_rows(db, count) == [{"n": len(found)}], count


@pytest.mark.parametrize("first,stage", [("companies", "cities"), (None, "cities"), ("companies", None),
                                         ("nosuch", None)])
def test_with_route_restricts_first_and_stage_patterns(db, first, stage):
    h1, h2 = Hop(first, type=None), Hop(stage, type=None, dir="both")
    sql = (f"SELECT a.name AS a, c.name AS c FROM MATCH (a:people){h1.sql('b')} "
           f"WITH a, b MATCH (b){h2.sql('c')}")
    expected = [{"a": m[0], "c": end} for m, _ in matches("people", [h1]) for end, _ in walks(m[1], h2)]
    assert by_text(query_rows(db, sql)) == by_text(expected), sql


def test_union_members_each_keep_their_labels(db):
    h1, h2 = Hop("companies"), Hop("cities", type=None, lo=1, hi=2)
    sql = (f"SELECT b.name AS k FROM MATCH {pattern('people', [h1])} "
           f"UNION SELECT b.name AS k FROM MATCH {pattern('people', [h2])}")
    expected = {m[-1] for m, _ in matches("people", [h1]) + matches("people", [h2])}
    assert sorted(r["k"] for r in query_rows(db, sql)) == sorted(expected)


def test_several_sources_restrict_the_pattern_source(db):
    hop = Hop("companies", dir="in", type=None)
    sql = f"SELECT b.name AS b, x.name AS x FROM MATCH {pattern('people', [hop])}, cities AS x WHERE x.n > 4"
    cities = [s for s, d in NODES.items() if d.get("_collection") == "cities" and d["n"] > 4]
    expected = [{"b": m[-1], "x": x} for m, _ in matches("people", [hop]) for x in cities]
    assert expected and by_text(query_rows(db, sql)) == by_text(expected)


# ---- A label on the node a WITH stage carries.

def stage_query(rnd):
    """(sql, expected rows in any order) of one random query whose WITH
    stage carries b on to a labelled start: rows, a count, groups, or a
    stage that aggregates before it matches."""
    h1 = Hop(rnd.choice([None, "companies", "people", "cities"]), type=rnd.choice([None, "KNOWS"]))
    label = rnd.choice(["companies", "people", "cities", "nosuch", "misc"])
    h2 = rnd.choice([None, Hop(None, type=None), Hop("people"), Hop(None, dir="in")])
    form = rnd.choice(["rows", "count", "group", "aggregated"])
    carried = [m[1] for m, _ in matches("people", [h1])]
    if form == "aggregated":
        carried = list(dict.fromkeys(carried))
    kept = [b for b in carried if admits(label, b)]
    found = [(b, b) for b in kept] if h2 is None else [(b, end) for b in kept for end, _ in walks(b, h2)]
    stage = f"(b:{label})" + (h2.sql("c") if h2 else "")
    head = f"FROM MATCH (a:people){h1.sql('b')} WITH b" + (", COUNT(*) AS m" if form == "aggregated" else "")
    head += f" MATCH {stage}"
    end = "c" if h2 else "b"
    if form == "count":
        return f"SELECT COUNT(*) AS n {head}", [{"n": len(found)}]
    if form == "group":
        counts = Counter(b for b, _ in found)
        return (f"SELECT b.name AS k, COUNT(*) AS n {head} GROUP BY b.name",
                [{"k": k, "n": n} for k, n in counts.items()])
    return f"SELECT b.name AS b, {end}.name AS z {head}", [{"b": b, "z": z} for b, z in found]


def test_with_stage_labels_restrict_the_carried_node(db):
    rnd = random.Random(65)
    cut = 0
    for _ in range(60):
        sql, expected = stage_query(rnd)
        assert by_text(query_rows(db, sql)) == by_text(expected), sql
        cut += "nosuch" not in sql and bool(expected)
    assert cut > 10  # the labels leave rows often enough to tell


@pytest.mark.parametrize("label,expected", [
    ("companies", ["x"]),
    ("people", ["b"]),
    ("nosuch", []),
    (None, ["b", "x"]),
])
def test_the_carried_node_keeps_to_the_stage_label(label, expected):
    db = quendal.DB()
    db.put_many([(f"{c}/{k}", json.dumps({"_collection": c})) for c, k in
                 [("people", "a"), ("people", "b"), ("people", "c"), ("companies", "x")]])
    for a, b in [("people/a", "people/b"), ("people/a", "companies/x"), ("people/c", "companies/x")]:
        db.link(a, b, "KNOWS")
    start = f"(b:{label})" if label else "(b)"
    base = "FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'a' WITH b MATCH " + start
    assert sorted(r["k"] for r in query_rows(db, "SELECT b._key AS k " + base)) == expected
    assert query_rows(db, "SELECT COUNT(*) AS n " + base) == [{"n": len(expected)}]
