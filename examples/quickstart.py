"""A first look at quendal: open an in-memory database, store a few
documents, ask SQL questions of them, and close it; then keep a database in
a directory and read it back after reopening."""

import json
import os
import tempfile

import quendal

db = quendal.DB()  # in memory: no directory, no log
print("opened:", db)

db.close()
print("after close:", db)
db.close()  # closing twice is harmless

# A with block closes the database when it ends, however it ends.
with quendal.DB() as db:
    print("inside with:", db)
print("after with:", db)

# Documents go in under slugs; SQL questions come back as Hit rows.
with quendal.DB() as db:
    db.put_many([
        ("users/ann", '{"_collection": "users", "name": "Ann", "age": 34, "city": "Oslo"}'),
        ("users/bob", '{"_collection": "users", "name": "Bob", "age": 27, "city": "Rome"}'),
        ("users/cid", '{"_collection": "users", "name": "Cid", "age": 41, "city": "Oslo"}'),
    ])
    for hit in db.query("SELECT name, age FROM users WHERE age > $1 ORDER BY age", [30]):
        print(hit.slug, hit.payload)
    for hit in db.query("SELECT city, COUNT(*) AS n, AVG(age) AS avg_age FROM users GROUP BY city ORDER BY city"):
        print(hit.payload)
    older = db.prepare("SELECT name FROM users WHERE age > $1")
    print([h.payload for h in db.query_prepared(older, [40])])

# A database directory keeps every write in its log, wal.log, and replays
# it when the directory is opened again. The temporary directory goes away
# with its with block, so the demo leaves nothing behind.
with tempfile.TemporaryDirectory() as path:
    with quendal.DB(path) as db:  # created when missing
        db.put("users/ann", '{"_collection": "users", "name": "Ann", "age": 34}')
        db.execute("CREATE TABLE pets (name TEXT, age INTEGER)")
        db.execute("INSERT INTO pets (_key, name, age) VALUES ('rex', 'Rex', 3)")
    with quendal.DB(path) as db:  # reopened: the log is replayed
        print("reopened:", json.loads(db.get("users/ann"))["name"],
              [h.payload for h in db.query("SELECT name FROM pets")])
        print("schema:", db.schema_ddl("pets"))
print("directory left behind:", os.path.exists(path))
