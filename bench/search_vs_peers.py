"""Search orders and spatial lookups through SQL beside the libraries a user
would pick instead, in one run, every answer cross-checked:

- `ORDER BY BM25(body, $1) DESC LIMIT 10` over documents with a BM25 index,
  against `bm25_search` on the same index, tantivy's top 10 and sqlite3
  FTS5 `ORDER BY rank LIMIT 10` (200 queries of two words);
- `bm25_search` top 10 against tantivy;
- `ORDER BY ST_DISTANCE(geometry, POINT(...)) ASC LIMIT 10` over points
  while polygons of another collection share the grid, and over one
  collection that mixes points and polygons, against shapely's STRtree
  (box probes that grow until ten exact Vincenty distances are settled);
- `ST_CONTAINS(geometry, POINT(...))` over polygons against the STRtree's
  `within` query;
- `ST_DWITHIN` at 5 km against the STRtree box probe and a Vincenty filter.

Each line gives the median time per query of several runs for quendal and
the peer and the ratio peer time / quendal time (above 1: quendal is
faster). Peers that are not installed (`make bench` installs them) are
skipped. Corpus and places come from fixed seeds.

    PYTHONPATH=build/python python bench/search_vs_peers.py [DOCS] [QUERIES]
"""
import json
import math
import random
import sqlite3
import statistics
import sys
import time

import numpy as np

import _quendal_probe as probe
from geo_bench import radius_box, vincenty
from text_search_bench import pseudo_words, tokens

try:
    import shapely
except ImportError:
    shapely = None
try:
    import tantivy
except ImportError:
    tantivy = None

RUNS = 5
K = 10
RADIUS = 5000.0
POLYGONS = 2000


def per_query(call, items):
    """Median seconds per item over RUNS passes (after one warm pass)."""
    for item in items:
        call(item)
    runs = []
    for _ in range(RUNS):
        start = time.perf_counter()
        for item in items:
            call(item)
        runs.append((time.perf_counter() - start) / len(items))
    return statistics.median(runs)


def line(name, ours, peer_name, peer):
    print(f"  {name:<44} quendal {ours * 1e3:8.4f} ms  {peer_name:<16} {peer * 1e3:8.4f} ms  ratio {peer / ours:7.2f}")


def keys(hits):
    return [json.loads(h.payload)["_key"] for h in hits]


# ---- Text.

def corpus(n_docs, n_queries):
    rng = random.Random(7)
    vocab = pseudo_words(rng, 50_000)
    ranks = np.arange(1, len(vocab) + 1)
    p = 1.0 / ranks ** 1.1
    p /= p.sum()
    gen = np.random.default_rng(7)
    docs = [" ".join(vocab[i] for i in gen.choice(len(vocab), size=int(gen.integers(30, 81)), p=p))
            for _ in range(n_docs)]
    mid = vocab[200:3000]
    queries = [" ".join(rng.sample(mid, 2)) for _ in range(n_queries)]
    return docs, queries


