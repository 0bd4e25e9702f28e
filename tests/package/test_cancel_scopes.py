"""Cancel scopes: CancelScope, move_on_after, fail_after (timeout), and how
Task.cancel, TaskGroup, to_thread and Lock meet them. The stress tests at
the end are the rows of the interaction table in docs/cancellation.md: many
tasks on every worker, many rounds, each await checked to be resumed
exactly once (one outcome, no hang, bookkeeping that adds up)."""

import random
import threading
import time

import pytest

import velmora
from velmora import CancelledError, CancelScope


# --- one scope -----------------------------------------------------------------

@pytest.mark.velmora
@pytest.mark.parametrize("when", ["before-enter", "inside", "while-waiting"])
async def test_a_cancelled_scope_cancels_its_awaits_and_swallows_the_cancellation(when):
    scope = CancelScope()
    if when == "before-enter":
        scope.cancel()
    hits = []
    with scope:
        if when == "inside":
            scope.cancel()
        elif when == "while-waiting":
            velmora.spawn(_later(0.01, scope.cancel))
        try:
            await velmora.sleep(10)
        except CancelledError:
            hits.append("first")
        # Still cancelled: every await inside the scope raises.
        try:
            await velmora.checkpoint()
        except CancelledError:
            hits.append("again")
        await velmora.sleep(10)
        hits.append("not reached")
    # Past the scope the task runs on normally.
    await velmora.sleep(0.001)
    await velmora.checkpoint()
    assert (hits, scope.cancel_called, scope.cancelled_caught) == (["first", "again"], True, True)


async def _later(seconds, fn, *args):
    await velmora.sleep(seconds)
    fn(*args)


@pytest.mark.velmora
async def test_an_uncancelled_scope_catches_nothing():
    with CancelScope() as scope:
        await velmora.sleep(0.001)
    with pytest.raises(CancelledError):
        with CancelScope() as other:
            raise CancelledError("not the scope's own")
    assert (scope.cancel_called, scope.cancelled_caught, other.cancelled_caught) == (
        False, False, False)


def test_cancel_from_a_plain_thread_and_scopes_made_elsewhere():
    outside = CancelScope()  # made outside any task, entered in one

    async def enter(scope):
        with scope:
            await velmora.sleep(10)
        return scope.cancelled_caught

    async def main():
        threading.Timer(0.02, outside.cancel).start()
        first = await enter(outside)
        made_here = CancelScope()  # made in this task, entered in another
        task = velmora.spawn(enter(made_here))
        await velmora.sleep(0.01)
        threading.Timer(0.01, made_here.cancel).start()
        return first, await task

    assert velmora.run(main()) == (True, True)


# --- nesting and shields ------------------------------------------------------------

@pytest.mark.velmora
@pytest.mark.parametrize("cancel", ["outer", "inner", "both"])
async def test_scope_inside_scope(cancel):
    """The outer scope's cancellation reaches the inner scope's awaits and
    is caught by the outer one; a cancelled inner scope catches its own.
    When both are cancelled, the CancelledError goes on out to the outer
    one, which catches it."""
    seen = []
    with CancelScope() as outer:
        with CancelScope() as inner:
            if cancel in ("outer", "both"):
                outer.cancel()
            if cancel in ("inner", "both"):
                inner.cancel()
            await velmora.sleep(10)
        seen.append("after inner")
        await velmora.sleep(10 if cancel != "inner" else 0)
        seen.append("after second await")

    expected = {
        "outer": ([], False, True),
        "inner": (["after inner", "after second await"], True, False),
        "both": ([], False, True),
    }[cancel]
    assert (seen, inner.cancelled_caught, outer.cancelled_caught) == expected


@pytest.mark.velmora
async def test_a_shield_protects_cleanup_and_the_outer_cancellation_follows():
    seen = []
    with velmora.move_on_after(0.01) as outer:
        try:
            await velmora.sleep(10)
        finally:
            with CancelScope(shield=True) as shield:
                await velmora.sleep(0.05)  # the deadline has passed: not cancelled
                await velmora.checkpoint()
                seen.append("cleanup done")
                # Its own cancel() still reaches a shielded scope.
                shield.cancel()
                await velmora.sleep(10)
            seen.append("after shield")
            await velmora.sleep(10)  # the outer cancellation again
            seen.append("not reached")
    assert (seen, shield.cancelled_caught, outer.cancelled_caught) == (
        ["cleanup done", "after shield"], True, True)


