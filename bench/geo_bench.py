"""Spatial queries against two peers that answer with an index probe from
Python followed by an exact Vincenty filter in numpy: shapely's STRtree and
Python's sqlite3 R*Tree. Data: points uniform over latitude 35..70 and
longitude -10..40 (fixed seed; 200,000 by default so that the run stays
short, 1,000,000 as the first argument for the full size), and query
points from the same box.

- radius: 5 km, quendal's prepared ST_DWITHIN against box probe + filter;
- k nearest, k = 10: ORDER BY ST_DISTANCE ... LIMIT 10 against growing box
  probes + sort;
- grid build against the STRtree and R*Tree builds.

Each figure is the median of several runs; the ratios are peer time /
quendal time (above 1: quendal is faster). Every answer is checked against
the peers'. The grid is built through the test-only probe module, as
CREATE INDEX ... USING spatial will build it. shapely is installed by
`make bench` (scripts/setup.sh --bench); without it that peer is skipped.

    PYTHONPATH=build/python python bench/geo_bench.py [points] [queries]
"""
import json
import math
import random
import sqlite3
import statistics
import sys
import time

import numpy as np

import quendal

try:
    import _quendal_probe as probe
except ImportError:
    sys.exit("geo_bench: needs the probe module (build with tests on)")
try:
    import shapely
except ImportError:
    shapely = None

RUNS = 3
RADIUS = 5000.0
K = 10

F = 1 / 298.257223563
B = 6356752.314245179
A2_B2 = 272331606107.5547
B2 = 40408299984661.445


def vincenty(lat1, lon1, lat2, lon2):
    """Vincenty's inverse formula over arrays (point 1 against point 2)."""
    rad = math.pi / 180
    u1 = np.arctan((1 - F) * np.tan(np.asarray(lat1) * rad))
    u2 = np.arctan((1 - F) * np.tan(np.asarray(lat2) * rad))
    su1, cu1, su2, cu2 = np.sin(u1), np.cos(u1), np.sin(u2), np.cos(u2)
    big_l = (np.asarray(lon2) - np.asarray(lon1)) * rad
    lam = big_l.copy()
    for _ in range(200):
        sl, cl = np.sin(lam), np.cos(lam)
        sin_s = np.sqrt((cu2 * sl) ** 2 + (cu1 * su2 - su1 * cu2 * cl) ** 2)
        cos_s = su1 * su2 + cu1 * cu2 * cl
        sigma = np.arctan2(sin_s, cos_s)
        with np.errstate(invalid="ignore", divide="ignore"):
            sin_a = np.where(sin_s == 0, 0.0, cu1 * cu2 * sl / sin_s)
            cos2a = 1 - sin_a ** 2
            c2sm = np.where(cos2a == 0, 0.0, cos_s - 2 * su1 * su2 / cos2a)
        c = F / 16 * cos2a * (4 + F * (4 - 3 * cos2a))
        nxt = big_l + (1 - c) * F * sin_a * (sigma + c * sin_s * (c2sm + c * cos_s * (2 * c2sm ** 2 - 1)))
        done = np.all(np.abs(nxt - lam) < 1e-12)
        lam = nxt
        if done:
            break
    u2sq = cos2a * A2_B2 / B2
    a = 1 + u2sq / 16384 * (4096 + u2sq * (-768 + u2sq * (320 - 175 * u2sq)))
    b = u2sq / 1024 * (256 + u2sq * (-128 + u2sq * (74 - 47 * u2sq)))
    ds = b * sin_s * (c2sm + b / 4 * (cos_s * (2 * c2sm ** 2 - 1) - b / 6 * c2sm * (4 * sin_s ** 2 - 3) * (4 * c2sm ** 2 - 3)))
    return np.where(sin_s == 0, 0.0, B * a * (sigma - ds))


def radius_box(lat, lon, metres):
    h = metres / 1000 * 1.01 / 111
    w = math.degrees(math.asin(min(1.0, math.sin(math.radians(h)) / math.cos(math.radians(lat)))))
    return lat - h, lon - w, lat + h, lon + w


def median(call):
    call()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


class Peer:
    """Box probe from Python, exact Vincenty filter in numpy."""

    def __init__(self, lats, lons):
        self.lats, self.lons = lats, lons

    def radius(self, lat, lon):
        ids = self.probe(*radius_box(lat, lon, RADIUS))
        d = vincenty(self.lats[ids], self.lons[ids], lat, lon)
        return set(ids[d <= RADIUS].tolist())

    def nearest(self, lat, lon):
        metres = 2000.0
        while True:
            ids = self.probe(*radius_box(lat, lon, metres))
            if len(ids) >= K:
                d = vincenty(self.lats[ids], self.lons[ids], lat, lon)
                order = np.argsort(d, kind="stable")
                if d[order[K - 1]] <= metres:
                    return ids[order[:K]].tolist()
            metres *= 2