def text_section(n_docs, n_queries):
    docs, queries = corpus(n_docs, n_queries)
    print(f"BM25 over {n_docs} documents, {n_queries} two-word queries")
    db = probe.new_db()
    db.put_many([(f"d/{i}", json.dumps({"_collection": "d", "body": d})) for i, d in enumerate(docs)])
    probe.text_index(db, "bm25", "body")
    stmt = db.prepare("SELECT _key FROM d ORDER BY BM25(body, $1) DESC LIMIT 10")
    scored = db.prepare("SELECT _key, BM25(body, $1) AS s FROM d ORDER BY BM25(body, $1) DESC LIMIT 10")

    # Cross-checks: the SQL order scores as bm25_search ranks, and holds
    # its documents but for the choice among ties at the cut (SQL breaks
    # ties by member order, bm25_search by node id).
    for q in queries:
        want = db.bm25_search("body", q, K)
        got = [json.loads(h.payload) for h in db.query_prepared(scored, [q])]
        assert [g["s"] for g in got] == [s for _, s in want], q
        last = want[-1][1] if want else 0.0
        assert ({f"d/{g['_key']}" for g in got if g["s"] > last} == {slug for slug, s in want if s > last}), q

    t_sql = per_query(lambda q: db.query_prepared(stmt, [q]), queries)
    t_search = per_query(lambda q: db.bm25_search("body", q, K), queries)
    line("ORDER BY BM25 DESC LIMIT 10", t_sql, "bm25_search", t_search)

    if tantivy is not None:
        sb = tantivy.SchemaBuilder()
        sb.add_text_field("body")
        sb.add_integer_field("n", stored=True)
        index = tantivy.Index(sb.build())
        writer = index.writer()
        for i, d in enumerate(docs):
            writer.add_document(tantivy.Document(body=d, n=i))
        writer.commit()
        index.reload()
        searcher = index.searcher()
        parsed = {q: index.parse_query(q, ["body"]) for q in queries}
        overlap = []
        for q in queries:
            ours = {int(slug.split("/")[1]) for slug, _ in db.bm25_search("body", q, K)}
            theirs = {searcher.doc(a)["n"][0] for _, a in searcher.search(parsed[q], K).hits}
            overlap.append(len(ours & theirs) / max(1, len(theirs)))
        t_tantivy = per_query(lambda q: searcher.search(parsed[q], K), queries)
        print(f"  top-10 overlap with tantivy (its norms are quantised): {statistics.mean(overlap):.3f}")
        line("ORDER BY BM25 DESC LIMIT 10", t_sql, "tantivy", t_tantivy)
        line("bm25_search top 10", t_search, "tantivy", t_tantivy)
    else:
        print("  tantivy not installed: skipped")

    con = sqlite3.connect(":memory:")
    con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    con.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)", ((i, d) for i, d in enumerate(docs)))
    con.commit()
    fts = {q: " OR ".join(q.split()) for q in queries}
    overlap = []
    for q in queries:
        ours = {int(slug.split("/")[1]) for slug, _ in db.bm25_search("body", q, K)}
        theirs = {r[0] for r in con.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", (fts[q],))}
        overlap.append(len(ours & theirs) / max(1, len(theirs)))
    print(f"  top-10 overlap with FTS5 (its tokens differ): {statistics.mean(overlap):.3f}")
    t_fts = per_query(lambda q: con.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10",
                                            (fts[q],)).fetchall(), queries)
    line("ORDER BY BM25 DESC LIMIT 10", t_sql, "sqlite3 FTS5", t_fts)


# ---- Places.

def polygon(rng, lat, lon):
    """A star-shaped ring of 8 to 16 vertices around (lat, lon), closed."""
    n = int(rng.integers(8, 17))
    angles = np.sort(rng.uniform(0, 2 * math.pi, n))
    radii = rng.uniform(0.05, 0.3, n)
    ring = [[lon + r * math.cos(a) * 1.5, lat + r * math.sin(a)] for a, r in zip(angles, radii)]
    return ring + [ring[0]]


def vertices_of(geometry):
    if geometry["type"] == "Point":
        return [geometry["coordinates"]]
    return geometry["coordinates"][0]


class Places:
    """The peer's side: one STRtree over the geometries of a collection,
    nearest by growing box probes settled by the exact vertex distance."""

    def __init__(self, geometries):
        self.verts = [np.array(vertices_of(g), dtype=float) for g in geometries]
        shapes = [shapely.Point(*g["coordinates"]) if g["type"] == "Point" else shapely.Polygon(g["coordinates"][0])
                  for g in geometries]
        self.tree = shapely.STRtree(shapes)
        self.points = all(g["type"] == "Point" for g in geometries)
        if self.points:
            xy = np.array([g["coordinates"] for g in geometries], dtype=float)
            self.lons, self.lats = xy[:, 0], xy[:, 1]

    def probe(self, lat, lon, metres):
        min_lat, min_lon, max_lat, max_lon = radius_box(lat, lon, metres)
        return self.tree.query(shapely.box(min_lon, min_lat, max_lon, max_lat))

    def distances(self, ids, lat, lon):
        if self.points:
            return vincenty(self.lats[ids], self.lons[ids], lat, lon)
        return np.array([vincenty(self.verts[i][:, 1], self.verts[i][:, 0], lat, lon).min() for i in ids])

    def nearest(self, lat, lon):
        metres = 2000.0
        while True:
            ids = self.probe(lat, lon, metres)
            if len(ids) >= K:
                d = self.distances(ids, lat, lon)
                order = np.argsort(d, kind="stable")
                if d[order[K - 1]] <= metres:
                    return ids[order[:K]].tolist(), d[order[:K]].tolist()
            metres *= 2

    def radius(self, lat, lon):
        ids = self.probe(lat, lon, RADIUS)
        return set(ids[self.distances(ids, lat, lon) <= RADIUS].tolist())