@pytest.mark.velmora
async def test_shield_can_be_set_and_lifted_while_waiting():
    outer = CancelScope()
    with outer:
        with CancelScope(shield=True) as inner:
            outer.cancel()
            await velmora.sleep(0.01)  # shielded
            velmora.spawn(_later(0.01, setattr, inner, "shield", False))
            await velmora.sleep(10)  # lifted while waiting: cancelled at once
    assert (outer.cancelled_caught, inner.cancelled_caught) == (True, False)


@pytest.mark.velmora
async def test_task_cancel_is_the_outermost_scope():
    """Task.cancel inside a move_on_after passes through it (not its
    cancellation) and keeps cancelling after it; a shield holds it off."""
    async def victim(inside, log):
        try:
            with velmora.move_on_after(30) as scope:
                with CancelScope(shield=True):
                    inside.set()
                    await velmora.sleep(0.05)
                    log.append("shielded sleep done")
                await velmora.sleep(10)
        finally:
            log.append(("caught", scope.cancelled_caught))
            with CancelScope(shield=True):
                await velmora.sleep(0.001)
            try:
                await velmora.sleep(10)
            except CancelledError:
                log.append("still cancelled")
                raise

    inside, log = velmora.Event(), []
    task = velmora.spawn(victim(inside, log))
    await inside.wait()
    task.cancel()
    with pytest.raises(CancelledError):
        await task
    assert log == ["shielded sleep done", ("caught", False), "still cancelled"]


@pytest.mark.velmora
@pytest.mark.parametrize("make_scope", [velmora.move_on_after, velmora.fail_after],
                         ids=["move_on_after", "fail_after"])
async def test_task_cancel_ends_a_loop_of_scopes_whose_deadlines_have_passed(make_scope):
    """A task cancelled while it loops around a scope whose deadline has
    always passed by its first await (a busy machine does that to short
    timeouts): the CancelledError goes on out to the task instead of being
    swallowed by each scope in turn, so the task ends; a fail_after does not
    turn it into TimeoutError."""
    rounds = [0]

    async def victim(started):
        started.set()
        while True:
            rounds[0] += 1
            try:
                with make_scope(0):
                    await velmora.sleep(10)
            except TimeoutError:
                pass

    started = velmora.Event()
    task = velmora.spawn(victim(started))
    await started.wait()
    while rounds[0] < 10:
        await velmora.sleep(0.001)
    task.cancel()
    with pytest.raises(CancelledError):
        with velmora.fail_after(10):  # TimeoutError: the task ran on
            await task
    assert task.cancelled()


# --- deadlines -------------------------------------------------------------------

@pytest.mark.velmora
async def test_move_on_after_and_fail_after():
    start = velmora.current_time()
    with velmora.move_on_after(0.05) as scope:
        await velmora.sleep(10)
    elapsed = velmora.current_time() - start
    assert scope.cancelled_caught and elapsed >= 0.05
    assert scope.deadline == pytest.approx(start + 0.05, abs=0.01)
    with velmora.move_on_after(5) as quiet:
        await velmora.sleep(0.001)
    assert not quiet.cancel_called
    with pytest.raises(TimeoutError):
        with velmora.fail_after(0.01):
            await velmora.sleep(10)
    with pytest.raises(TimeoutError):
        async with velmora.fail_after(0.01):
            await velmora.sleep(10)
    # Cancelled by cancel() rather than its deadline: no TimeoutError.
    with velmora.fail_after(5) as early:
        early.cancel()
        await velmora.sleep(10)
    assert early.cancelled_caught and not early.expired
    # A deadline that has passed already cancels at the first await.
    with CancelScope(deadline=velmora.current_time() - 1) as past:
        await velmora.checkpoint()
    assert past.cancelled_caught
    assert velmora.timeout is velmora.fail_after


