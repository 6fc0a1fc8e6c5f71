"""Threads sharing one handle take turns: a call from a second thread while
a first thread's call runs Python code (a parameter's __float__) waits for
that call and then runs; a call back into the handle from the same thread
is a RuntimeError and never hangs; a close while a thread waits leaves
that thread "DB is closed". The test module's DB class exposes how many
calls hold or wait for the turn, which orders the threads here."""

import _thread
import sys
import threading
import time
from fractions import Fraction

import pytest

import quendal

probe = pytest.importorskip("_quendal_probe")

DOC = '{"_collection":"t","n":1}'


def wait_until(condition):
    deadline = time.monotonic() + 60  # a hang guard, not a timing check
    while not condition():
        assert time.monotonic() < deadline, "the other thread never got in line"
        time.sleep(0.001)


def in_thread(call):
    """Runs call() in a new thread; returns (thread, outcome list)."""
    outcome = []

    def run():
        try:
            outcome.append(("value", call()))
        except BaseException as error:  # noqa: B036 - reported to the test
            outcome.append(("error", error))

    return threading.Thread(target=run), outcome


@pytest.fixture
def db():
    d = probe.new_db()
    d.put("t/a", DOC)
    yield d
    d.close()


def test_a_second_thread_waits_for_the_call_in_progress(db):
    reader, got = in_thread(lambda: db.get("t/a"))

    class Slow:
        def __float__(self):
            reader.start()
            wait_until(lambda: probe.turn_queue(db) == 2)  # the get waits
            return 0.5

    db.put_vector("t/a", "v", [1.0, Slow(), 2.0])
    reader.join()
    assert got == [("value", db.get("t/a"))]
    assert db.get_vector("t/a", "v") == [1.0, 0.5, 2.0]
    assert probe.turn_queue(db) == 0


def test_waiting_calls_run_in_the_order_they_came(db):
    order = []

    class Mark:
        def __init__(self, i):
            self.i = i

        def __index__(self):
            order.append(self.i)
            return self.i

    threads = [in_thread(lambda i=i: db.execute("INSERT INTO t (_key, n) VALUES ($1, $2)",
                                                [f"k{i}", Mark(i)]))
               for i in range(4)]

    class Hold:
        def __float__(self):
            for k, (thread, _) in enumerate(threads):
                thread.start()
                wait_until(lambda k=k: probe.turn_queue(db) == k + 2)
            return 1.0

    db.put_vector("t/a", "v", [Hold()])
    for thread, outcome in threads:
        thread.join()
        assert outcome == [("value", 1)]
    assert order == [0, 1, 2, 3]


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("put_vector", lambda d: d.get("t/a"), "Already mutably borrowed"),
        ("put_vector", lambda d: d.put("t/b", DOC), "Already borrowed"),
        ("execute", lambda d: d.node_count(), "Already mutably borrowed"),
        ("query", lambda d: d.put("t/b", DOC), "Already borrowed"),
        ("query", lambda d: d.close(), "Already borrowed"),
    ],
)
def test_reentry_from_the_same_thread_is_refused_without_hanging(db, outer, inner, message):
    seen = []

    class Reenter:
        def __float__(self):
            try:
                inner(db)
            except RuntimeError as error:
                seen.append(str(error))
            return 1.0

    if outer == "put_vector":
        db.put_vector("t/a", "v", [Reenter()])
    elif outer == "execute":
        db.execute("INSERT INTO t (_key, n) VALUES ('r', $1)", [Reenter()])
    else:
        db.query("SELECT * FROM t WHERE n = $1", [Reenter()])
    assert seen == [message]
    assert probe.turn_queue(db) == 0
    # The handle is free again, for this thread and for others.
    other, got = in_thread(lambda: db.get("t/a"))
    other.start()
    other.join()
    assert got == [("value", db.get("t/a"))]


def test_a_shared_reentry_runs(db):
    seen = []

    class Reenter:
        def __float__(self):
            seen.append(db.get("t/a"))
            return 1.0

    assert [h.slug for h in db.query("SELECT * FROM t WHERE n = $1", [Reenter()])] == ["t/a"]
    assert seen == [db.get("t/a")]


def test_close_while_a_thread_waits_gives_it_db_is_closed(db):
    closer, closed = in_thread(db.close)
    reader, got = in_thread(lambda: db.get("t/a"))

    class Hold:
        def __float__(self):
            closer.start()
            wait_until(lambda: probe.turn_queue(db) == 2)
            reader.start()
            wait_until(lambda: probe.turn_queue(db) == 3)
            return 1.0

    db.put_vector("t/a", "v", [Hold()])
    closer.join()
    reader.join()
    assert closed == [("value", None)]
    [(kind, error)] = got
    assert kind == "error" and isinstance(error, OSError) and str(error) == "DB is closed"
    assert repr(db) == "DB(closed)"


def test_ctrl_c_reaches_a_waiting_main_thread(db):
    release = threading.Event()

    class Hold:
        def __float__(self):
            release.wait()
            return 1.0

    holder, held = in_thread(lambda: db.put_vector("t/a", "v", [Hold()]))
    holder.start()
    wait_until(lambda: probe.turn_queue(db) == 1)

    def interrupt():
        wait_until(lambda: probe.turn_queue(db) == 2)  # the main thread waits
        _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        db.get("t/a")
    interrupter.join()
    release.set()
    holder.join()
    assert held == [("value", None)]
    assert probe.turn_queue(db) == 0  # the ticket given up is skipped
    assert db.get_vector("t/a", "v") == [1.0]


def test_the_two_threads_of_a_web_server_habit():
    """One public handle, a put_vector of Fractions on one thread and gets
    on another, with the interpreter switching threads as often as it can."""
    db = quendal.DB()
    db.put("t/a", DOC)
    items = [Fraction(i, 7) for i in range(20000)]
    errors = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            try:
                if db.get("t/a") is None:
                    errors.append("row missing")
            except BaseException as error:  # noqa: B036
                errors.append(error)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        thread = threading.Thread(target=reader)
        thread.start()
        for _ in range(3):
            db.put_vector("t/a", "v", items)
        stop.set()
        thread.join()
    finally:
        sys.setswitchinterval(old)
    assert errors == []
    assert len(db.get_vector("t/a", "v")) == 20000
    db.close()
