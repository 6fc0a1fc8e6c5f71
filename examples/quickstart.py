"""A first look at quendal: open an in-memory database and close it."""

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

# Persistent databases come later; a path is refused rather than ignored.
try:
    quendal.DB("/tmp/quendal-demo")
except IOError as error:
    print("DB(path):", error)
