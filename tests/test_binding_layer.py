"""The binding layer beneath the DB methods, reached through the test-only
module _quendal_probe (built beside quendal, never installed): parameter
conversion, argument extraction and matching, borrow guards, the mapping of
C++ failures to Python exceptions, and the Hit and EdgeHit objects."""

import math

import pytest

probe = pytest.importorskip("_quendal_probe")

PARAM_REFUSED = "parameter must be str, int, float, bool, None, or list[float]"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 2.25


# --- query parameters -------------------------------------------------------


@pytest.mark.parametrize(
    "value, json",
    [
        (True, "true"),
        (False, "false"),
        (1, "1"),
        (-7, "-7"),
        (0, "0"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (Index(42), "42"),
        (1.5, "1.5"),
        # Past the signed range an unsigned integer, as documents hold it;
        # outside both 64-bit ranges a float.
        (2**63, "9223372036854775808"),
        (2**64 - 1, "18446744073709551615"),
        (Index(2**64 - 2), "18446744073709551614"),
        (2**64, "1.8446744073709552e+19"),
        (-(2**63) - 1, "-9.223372036854776e+18"),
        (Float(), "2.25"),
        (float("nan"), "null"),
        (float("inf"), "null"),
        (-math.inf, "null"),
        ("a", '"a"'),
        ("", '""'),
        ("é\"\n", '"é\\"\\n"'),
        (None, "null"),
        ([1, 2], "[1.0,2.0]"),
        ((1, 2.5), "[1.0,2.5]"),
        ([], "[]"),
        ([0.1], "[0.10000000149011612]"),  # stored as a 32-bit float
        ([True, Index(3)], "[1.0,3.0]"),
        ([float("nan"), math.inf, 1e39], "[null,null,null]"),  # 1e39 overflows f32
    ],
)
def test_convert_param(value, json):
    assert probe.convert_param(value) == json


def test_convert_param_numpy_values():
    np = pytest.importorskip("numpy")
    assert probe.convert_param(np.int64(-5)) == "-5"
    assert probe.convert_param(np.float64(0.25)) == "0.25"
    assert probe.convert_param(np.array([0.5, 1], dtype=np.float32)) == "[0.5,1.0]"
    assert probe.convert_param(np.arange(3)) == "[0.0,1.0,2.0]"


@pytest.mark.parametrize(
    "value",
    [{}, {"a": 1}, {1, 2}, [[1, 2]], [[1], [2]], ["a"], [1, None], 2**1100, object(), "\udc80"],
    ids=repr,
)
def test_convert_param_refuses(value):
    with pytest.raises(TypeError) as raised:
        probe.convert_param(value)
    assert str(raised.value) == PARAM_REFUSED


@pytest.mark.parametrize("params", [None, [], ()])
def test_params_absent_or_empty(params):
    expected = None if params is None else []
    assert probe.convert_params(params) == expected
    assert probe.convert_params() is None


def test_params_list_and_tuple_bind_alike():
    items = [True, 1, 1.5, "a", None, [1, 2]]
    expected = ["true", "1", "1.5", '"a"', "null", "[1.0,2.0]"]
    assert probe.convert_params(items) == expected
    assert probe.convert_params(tuple(items)) == expected


@pytest.mark.parametrize(
    "params, message",
    [
        ("abc", "argument 'params': a str is not taken as a sequence"),
        ({"a": 1}, "argument 'params': 'dict' object cannot be converted to 'Sequence'"),
        (5, "argument 'params': 'int' object cannot be converted to 'Sequence'"),
        ({1}, "argument 'params': 'set' object cannot be converted to 'Sequence'"),
    ],
)
def test_params_that_are_not_a_sequence(params, message):
    with pytest.raises(TypeError) as raised:
        probe.convert_params(params)
    assert str(raised.value).startswith(message)


def test_first_failing_param_stops_the_rest():
    seen = []

    class Watched:
        def __index__(self):
            seen.append(1)
            return 1

    with pytest.raises(TypeError) as raised:
        probe.convert_params([Watched(), {}, Watched()])
    assert str(raised.value) == PARAM_REFUSED
    assert seen == [1]


def test_params_iteration_failure_carries_the_prefix():
    class Broken:
        def __len__(self):
            raise ValueError("no length")  # only a capacity hint: ignored

        def __getitem__(self, i):
            if i == 1:
                raise TypeError("bad item")
            return 1

    with pytest.raises(TypeError) as raised:
        probe.convert_params(Broken())
    assert str(raised.value) == "argument 'params': bad item"


# --- argument matching and extraction ----------------------------------------


def test_extract_accepts_keywords_and_defaults():
    assert probe.extract("a") == ("a", None, False, 0)
    assert probe.extract(count=Index(7), text="t", flag=True, optional="o") == ("t", "o", True, 7)
    assert probe.extract("a", None, False, 2**64 - 1)[3] == 2**64 - 1


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "extract() missing 1 required positional argument: 'text'"),
        (("a", None, False, 0, 1), {}, TypeError,
         "extract() takes from 1 to 4 positional arguments but 5 were given"),
        (("a",), {"colour": 1}, TypeError, "extract() got an unexpected keyword argument 'colour'"),
        (("a",), {"text": "b"}, TypeError, "extract() got multiple values for argument 'text'"),
        ((1,), {}, TypeError, "argument 'text': 'int' object cannot be converted to 'PyString'"),
        ((b"a",), {}, TypeError,
         "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (("a", 1), {}, TypeError,
         "argument 'optional': 'int' object cannot be converted to 'PyString'"),
        (("a", None, 1), {}, TypeError,
         "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
        (("a", None, None), {}, TypeError,
         "argument 'flag': 'NoneType' object cannot be converted to 'PyBool'"),
        (("a", None, False, "7"), {}, TypeError,
         "argument 'count': 'str' object cannot be interpreted as an integer"),
        (("a", None, False, 1.0), {}, TypeError,
         "argument 'count': 'float' object cannot be interpreted as an integer"),
        # Errors other than TypeError carry no prefix.
        (("a", None, False, -1), {}, OverflowError, "can't convert negative int to unsigned"),
        (("a", None, False, 2**64), {}, OverflowError, "int too big to convert"),
        (("\udc80",), {}, UnicodeEncodeError, None),
    ],
)
def test_extract_failures(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        probe.extract(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_str_subclass_is_taken_as_text():
    assert probe.extract(Text("sub"))[0] == "sub"


# --- failures ----------------------------------------------------------------


def test_error_value_becomes_ioerror_with_its_text():
    with pytest.raises(IOError) as raised:
        probe.fail("error", "expected FROM, got `Eof`")
    assert type(raised.value) is OSError
    assert raised.value.args == ("expected FROM, got `Eof`",)
    assert raised.value.errno is None


@pytest.mark.parametrize("kind", ["fatal", "other"])
def test_cxx_exceptions_become_the_panic_exception(kind):
    panic = probe.panic_type()
    assert issubclass(panic, BaseException)
    assert not issubclass(panic, Exception)
    with pytest.raises(BaseException) as raised:
        try:
            probe.fail(kind, "quendal: log sync failed")
        except Exception:  # must not catch it
            pytest.fail("the panic exception was caught as an Exception")
    assert type(raised.value) is panic
    assert str(raised.value) == "quendal: log sync failed"


def test_null_without_exception_becomes_system_error():
    with pytest.raises(SystemError) as raised:
        probe.fail("unset", "")
    assert str(raised.value) == "attempted to fetch exception but none was set"


# --- borrows and the open check ------------------------------------------------


def test_shared_borrow_refuses_exclusive_reentry_and_allows_shared():
    db = probe.new_db()
    assert probe.hold(db, False, lambda: repr(db)) == "DB(open)"
    with pytest.raises(RuntimeError) as raised:
        probe.hold(db, False, db.close)
    assert str(raised.value) == "Already borrowed"
    assert repr(db) == "DB(open)"  # the failed inner call changed nothing


def test_exclusive_borrow_refuses_any_reentry():
    db = probe.new_db()
    with pytest.raises(RuntimeError) as raised:
        probe.hold(db, True, lambda: repr(db))
    assert str(raised.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as raised:
        probe.hold(db, True, lambda: probe.hold(db, True, lambda: None))
    assert str(raised.value) == "Already borrowed"


@pytest.mark.parametrize("exclusive", [False, True])
def test_borrow_is_released_when_the_call_fails(exclusive):
    db = probe.new_db()
    with pytest.raises(ZeroDivisionError):
        probe.hold(db, exclusive, lambda: 1 / 0)
    assert db.close() is None
    assert repr(db) == "DB(closed)"


def test_borrow_of_a_wrong_receiver():
    with pytest.raises(TypeError) as raised:
        probe.hold("x", False, lambda: None)
    assert str(raised.value) == "'str' object cannot be converted to 'DB'"


def test_closed_db_raises_db_is_closed():
    db = probe.new_db()
    assert probe.require_open(db) is None
    db.close()
    with pytest.raises(IOError) as raised:
        probe.require_open(db)
    assert raised.value.args == ("DB is closed",)


# --- Hit and EdgeHit -------------------------------------------------------------


@pytest.mark.parametrize(
    "slug, shown",
    [
        ("users/alice", '"users/alice"'),
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("it's", "\"it's\""),
        ("a\0b\tc\rd\ne", r'"a\0b\tc\rd\ne"'),
        ("\x1b\x7f", r'"\u{1b}\u{7f}"'),
        ("café ünï 東京 🦀", '"café ünï 東京 🦀"'),
        ("e\u0301", r'"e\u{301}"'),  # combining mark
        ("a\u200bb\u00a0c\u2028", r'"a\u{200b}b\u{a0}c\u{2028}"'),  # format, spaces
        ("\ue000", r'"\u{e000}"'),  # private use
        ("", '""'),
    ],
)
def test_hit_repr_quotes_the_slug(slug, shown):
    assert repr(probe.hit(slug)) == f"Hit(slug={shown}, payload=None)"


@pytest.mark.parametrize(
    "payload, preview",
    [
        ('{"a":"b\\n"}', '{"a":"b\\n"}'),  # shown as it is, not quoted
        ("x" * 80, "x" * 80),
        ("x" * 81, "x" * 80),
        ("x" * 79 + "é", "x" * 79),  # byte 80 starts a two-byte character
        ("x" * 78 + "€", "x" * 78),  # byte 80 is inside a three-byte character
        ("x" * 77 + "€", "x" * 77 + "€"),  # ends exactly at byte 80
        ("x" * 80 + "é", "x" * 80),
    ],
)
def test_hit_repr_payload_preview(payload, preview):
    assert repr(probe.hit("k", payload)) == f'Hit(slug="k", payload={preview})'


def test_hit_attributes_are_read_only():
    hit = probe.hit("k", "{}")
    assert (hit.slug, hit.payload) == ("k", "{}")
    assert probe.hit("k").payload is None
    with pytest.raises(AttributeError):
        hit.slug = "other"
    with pytest.raises(AttributeError):
        hit.payload = None
    assert hit == hit and hit != probe.hit("k", "{}")  # identity equality


def test_hits_from_rows_write_compact_sorted_json():
    [hit] = probe.row_hits("k", '{ "b": [1, 2.50, {"z": null, "y": true}], "a": "x" }')
    assert hit.payload == '{"a":"x","b":[1,2.5,{"y":true,"z":null}]}'
    [bare] = probe.row_hits("k")
    assert bare.payload is None
    assert type(hit).__name__ == "Hit"


@pytest.mark.parametrize(
    "fields, shown",
    [
        (("a", "b", "knows", '{"w":1}'), 'EdgeHit(from=Some("a"), to=Some("b"), type=Some("knows"))'),
        ((None, None, None, None), "EdgeHit(from=None, to=None, type=None)"),
        (('q"', None, "t\n", None), r'EdgeHit(from=Some("q\""), to=None, type=Some("t\n"))'),
    ],
)
def test_edge_hit_repr_and_attributes(fields, shown):
    edge = probe.edge_hit(*fields)
    assert repr(edge) == shown
    assert (edge.from_slug, edge.to_slug, edge.edge_type, edge.meta_json) == fields
    with pytest.raises(AttributeError):
        edge.meta_json = "{}"