@pytest.mark.velmora
@pytest.mark.parametrize("move, cancelled", [
    ("earlier", True), ("later", False), ("none", False), ("past", True)])
async def test_deadline_changed_while_waiting(move, cancelled):
    with velmora.move_on_after(0.5) as scope:
        new = {"earlier": 0.02, "later": 30, "past": -1, "none": None}[move]
        velmora.spawn(_later(0.01, _set_deadline, scope, new))
        await velmora.sleep(0.8)
    assert scope.cancelled_caught is cancelled


def _set_deadline(scope, seconds):
    scope.deadline = None if seconds is None else velmora.current_time() + seconds


def test_current_time_is_the_monotonic_clock():
    before = time.monotonic()
    now = velmora.current_time()
    assert before <= now <= time.monotonic()


# --- misuse ----------------------------------------------------------------------

async def _exit_elsewhere(scope):
    scope.__exit__(None, None, None)


@pytest.mark.velmora
async def test_scope_misuse_is_a_clear_error():
    scope = CancelScope()
    with scope:
        pass
    with pytest.raises(RuntimeError, match="already been entered"):
        with scope:
            pass
    outer, inner = CancelScope(), CancelScope()
    outer.__enter__()
    inner.__enter__()
    with pytest.raises(RuntimeError, match="reverse order"):
        outer.__exit__(None, None, None)
    # The outer one is out of the chain: cancelling it cancels nothing.
    outer.cancel()
    await velmora.sleep(0.001)
    inner.__exit__(None, None, None)
    other = CancelScope()
    other.__enter__()
    with pytest.raises(RuntimeError, match="another task"):
        await velmora.spawn(_exit_elsewhere(other))
    other.__exit__(None, None, None)


def test_a_scope_entered_outside_a_task_is_a_clear_error():
    with pytest.raises(RuntimeError, match="inside a velmora task"):
        CancelScope().__enter__()


@pytest.mark.parametrize("make, error", [
    (lambda: CancelScope(deadline="soon"), TypeError),
    (lambda: CancelScope(deadline=float("nan")), ValueError),
    (lambda: CancelScope(shield=1), TypeError),
    (lambda: velmora.move_on_after(-1), ValueError),
    (lambda: velmora.fail_after("1"), TypeError),
])
def test_bad_arguments(make, error):
    with pytest.raises(error):
        make()


# --- TaskGroup on its scope ----------------------------------------------------------

@pytest.mark.velmora
async def test_a_failing_child_cancels_the_group_body_too():
    async def failer():
        await velmora.sleep(0.01)
        raise ValueError("child failed")

    seen = []
    with pytest.raises(BaseExceptionGroup) as info:
        async with velmora.TaskGroup() as tg:
            tg.spawn(failer())
            try:
                await velmora.sleep(10)
            except CancelledError:
                seen.append("body cancelled")
                raise
    # The group caught its own cancellation: the task runs on.
    await velmora.sleep(0.001)
    assert (seen, [type(e) for e in info.value.exceptions]) == (["body cancelled"], [ValueError])


@pytest.mark.velmora
async def test_an_outer_cancellation_cancels_the_children_and_waits_for_them():
    async def child(log):
        try:
            await velmora.sleep(10)
        except CancelledError:
            with CancelScope(shield=True):
                await velmora.sleep(0.02)  # cleanup the group waits for
            log.append("child cleaned up")
            raise

    log = []
    with velmora.move_on_after(0.02) as scope:
        async with velmora.TaskGroup() as tg:
            for _ in range(3):
                tg.spawn(child(log))
    assert (log, scope.cancelled_caught) == (["child cleaned up"] * 3, True)


# --- the interaction table under load (free-threaded: truly in parallel) ----------------

TASKS = 24
ROUNDS = 25


async def _stress(body):
    """Runs body(i, rounds) in TASKS tasks at once, bounded in time."""
    async with velmora.fail_after(120):
        async with velmora.TaskGroup() as tg:
            for i in range(TASKS):
                tg.spawn(body(i))


