"""Table schemas seen from Python: DB.schema_ddl over no schema, over a
schema installed through the test-only probe module (shaped as CREATE TABLE
shapes it), and, once DB.execute exists, over a real CREATE TABLE."""

import json

import pytest

import quendal

USERS_DDL = ("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, email TEXT, "
             "_created_unix INTEGER, _updated_unix INTEGER)")


def column(name, ty="Text", primary=False, now=False, uuid4=False):
    return {"name": name, "ty": ty, "is_primary_key": primary, "is_timestamptz": False,
            "default_now": now, "default_uuid4": uuid4, "default_uuid5": None, "generated": None}


def create_table_shape(collection, *names):
    fields = [column("_key", primary=True, uuid4=True)]
    fields += [column(name) for name in names]
    fields += [column("_created_unix", "Integer", now=True),
               column("_updated_unix", "Integer", now=True)]
    hint = {"hash": ["_key"], "range": [], "fulltext": [], "bm25": [], "spatial": []}
    return json.dumps({"collection": collection, "fields": fields, "indexes": hint})


def test_no_schema_gives_none():
    db = quendal.DB()
    assert db.schema_ddl("users") is None
    db.put("users/u1", '{"name": "Ann"}')
    assert db.schema_ddl("users") is None


def test_installed_schema_gives_its_ddl():
    probe = pytest.importorskip("_quendal_probe")
    db = probe.new_db()  # a DB of the probe module's own class
    probe.install_schema(db, create_table_shape("users", "name", "email"))
    assert db.schema_ddl("users") == USERS_DDL
    assert db.schema_ddl("Users") is None


def test_collection_must_be_a_str():
    db = quendal.DB()
    with pytest.raises(TypeError) as e:
        db.schema_ddl(5)
    assert str(e.value).startswith("argument 'collection': ")


def test_closed_db_refuses():
    db = quendal.DB()
    db.close()
    with pytest.raises(OSError) as e:
        db.schema_ddl("users")
    assert e.value.args == ("DB is closed",)


def test_signature_and_summary():
    assert quendal.DB.schema_ddl.__text_signature__ == "($self, collection)"
    assert quendal.DB.schema_ddl.__doc__.startswith("DDL string for a collection schema, or ``None``.")


def test_create_table_gives_its_ddl():
    db = quendal.DB()
    db.execute("CREATE TABLE users (name TEXT, email TEXT)")
    assert db.schema_ddl("users") == USERS_DDL
