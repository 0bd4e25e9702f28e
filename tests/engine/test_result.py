"""Result: fixed value slots shared between threads."""

import gc
import os
import threading
import weakref

import pytest

import velmora._velmora as m


def fault_of(info):
    """The internal fault derives from BaseException only."""
    exc = info.value
    assert type(exc).__name__ == "InternalFault"
    assert not isinstance(exc, Exception)
    return str(exc)


class Token:
    pass


@pytest.mark.parametrize("make, expected", [
    (lambda: m.Result(), None),
    (lambda: m.Result(1), None),
    (lambda: m.Result(size=2), [None, None]),
    (lambda: m.Result(0), []),
])
def test_fresh_slots_hold_none(make, expected):
    assert make().fetch() == expected


def test_single_slot_fetches_the_value_itself():
    r = m.Result()
    x = Token()
    assert r.store(x) is None
    assert r.fetch() is x


@pytest.mark.parametrize("store", [
    lambda r, v: r.store(v),
    lambda r, v: r.store(v, None),
    lambda r, v: r.store(v, index=None),
    lambda r, v: r.store(value=v),
])
def test_missing_or_none_index_is_slot_zero(store):
    r = m.Result(3)
    store(r, "v")
    assert r.fetch() == ["v", None, None]


def test_last_store_wins_and_releases_the_replaced_value():
    r = m.Result(2)
    first, second = Token(), Token()
    ref = weakref.ref(first)
    r.store(first, 1)
    r.store(second, 1)
    del first
    assert ref() is None
    assert r.fetch() == [None, second]


def test_fetch_returns_new_equal_lists():
    r = m.Result(2)
    r.store(1, 0)
    a, b = r.fetch(), r.fetch()
    assert a == b == [1, None] and a is not b


def test_slot_values_are_released_with_the_result():
    r = m.Result(2)
    x = Token()
    ref = weakref.ref(x)
    r.store(x, 1)
    del x, r
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("size, index", [(0, 0), (2, 5), (2, 2), (1, 2**64 - 1)])
def test_out_of_range_index_is_a_fault_and_changes_nothing(size, index):
    r = m.Result(size)
    before = r.fetch()
    with pytest.raises(BaseException) as info:
        r.store("x", index)
    assert fault_of(info) == (
        f"index out of bounds: the len is {size} but the index is {index}")
    assert r.fetch() == before
    if size:
        r.store("ok", size - 1)  # still usable


@pytest.mark.parametrize("call, exc, param", [
    (lambda: m.Result(-1), OverflowError, "size"),
    (lambda: m.Result(2**64), OverflowError, "size"),
    (lambda: m.Result(1.0), TypeError, "size"),
    (lambda: m.Result(None), TypeError, "size"),
    (lambda: m.Result().store(1, -1), OverflowError, "index"),
    (lambda: m.Result().store(1, 2**64), OverflowError, "index"),
    (lambda: m.Result().store(1, "0"), TypeError, "index"),
])
def test_argument_conversion_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert f"while processing '{param}'" in info.value.__notes__


@pytest.mark.parametrize("call", [
    lambda: m.Result(1, 2),
    lambda: m.Result(count=1),
    lambda: m.Result().store(),
    lambda: m.Result().store(1, 0, 0),
    lambda: m.Result().fetch(1),
])
def test_bad_argument_lists(call):
    with pytest.raises(TypeError):
        call()


def test_capacity_overflow_is_a_fault():
    # The largest describable array: size * 8 <= 2**63 - 1 - 7.
    with pytest.raises(BaseException) as info:
        m.Result(2**60)
    assert fault_of(info) == "capacity overflow"
    # One below the bound is describable but cannot be allocated (a checked
    # build's allocator aborts on such a request instead of failing it).
    if not os.environ.get("VELMORA_SANITIZED"):
        with pytest.raises(MemoryError):
            m.Result(2**60 - 1)


def test_text_signatures():
    assert m.Result.__text_signature__ == "(size=1)"
    assert m.Result.store.__text_signature__ == "($self, value, index=None)"
    assert m.Result.fetch.__text_signature__ == "($self)"


def test_finalizer_of_a_replaced_value_may_use_the_same_result():
    r = m.Result(2)
    seen = []

    class UsesResult:
        def __del__(self):
            seen.append(r.fetch())
            r.store("from finalizer", 1)

    r.store(UsesResult(), 0)
    r.store("second", 0)  # releases UsesResult: must not deadlock
    assert seen == [[seen[0][0], None]]
    assert r.fetch() == ["second", "from finalizer"]


def test_concurrent_stores_and_fetches():
    """Writers each own a slot and store increasing numbers; readers fetch.
    Every fetch is a snapshot: per slot the numbers a reader sees never go
    back, and the final fetch holds every writer's last number."""
    writers, rounds = 6, 3000
    r = m.Result(writers)
    for i in range(writers):
        r.store(-1, i)
    stop = threading.Event()
    problems = []

    def write(i):
        for k in range(rounds):
            r.store(k, i)

    def read():
        last = [-1] * writers
        while not stop.is_set():
            snap = r.fetch()
            if len(snap) != writers:
                problems.append(snap)
            for i, v in enumerate(snap):
                if v < last[i]:
                    problems.append((i, v, last[i]))
                last[i] = v

    readers = [threading.Thread(target=read) for _ in range(2)]
    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    for t in readers + threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert problems == []
    assert r.fetch() == [rounds - 1] * writers


@pytest.mark.parametrize("size", [1, 3])
def test_a_result_in_a_reference_cycle_is_collected(size):
    # The common shape: a stored exception whose traceback reaches the frame
    # that still holds the Result.
    def fails_and_keeps_the_result(r, token):
        try:
            raise ValueError(token)
        except ValueError as e:
            r.store(e, size - 1)

    r = m.Result(size)
    token = Token()
    alive = weakref.ref(token)
    fails_and_keeps_the_result(r, token)
    holder = [r]
    r.store(holder, 0)  # and a direct cycle: Result -> list -> Result
    del r, token, holder
    gc.collect()
    assert alive() is None, "the collector did not free a cycle through a Result"


def test_finalizer_in_a_collected_cycle_may_fetch_the_result():
    seen = []

    class Fetches:
        def __del__(self):
            seen.append(self.result.fetch())

    r = m.Result(2)
    f = Fetches()
    f.result = r
    r.store(f, 0)
    r.store("other", 1)
    del r, f
    gc.collect()
    assert len(seen) == 1 and seen[0][1] == "other"