class ShapelyPeer(Peer):
    def build(self):
        self.tree = shapely.STRtree(shapely.points(self.lons, self.lats))

    def probe(self, min_lat, min_lon, max_lat, max_lon):
        return self.tree.query(shapely.box(min_lon, min_lat, max_lon, max_lat))


class SqlitePeer(Peer):
    def build(self):
        self.conn = sqlite3.connect(":memory:")
        self.conn.execute("CREATE VIRTUAL TABLE pts USING rtree(id, min_lat, max_lat, min_lon, max_lon)")
        rows = [(i, la, la, lo, lo) for i, (la, lo) in enumerate(zip(self.lats.tolist(), self.lons.tolist()))]
        self.conn.executemany("INSERT INTO pts VALUES (?, ?, ?, ?, ?)", rows)

    def probe(self, min_lat, min_lon, max_lat, max_lon):
        rows = self.conn.execute("SELECT id FROM pts WHERE max_lat >= ? AND min_lat <= ? AND max_lon >= ? AND min_lon <= ?",
                                 (min_lat, max_lat, min_lon, max_lon)).fetchall()
        return np.fromiter((r[0] for r in rows), dtype=np.int64, count=len(rows))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    q = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = np.random.default_rng(28)
    lats, lons = rng.uniform(35, 70, n), rng.uniform(-10, 40, n)
    qlats, qlons = rng.uniform(35, 70, q), rng.uniform(-10, 40, q)

    db = probe.new_db()
    db.put_many([(f"pts/{i}", json.dumps({"_collection": "pts", "geometry": {"type": "Point", "coordinates": [lo, la]}}))
                 for i, (la, lo) in enumerate(zip(lats.tolist(), lons.tolist()))])
    grid_time, _ = timed(lambda: probe.build_spatial_grid(db))
    peers = {"sqlite3 R*Tree": SqlitePeer(lats, lons)}
    if shapely is not None:
        peers["shapely STRtree"] = ShapelyPeer(lats, lons)
    else:
        print("shapely not installed: that peer is skipped (make bench installs it)")
    builds = {name: timed(peer.build)[0] for name, peer in peers.items()}

    within = db.prepare("SELECT _key FROM pts WHERE ST_DWITHIN(geometry, POINT($1 $2), 5000)")
    knn = db.prepare("SELECT _key FROM pts ORDER BY ST_DISTANCE(geometry, POINT($1 $2)) ASC LIMIT 10")
    points = list(zip(qlats.tolist(), qlons.tolist()))

    def ours_radius():
        return [{int(json.loads(h.payload)["_key"]) for h in db.query_prepared(within, [lo, la])} for la, lo in points]

    def ours_knn():
        return [[int(json.loads(h.payload)["_key"]) for h in db.query_prepared(knn, [lo, la])] for la, lo in points]

    mine_r, mine_k = ours_radius(), ours_knn()
    t_radius, t_knn = median(ours_radius), median(ours_knn)
    print(f"{n} points, {q} queries; QPS quendal | peer | quendal/peer")
    print(f"  grid build {grid_time:.3f} s; " + "; ".join(f"{k} build {v:.3f} s" for k, v in builds.items()))
    for name, peer in peers.items():
        theirs_r = [peer.radius(la, lo) for la, lo in points]
        theirs_k = [peer.nearest(la, lo) for la, lo in points]
        for (la, lo), a, b in zip(points, mine_r, theirs_r):
            for i in a ^ b:  # only points on the radius itself may differ
                assert abs(vincenty(lats[i], lons[i], la, lo) - RADIUS) < 1e-6, (name, la, lo, i)
        assert mine_k == theirs_k, name
        pr = median(lambda: [peer.radius(la, lo) for la, lo in points])
        pk = median(lambda: [peer.nearest(la, lo) for la, lo in points])
        print(f"  radius 5 km vs {name:<16} {q / t_radius:10.0f} {q / pr:10.0f}   {pr / t_radius:6.2f}x")
        print(f"  10 nearest  vs {name:<16} {q / t_knn:10.0f} {q / pk:10.0f}   {pk / t_knn:6.2f}x")


if __name__ == "__main__":
    main()
