"""Materialized views in quendal: a view stores the rows of a query as the
documents of a collection named after it, which is queried like any other.
REFRESH runs the query again. The rows are stored and logged like any
documents, but the definition is kept in memory only: it lasts until the
handle closes, so a program defines its views again after each open."""

import json
import tempfile

import quendal

VIEW = "CREATE MATERIALIZED VIEW big_orders AS SELECT _key, item, qty FROM orders WHERE qty >= 5"


def items(db):
    return [json.loads(h.payload)["item"] for h in db.query("SELECT item FROM big_orders ORDER BY item")]


with tempfile.TemporaryDirectory() as path:
    with quendal.DB(path) as db:
        db.put_many([
            ("orders/o1", '{"_collection": "orders", "item": "tea", "qty": 12}'),
            ("orders/o2", '{"_collection": "orders", "item": "jam", "qty": 3}'),
            ("orders/o3", '{"_collection": "orders", "item": "cake", "qty": 8}'),
        ])
        # The view's rows need a key: the query selects _key (or an id member).
        print("created:", db.execute(VIEW), "rows")
        print("view:", items(db))
        db.put("orders/o4", '{"_collection": "orders", "item": "figs", "qty": 6}')
        print("before refresh:", items(db))
        print("refreshed:", db.execute("REFRESH MATERIALIZED VIEW big_orders"), "rows")
        print("view:", items(db))

    with quendal.DB(path) as db:   # reopened: the rows are there, the definition is not
        print("after reopen:", items(db))
        try:
            db.execute("REFRESH MATERIALIZED VIEW big_orders")
        except OSError as error:
            print("refresh refused:", error)
        db.put("orders/o2", '{"_collection": "orders", "item": "jam", "qty": 9}')
        db.execute("DROP TABLE big_orders")   # its rows, so that the view can be defined again
        db.execute(VIEW)
        print("defined again:", items(db))
        print("refreshed:", db.execute("REFRESH MATERIALIZED VIEW big_orders"), "rows")
