"""Graphs in quendal: documents linked by directed, typed edges, walked with
MATCH patterns in SQL: one hop, hop ranges, edge attributes, and the
shortest path between two nodes."""

import json

import quendal


def rows(db, sql, params=None):
    """The rows of a query as dicts (a MATCH row has no slug of its own)."""
    return [json.loads(h.payload) for h in db.query(sql, params)]


with quendal.DB() as db:  # in memory
    db.put_many([
        ("people/ann", '{"_collection": "people", "name": "Ann", "age": 34}'),
        ("people/bob", '{"_collection": "people", "name": "Bob", "age": 27}'),
        ("people/cid", '{"_collection": "people", "name": "Cid", "age": 41}'),
        ("people/eve", '{"_collection": "people", "name": "Eve", "age": 19}'),
        ("companies/acme", '{"_collection": "companies", "name": "Acme"}'),
    ])
    # Edges go from one slug to another under a type; link_meta adds attributes.
    db.link_many([("people/ann", "people/bob", "KNOWS"),
                  ("people/bob", "people/cid", "KNOWS"),
                  ("people/cid", "people/eve", "KNOWS")])
    db.link_meta("people/ann", "companies/acme", "WORKS_AT", '{"since": 2019, "role": "dev"}')
    # ... or from SQL: INSERT of an edge pattern.
    db.execute("INSERT ('people/bob')-[:WORKS_AT {since: 2021, role: 'ops'}]->('companies/acme')")
    print("edges:", db.edge_count())
    for e in db.edges_from("people/ann"):
        print("from ann:", e.edge_type, "->", e.to_slug, e.meta_json)

    # One hop: whom does Ann know?
    print("ann knows:", rows(db, "SELECT b.name FROM MATCH (a:people)-[:KNOWS]->(b) WHERE a._key = 'ann'"))
    # Against the arrow, with a parameter.
    print("eve is known by:", rows(db, "SELECT b.name FROM MATCH (a:people)<-[:KNOWS]-(b) WHERE a._key = $1", ["eve"]))
    # Hop ranges: one to three KNOWS hops away.
    print("1..3 hops:", rows(db, "SELECT b.name FROM MATCH (a:people)-[:KNOWS*1..3]->(b) WHERE a._key = 'ann'"))
    # Edge attributes through an edge variable, and an aggregate over the walk.
    print("works at:", rows(db, "SELECT a.name, w.role, w.since FROM MATCH (a:people)-[w:WORKS_AT]->(c:companies) "
                   "ORDER BY w.since"))
    print("2-hop pairs:", rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:KNOWS*2]->(b)"))
    # The shortest path, its length and its nodes.
    print("shortest:", rows(db, "SELECT length(p) AS hops, nodes(p) AS path "
                   "FROM MATCH shortest(a:people)-[p:KNOWS*..6]->(b:people) "
                   "WHERE a._key = 'ann' AND b._key = 'eve'"))
    # MATCH ... INSERT links every matched node.
    print("linked:", db.execute("MATCH (p:people) WHERE p.age > 30 INSERT (p)-[:SENIOR]->(groups/senior)"))
    print("seniors:", sorted(e.from_slug for e in db.edges_to("groups/senior")))
