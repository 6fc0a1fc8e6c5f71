"""Vectors in quendal: put_vector stores a vector under a field of a node;
VECTOR_NEAR finds the k nearest, by comparing every vector or, once an HNSW
index is declared, through the index; the distance operators order rows."""

import json
import random

import quendal

random.seed(7)

with quendal.DB() as db:
    # Three named vectors and 500 random ones.
    named = {"red": [1.0, 0.0, 0.0], "green": [0.0, 1.0, 0.0], "blue": [0.0, 0.0, 1.0]}
    for name, vec in named.items():
        db.put(f"colours/{name}", json.dumps({"_collection": "colours", "name": name}))
        db.put_vector(f"colours/{name}", "emb", vec)
    for i in range(500):
        db.put(f"colours/c{i}", json.dumps({"_collection": "colours", "name": f"c{i}"}))
        db.put_vector(f"colours/c{i}", "emb", [random.uniform(-1, 1) for _ in range(3)])
    print("vector of red:", db.get_vector("colours/red", "emb"))

    # A JSON array in the document is not a vector: only put_vector feeds
    # vector search, which passes pink by.
    db.put("colours/pink", json.dumps({"_collection": "colours", "name": "pink", "emb": [1.0, 0.5, 0.5]}))
    print("vector of pink:", db.get_vector("colours/pink", "emb"))

    # The k nearest (by cosine), comparing the query with every stored vector.
    near = "SELECT name FROM colours WHERE VECTOR_NEAR(emb, $1, $2)"
    query = [0.9, 0.1, 0.0]
    print("exact:", [json.loads(h.payload)["name"] for h in db.query(near, [query, 3])])

    # An HNSW index answers the same question from a graph of the vectors.
    db.execute("CREATE INDEX ON colours USING hnsw (emb)")
    print("hnsw: ", [json.loads(h.payload)["name"] for h in db.query(near, [query, 3])])

    # Ordering by distance: <-> (squared L2), <=> (cosine), <#> (dot), <+> (L1).
    for h in db.query("SELECT name, VECTOR_L2(emb, $1) AS d FROM colours "
                      "WHERE name IN ('red', 'green', 'blue') ORDER BY emb <-> $1", [query]):
        row = json.loads(h.payload)
        print(f"by L2: {row['name']} {row['d']:.2f}")
