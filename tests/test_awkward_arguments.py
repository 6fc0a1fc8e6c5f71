"""Arguments a new user passes by habit: JSON texts nested deeply in an
INSERT, NumPy booleans and bytes as parameters, exceptions raised inside a
parameter's own conversion, and paths with a NUL byte."""

import json
import os

import pytest

import quendal

PARAM_REFUSED = "parameter must be str, int, float, bool, None, or list[float]"


# --- deep JSON texts in INSERT ---------------------------------------------


def nested(levels):
    return "[" * levels + "]" * levels


def depth(value):
    d = 0
    while isinstance(value, list):
        d += 1
        value = value[0] if value else None
    return d


@pytest.mark.parametrize("levels", [1, 127, 128, 300, 511])
def test_a_deep_json_text_is_stored_as_its_value(tmp_path, levels):
    path = str(tmp_path / "d")
    with quendal.DB(path) as db:
        db.execute("INSERT INTO u (_key, v) VALUES ('k', $1)", [nested(levels)])
        db.execute("INSERT INTO u (_key, v) VALUES ('m', $1), ('n', $2)", [nested(levels), "[x]"])
        for key in ("k", "m"):
            assert depth(json.loads(db.get("u/" + key))["v"]) == levels
        assert json.loads(db.get("u/n"))["v"] == "[x]"  # no JSON: the text
    with quendal.DB(path) as db:  # the log replays it
        assert depth(json.loads(db.get("u/k"))["v"]) == levels
        db.compact()
    with quendal.DB(path) as db:
        assert depth(json.loads(db.get("u/m"))["v"]) == levels


@pytest.mark.parametrize("levels", [512, 5000, 1_000_000])
def test_a_json_text_deeper_than_a_document_is_refused(db, levels):
    for sql in ("INSERT INTO u (_key, v) VALUES ('k', $1)",
                "INSERT INTO u (_key, v) VALUES ('j', 'x'), ('k', $1)"):
        with pytest.raises(OSError) as raised:
            db.execute(sql, [nested(levels)])
        assert "511 levels" in str(raised.value)
    assert db.node_count() == 0
    with pytest.raises(OSError):  # put draws the line at the same depth
        db.put("u/p", '{"_collection":"u","v":' + nested(512) + "}")
    db.put("u/p", '{"_collection":"u","v":' + nested(511) + "}")


def test_a_deep_text_that_is_no_json_stays_a_text(db):
    text = "[" * 600 + "x" + "]" * 600
    db.execute("INSERT INTO u (_key, v) VALUES ('k', $1)", [text])
    assert json.loads(db.get("u/k"))["v"] == text


# --- parameter kinds ---------------------------------------------------------


def stored(db, value):
    db.execute("INSERT INTO f (_key, v) VALUES ('x', $1)", [value])
    return json.loads(db.get("f/x")).get("v", "absent")


def test_numpy_booleans_are_booleans(db):
    np = pytest.importorskip("numpy")
    assert stored(db, np.bool_(True)) is True
    assert stored(db, np.bool_(False)) is False
    assert stored(db, np.array([1, 0]) > 0) == "absent"  # an array of booleans is a vector, not a bool
    db.execute("INSERT INTO f (_key, b) VALUES ('t', true)")
    assert [h.slug for h in db.query("SELECT * FROM f WHERE b = $1", [np.True_])] == ["f/t"]


@pytest.mark.parametrize("value", [b"hi", b"", bytearray(b"hi"), memoryview(b"hi")], ids=repr)
def test_bytes_are_refused(db, value):
    with pytest.raises(TypeError) as raised:
        db.execute("INSERT INTO f (_key, v) VALUES ('by', $1)", [value])
    assert str(raised.value) == f"{PARAM_REFUSED}, not {type(value).__name__}"
    assert db.node_count() == 0


# --- exceptions raised inside a conversion ----------------------------------


class Raising:
    def __init__(self, method, error):
        self.method, self.error = method, error

    def __index__(self):
        if self.method == "__index__":
            raise self.error
        raise TypeError("no index")

    def __float__(self):
        if self.method == "__float__":
            raise self.error
        raise TypeError("no float")


class RaisingIteration:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


class RaisingItem:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def carriers(error):
    return {
        "__index__": Raising("__index__", error),
        "__float__": Raising("__float__", error),
        "iteration": RaisingIteration(error),
        "item": [1.0, RaisingItem(error)],
    }


@pytest.mark.parametrize("where", ["__index__", "__float__", "iteration", "item"])
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(3), GeneratorExit()], ids=repr)
def test_non_exception_errors_propagate_as_themselves(db, where, error):
    for call in (lambda p: db.query("SELECT x FROM t WHERE x = $1", p),
                 lambda p: db.execute("INSERT INTO t (_key, x) VALUES ('k', $1)", p)):
        with pytest.raises(type(error)) as raised:
            call([carriers(error)[where]])
        assert raised.value is error
    assert db.node_count() == 0


def test_a_bad_float_keeps_its_text_as_the_cause(db):
    class Bad:
        def __float__(self):
            raise ValueError("my own error text")

    with pytest.raises(TypeError) as raised:
        db.query("SELECT x FROM t WHERE x = $1", [Bad()])
    assert str(raised.value) == PARAM_REFUSED
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value.__cause__) == "my own error text"


@pytest.mark.parametrize("where", ["__index__", "__float__", "iteration", "item"])
def test_other_exceptions_become_the_cause(db, where):
    error = LookupError("from " + where)
    with pytest.raises(TypeError) as raised:
        db.query("SELECT x FROM t WHERE x = $1", [carriers(error)[where]])
    assert str(raised.value) == PARAM_REFUSED
    assert raised.value.__cause__ is error


@pytest.mark.parametrize("value", [{}, object(), [[1]], "\udc80"], ids=repr)
def test_a_value_of_no_taken_kind_has_no_interpreter_noise_as_cause(db, value):
    with pytest.raises(TypeError) as raised:
        db.query("SELECT x FROM t WHERE x = $1", [value])
    assert str(raised.value) == PARAM_REFUSED
    # A str with lone surrogates has no UTF-8 text: that is why it is refused.
    assert (raised.value.__cause__ is None) == (value != "\udc80")


# --- paths ----------------------------------------------------------------


@pytest.mark.parametrize("open_", [
    quendal.DB,
    quendal.DB.open_paged,
    quendal.DB.open_read_only,
    lambda p: quendal.DB(path=p),
])
def test_a_nul_in_a_path_is_refused_before_anything_is_made(tmp_path, open_):
    with pytest.raises(ValueError) as raised:
        open_(str(tmp_path / "mydb\x00suffix"))
    assert str(raised.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


def test_a_nul_in_the_cache_dir_is_refused(tmp_path):
    with pytest.raises(ValueError) as raised:
        quendal.DB.open_s3("s3://bucket/db", "k", "s", "us-east-1", 1 << 20,
                           cache_dir=str(tmp_path / "c\x00d"), endpoint="http://127.0.0.1:9")
    assert str(raised.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []
