"""The module quendal as Python code sees it: its classes, their names,
signatures and docstrings, and the life of a DB from open to close."""

import subprocess
import sys
import textwrap

import pytest

import quendal

CLASSES = ["DB", "Hit", "EdgeHit", "PreparedQuery"]


def test_only_public_attributes_are_the_four_classes_in_order():
    public = [name for name in vars(quendal) if not name.startswith("_")]
    assert public == CLASSES
    assert quendal.__doc__ == ""


def test_import_after_removal_from_sys_modules_gives_the_same_module():
    first = sys.modules.pop("quendal")
    try:
        import quendal as again

        assert again is first
    finally:
        sys.modules["quendal"] = first


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_named_as_builtins(name):
    cls = getattr(quendal, name)
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"


@pytest.mark.parametrize(
    "name, doc_start",
    [
        ("DB", "An embedded graph + document database."),
        ("Hit", "A single result row from a query."),
        ("EdgeHit", "A resolved edge from a graph query or edge inspection call."),
        ("PreparedQuery", "A prepared (compiled) query — from :meth:`DB.prepare`, run with\n"
         ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params."),
    ],
)
def test_class_docstrings(name, doc_start):
    assert getattr(quendal, name).__doc__.startswith(doc_start)


def test_db_signatures():
    assert quendal.DB.__text_signature__ == "(path=None)"
    assert quendal.DB.close.__text_signature__ == "($self)"
    assert quendal.DB.__enter__.__text_signature__ == "($self)"
    assert quendal.DB.__exit__.__text_signature__ == "($self, _et, _ev, _tb)"


def test_hit_payload_getter_docstring():
    assert quendal.Hit.payload.__doc__ == "Raw JSON string — call json.loads() on the Python side."
    assert quendal.Hit.slug.__doc__ is None


@pytest.mark.parametrize("name", ["Hit", "EdgeHit", "PreparedQuery"])
def test_result_classes_cannot_be_constructed_or_subclassed(name):
    cls = getattr(quendal, name)
    with pytest.raises(TypeError) as raised:
        cls()
    assert str(raised.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_fresh_db_repr_close_and_second_close():
    db = quendal.DB()
    assert repr(db) == "DB(open)"
    assert str(db) == "DB(open)"
    assert db.close() is None
    assert repr(db) == "DB(closed)"
    assert db.close() is None
    assert db.__exit__(None, None, None) is False
    assert db.__enter__() is db
    assert repr(db) == "DB(closed)"


def test_with_block_binds_the_same_object_and_closes_it():
    db = quendal.DB()
    with db as bound:
        assert bound is db
        assert repr(db) == "DB(open)"
    assert repr(db) == "DB(closed)"


def test_with_block_closes_and_lets_the_exception_propagate():
    with pytest.raises(KeyError):
        with quendal.DB() as db:
            raise KeyError("inside")
    assert repr(db) == "DB(closed)"


def test_db_path_argument():
    assert repr(quendal.DB(None)) == "DB(open)"
    assert repr(quendal.DB(path=None)) == "DB(open)"
    with pytest.raises(TypeError) as raised:
        quendal.DB(5)
    assert str(raised.value) == "argument 'path': 'int' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError, match="unexpected keyword argument 'file'"):
        quendal.DB(file="x")
    with pytest.raises(TypeError, match="takes from 0 to 1 positional arguments but 2 were given"):
        quendal.DB(None, None)


def test_method_argument_checks():
    db = quendal.DB()
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        db.close(1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: '_tb'"):
        db.__exit__(None, None)
    with pytest.raises(TypeError, match="got multiple values for argument '_et'"):
        db.__exit__(None, None, None, _et=None)
    assert db.__exit__(_tb=None, _ev=None, _et=None) is False
    with pytest.raises(TypeError):
        quendal.DB.close(5)


def test_db_can_be_subclassed():
    class Graph(quendal.DB):
        def describe(self):
            return "graph " + repr(self)

    with Graph(path=None) as graph:
        assert isinstance(graph, quendal.DB)
        graph.label = "x"  # subclass instances carry a __dict__
        assert graph.describe() == "graph DB(open)"
    assert graph.describe() == "graph DB(closed)"
    assert graph.label == "x"


def test_dropping_an_open_db_is_safe():
    for _ in range(1000):
        quendal.DB()
    db = quendal.DB()
    del db


def test_second_interpreter_is_refused():
    script = textwrap.dedent(
        '''
        import _testcapi
        import quendal
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    import quendal\\n"
            "    print('imported')\\n"
            "except ImportError as e:\\n"
            "    print('ImportError:', e)\\n"
        )
        '''
    )
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("the interpreter has no _testcapi")
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout.startswith("ImportError:")
    assert "sub-interpreters" in result.stdout