def near_lists_agree(ours, theirs, dist):
    """Equal lists up to the order and choice of places at equal distance."""
    if len(ours) != len(theirs):
        return False
    return sorted(dist(i) for i in ours) == sorted(dist(i) for i in theirs)


def places_section(n_points, n_queries):
    rng = np.random.default_rng(28)
    lats, lons = rng.uniform(35, 70, n_points), rng.uniform(-10, 40, n_points)
    points = [{"type": "Point", "coordinates": [lo, la]} for la, lo in zip(lats.tolist(), lons.tolist())]
    zones = [{"type": "Polygon", "coordinates": [polygon(rng, la, lo)]}
             for la, lo in zip(rng.uniform(36, 69, POLYGONS).tolist(), rng.uniform(-9, 39, POLYGONS).tolist())]
    probes = list(zip(rng.uniform(36, 69, n_queries).tolist(), rng.uniform(-9, 39, n_queries).tolist()))
    # The mixed collection: the points, and the polygons among them.
    mixed = points[: n_points - POLYGONS] + zones

    db = probe.new_db()
    rows = [(f"pts/{i}", {"_collection": "pts", "geometry": g}) for i, g in enumerate(points)]
    rows += [(f"zones/{i}", {"_collection": "zones", "geometry": g}) for i, g in enumerate(zones)]
    rows += [(f"mixed/{i}", {"_collection": "mixed", "geometry": g}) for i, g in enumerate(mixed)]
    db.put_many([(k, json.dumps(v)) for k, v in rows])
    probe.build_spatial_grid(db)
    print(f"Places: {n_points} points, {POLYGONS} polygons of another collection, a collection of "
          f"{len(mixed)} mixing both; {n_queries} probes")
    if shapely is None:
        print("  shapely not installed: skipped")
        return

    def knn(collection):
        return db.prepare(f"SELECT _key FROM {collection} ORDER BY ST_DISTANCE(geometry, POINT($1 $2)) ASC LIMIT 10")

    for collection, geometries, name in (("pts", points, "10 nearest, polygons elsewhere"),
                                         ("mixed", mixed, "10 nearest, mixed collection")):
        stmt = knn(collection)
        peer = Places(geometries)
        verts = peer.verts
        dist = lambda i, la, lo: float(vincenty(verts[i][:, 1], verts[i][:, 0], la, lo).min())
        for la, lo in probes:
            ours = [int(k) for k in keys(db.query_prepared(stmt, [lo, la]))]
            theirs, _ = peer.nearest(la, lo)
            assert near_lists_agree(ours, theirs, lambda i: dist(i, la, lo)), (collection, la, lo, ours, theirs)
        t_ours = per_query(lambda p: db.query_prepared(stmt, [p[1], p[0]]), probes)
        t_peer = per_query(lambda p: peer.nearest(*p), probes)
        line(name, t_ours, "shapely STRtree", t_peer)

    zone_tree = shapely.STRtree([shapely.Polygon(z["coordinates"][0]) for z in zones])
    contains = db.prepare("SELECT _key FROM zones WHERE ST_CONTAINS(geometry, POINT($1 $2))")
    for la, lo in probes:
        ours = sorted(int(k) for k in keys(db.query_prepared(contains, [lo, la])))
        theirs = sorted(zone_tree.query(shapely.Point(lo, la), predicate="within").tolist())
        assert ours == theirs, (la, lo, ours, theirs)
    t_ours = per_query(lambda p: db.query_prepared(contains, [p[1], p[0]]), probes)
    t_peer = per_query(lambda p: zone_tree.query(shapely.Point(p[1], p[0]), predicate="within"), probes)
    line(f"ST_CONTAINS over {POLYGONS} polygons", t_ours, "shapely STRtree", t_peer)

    peer = Places(points)
    within = db.prepare("SELECT _key FROM pts WHERE ST_DWITHIN(geometry, POINT($1 $2), 5000)")
    for la, lo in probes:
        ours = {int(k) for k in keys(db.query_prepared(within, [lo, la]))}
        for i in ours ^ peer.radius(la, lo):  # only points on the radius itself may differ
            assert abs(vincenty(lats[i], lons[i], la, lo) - RADIUS) < 1e-6, (la, lo, i)
    t_ours = per_query(lambda p: db.query_prepared(within, [p[1], p[0]]), probes)
    t_peer = per_query(lambda p: peer.radius(*p), probes)
    line("ST_DWITHIN 5 km", t_ours, "shapely STRtree", t_peer)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    q = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    text_section(n, q)
    places_section(n, q)


if __name__ == "__main__":
    main()