@pytest.mark.velmora
async def test_stress_scope_inside_scope():
    """Outer or inner scopes cancelled from another task at random moments:
    every await ends once, the scope that caught it is one that was
    cancelled, and the task's next await outside both is not cancelled."""
    tally = {"completed": 0, "cancelled": 0}
    lock = threading.Lock()

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS):
            outer, inner = CancelScope(), CancelScope()
            which = rng.choice([outer, inner, None])
            if which is not None:
                velmora.spawn(_later(rng.random() * 0.004, which.cancel))
            outcome = "completed"
            with outer:
                with inner:
                    try:
                        await velmora.sleep(rng.random() * 0.004)
                    except CancelledError:
                        outcome = "cancelled"
                        raise
            caught = outer.cancelled_caught or inner.cancelled_caught
            assert caught == (outcome == "cancelled")
            assert not caught or which.cancelled_caught
            await velmora.checkpoint()  # raises if a cancellation leaked out
            with lock:
                tally[outcome] += 1

    await _stress(body)
    assert tally["completed"] + tally["cancelled"] == TASKS * ROUNDS


@pytest.mark.velmora
async def test_stress_shield_inside_a_cancelled_scope():
    """A shielded cleanup inside a scope being cancelled always completes;
    the outer cancellation arrives at the next await after it."""
    counts = {"cleanups": 0, "caught": 0}
    lock = threading.Lock()

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS):
            with velmora.move_on_after(rng.random() * 0.003) as outer:
                try:
                    await velmora.sleep(rng.random() * 0.003)
                finally:
                    with CancelScope(shield=True):
                        await velmora.sleep(rng.random() * 0.002)
                        await velmora.checkpoint()
                    with lock:
                        counts["cleanups"] += 1
                await velmora.sleep(10)  # ended by the deadline
            assert outer.cancelled_caught
            with lock:
                counts["caught"] += 1

    await _stress(body)
    assert counts == {"cleanups": TASKS * ROUNDS, "caught": TASKS * ROUNDS}


