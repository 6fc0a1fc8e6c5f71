"""Geospatial queries in quendal: documents carry GeoJSON geometries;
ST_DWITHIN finds those within a distance in metres (on the sphere), and
ORDER BY ST_DISTANCE gives the nearest. A spatial index narrows the
candidates without changing an answer."""

import json

import quendal

# Longitude first, as GeoJSON has it.
CITIES = {
    "paris": (2.3522, 48.8566),
    "versailles": (2.1301, 48.8049),
    "london": (-0.1276, 51.5072),
    "brussels": (4.3517, 50.8503),
    "berlin": (13.4050, 52.5200),
}

with quendal.DB() as db:
    for key, (lon, lat) in CITIES.items():
        db.put(f"cities/{key}", json.dumps({
            "_collection": "cities", "name": key.title(),
            "geometry": {"type": "Point", "coordinates": [lon, lat]}}))
    # Any GeoJSON geometry: a polygon around central Paris.
    db.put("zones/centre", json.dumps({"_collection": "zones", "name": "Centre", "geometry": {
        "type": "Polygon",
        "coordinates": [[[2.25, 48.81], [2.42, 48.81], [2.42, 48.90], [2.25, 48.90], [2.25, 48.81]]]}}))

    db.execute("CREATE INDEX ON cities USING spatial (geometry)")

    # Within 300 km of Paris.
    within = db.query("SELECT name FROM cities WHERE ST_DWITHIN(geometry, POINT(2.3522 48.8566), 300000)")
    print("within 300 km:", [json.loads(h.payload)["name"] for h in within])

    # The three nearest to Brussels, with their distances in metres.
    for h in db.query("SELECT name, ST_DISTANCE(geometry, POINT(4.3517 50.8503)) AS m FROM cities "
                      "ORDER BY ST_DISTANCE(geometry, POINT(4.3517 50.8503)) ASC LIMIT 3"):
        row = json.loads(h.payload)
        print(f"near Brussels: {row['name']} {row['m'] / 1000:.0f} km")

    # Containment: which zone holds the centre of Paris?
    for h in db.query("SELECT name FROM zones WHERE ST_CONTAINS(geometry, POINT(2.3522 48.8566))"):
        print("holds Paris:", json.loads(h.payload)["name"])