@pytest.mark.velmora
async def test_stress_timeout_around_a_task_group_whose_child_fails():
    """Either the child's failure or the timeout wins, never both and never
    neither; every child is finished when the group has exited."""
    outcomes = {"failed": 0, "timed out": 0}
    lock = threading.Lock()

    async def failer(delay):
        await velmora.sleep(delay)
        raise ValueError("child failed")

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS // 2):
            children = []
            try:
                with velmora.fail_after(rng.random() * 0.004):
                    async with velmora.TaskGroup() as tg:
                        children.append(tg.spawn(failer(rng.random() * 0.004)))
                        children.append(tg.spawn(velmora.sleep(10)))
                outcome = None
            except TimeoutError:
                outcome = "timed out"
            except BaseExceptionGroup as group:
                assert [type(e) for e in group.exceptions] == [ValueError]
                outcome = "failed"
            assert outcome is not None
            assert all(c.done() for c in children)
            await velmora.checkpoint()
            with lock:
                outcomes[outcome] += 1

    await _stress(body)
    assert sum(outcomes.values()) == TASKS * (ROUNDS // 2)


@pytest.mark.velmora
async def test_stress_cancel_during_to_thread():
    """Blocking calls cut short by a scope's deadline or by Task.cancel:
    each await returns the call's own result or is cancelled, once, and the
    scope around it caught exactly the cancellations. (That an interrupted
    call stops is test_handoffs' concern: the interrupt is an asynchronous
    exception, which may land in the call's own cleanup.)"""
    lock = threading.Lock()
    ended = {"returned": 0, "cancelled": 0}

    def blocking(n):
        for _ in range(20):
            time.sleep(0.0002)
        return n

    async def body(i):
        rng = random.Random(i)
        for r in range(ROUNDS // 2):
            n = (i, r)
            outcome = "cancelled"
            with velmora.move_on_after(rng.random() * 0.006) as scope:
                assert await velmora.to_thread(blocking, n) == n
                outcome = "returned"
            assert scope.cancelled_caught == (outcome == "cancelled")
            await velmora.checkpoint()
            with lock:
                ended[outcome] += 1

    async def canceller(i):
        rng = random.Random(1000 + i)
        for r in range(ROUNDS // 2):
            task = velmora.spawn(velmora.to_thread(blocking, ("c", i, r)))
            await velmora.sleep(rng.random() * 0.004)
            task.cancel()
            try:
                assert await task == ("c", i, r)
            except CancelledError:
                pass
            with lock:
                ended["returned" if not task.cancelled() else "cancelled"] += 1

    async with velmora.fail_after(120):
        async with velmora.TaskGroup() as tg:
            for i in range(TASKS):
                tg.spawn(body(i))
                tg.spawn(canceller(i))
    assert sum(ended.values()) == 2 * TASKS * (ROUNDS // 2)


@pytest.mark.velmora
async def test_stress_cancel_during_a_lock_acquire():
    """Tasks contend for a Lock inside short deadlines and Task.cancels:
    never two holders, every attempt that began ends once, and the lock is free at the
    end (a turn handed to a cancelled waiter is passed on)."""
    lock = velmora.Lock()
    state = {"holders": 0, "max": 0}
    began, outcomes = [], []
    mutex = threading.Lock()

    async def attempt(rng):
        began.append(1)  # a task cancelled before it started never gets here
        acquired = False
        try:
            with velmora.fail_after(rng.random() * 0.003):
                async with lock:
                    acquired = True
                    with mutex:
                        state["holders"] += 1
                        state["max"] = max(state["max"], state["holders"])
                    try:
                        await velmora.sleep(rng.random() * 0.0005)
                    finally:
                        with mutex:
                            state["holders"] -= 1
        except TimeoutError:
            pass
        finally:
            with mutex:
                outcomes.append(acquired)

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS):
            if rng.random() < 0.3:
                task = velmora.spawn(attempt(rng))
                await velmora.sleep(rng.random() * 0.001)
                task.cancel()
                try:
                    await task
                except CancelledError:
                    pass
            else:
                await attempt(rng)

    await _stress(body)
    assert state == {"holders": 0, "max": 1}
    assert len(outcomes) == len(began) and any(outcomes)
    assert not lock.locked()


@pytest.mark.velmora
async def test_stress_task_cancel_inside_move_on_after():
    """Task.cancel racing a move_on_after's deadline: the task always ends
    cancelled (the scope never swallows the task's own cancellation for
    good), and each wait inside ends once."""
    ends = []
    lock = threading.Lock()

    async def victim(rng, started):
        started.set()
        while True:
            with velmora.move_on_after(rng.random() * 0.002):
                await velmora.sleep(rng.random() * 0.002)

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS):
            started = velmora.Event()
            task = velmora.spawn(victim(rng, started))
            await started.wait()
            await velmora.sleep(rng.random() * 0.003)
            task.cancel()
            try:
                await task
            except CancelledError:
                with lock:
                    ends.append("cancelled")

    await _stress(body)
    assert ends == ["cancelled"] * (TASKS * ROUNDS)


@pytest.mark.velmora
async def test_stress_deadline_changed_while_waiting():
    """Other tasks move a scope's deadline to now or far away while its
    owner waits (or is leaving the scope): the wait ends once, cancelled
    exactly when the deadline was moved to now, and a moved deadline never
    cancels the task after the scope."""
    tally = {"cancelled": 0, "completed": 0}
    lock = threading.Lock()

    async def body(i):
        rng = random.Random(i)
        for _ in range(ROUNDS):
            early = rng.random() < 0.5
            with velmora.move_on_after(30) as scope:
                velmora.spawn(_later(rng.random() * 0.002, _set_deadline, scope,
                                     0.0 if early else 60))
                await velmora.sleep(10 if early else rng.random() * 0.004)
            assert scope.cancelled_caught == early
            await velmora.checkpoint()
            with lock:
                tally["cancelled" if early else "completed"] += 1

    await _stress(body)
    assert tally["cancelled"] + tally["completed"] == TASKS * ROUNDS
