"""Tasks: how they come to exist (the one message for something that is not a
coroutine), their results and errors, the report of an error nobody
retrieved, and the package's import structure that tasks sit in."""

import ast
import gc
import pathlib
import weakref

import pytest

import velmora
from velmora_testsupport import run_script


PACKAGE = pathlib.Path(velmora.__file__).parent


async def _nothing():
    pass


def _group_spawn(coro):
    return velmora.TaskGroup().spawn(coro)


@pytest.mark.parametrize("call, what", [
    (velmora.run, "velmora.run()"),
    (velmora.spawn, "velmora.spawn()"),
    (_group_spawn, "TaskGroup.spawn()"),
], ids=["run", "spawn", "TaskGroup.spawn"])
@pytest.mark.parametrize("thing", [None, 5, _nothing], ids=["None", "int", "coroutine-function"])
def test_a_non_coroutine_gets_the_same_message_everywhere(call, what, thing):
    with pytest.raises(TypeError) as info:
        call(thing)
    assert str(info.value) == f"{what} needs a coroutine, not {type(thing).__name__}"


def test_a_task_cannot_be_made_without_running_it():
    coro = _nothing()
    try:
        with pytest.raises(TypeError, match=r"velmora.spawn\(coro\)"):
            velmora.Task(coro)
        with pytest.raises(TypeError):
            velmora.Task()
    finally:
        coro.close()

    async def main():
        return isinstance(velmora.spawn(_nothing()), velmora.Task)

    assert velmora.run(main())


def _package_imports():
    """Module -> the package modules it imports, and whether every import of
    the package is at the top of its file."""
    graph, nested = {}, []
    for path in PACKAGE.glob("*.py"):
        tree = ast.parse(path.read_text())
        top = set(map(id, tree.body))
        # Imports for type checkers only never run.
        typing_only = {id(n) for block in tree.body
                       if isinstance(block, ast.If) and ast.unparse(block.test) == "TYPE_CHECKING"
                       for n in ast.walk(block)}
        deps = set()
        for node in ast.walk(tree):
            if id(node) in typing_only:
                continue
            if isinstance(node, ast.ImportFrom) and node.module == "velmora":
                found = {alias.name for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("velmora."):
                found = {node.module.split(".")[1]}
            elif isinstance(node, ast.Import):
                found = {a.name.split(".")[1] for a in node.names if a.name.startswith("velmora.")}
            else:
                continue
            if found and id(node) not in top:
                nested.append((path.stem, node.lineno))
            deps |= found
        graph[path.stem] = deps - {"_velmora", "_sockio", "_taskcore"}
    return graph, nested


def test_the_package_modules_import_each_other_in_one_direction_at_the_top():
    graph, nested = _package_imports()
    assert nested == []
    assert graph["_runtime"] == set()  # the leaf everything builds on
    del graph["__init__"]
    # No cycles: every module can be placed after the ones it imports.
    placed: list[str] = []
    while len(placed) < len(graph):
        ready = [m for m, deps in graph.items() if m not in placed and deps <= set(placed)]
        assert ready, {m: d - set(placed) for m, d in graph.items() if m not in placed}
        placed += sorted(ready)


@pytest.mark.velmora
async def test_spawn_await_and_result():
    async def child(x):
        await velmora.sleep(0.001)
        return x * 2

    tasks = [velmora.spawn(child(i)) for i in range(20)]
    results = [await t for t in tasks]
    assert all(t.done() for t in tasks)
    assert tasks[3].result() == 6
    assert results == [i * 2 for i in range(20)]


@pytest.mark.velmora
async def test_awaiting_a_failed_task_reraises():
    async def child():
        raise ValueError("child")

    task = velmora.spawn(child())
    with pytest.raises(ValueError, match="child"):
        await task
    with pytest.raises(ValueError):
        task.result()


@pytest.mark.velmora
async def test_a_task_awaiting_itself_raises():
    async def selfish():
        await velmora.current_task()

    t = velmora.spawn(selfish())
    async with velmora.timeout(10):
        with pytest.raises(RuntimeError, match="itself"):
            await t


def test_unretrieved_task_exception_is_reported_once():
    proc = run_script("""
        import gc, velmora
        async def child():
            raise ValueError("nobody awaited me")
        async def main():
            velmora.spawn(child())
            await velmora.sleep(0.05)
        velmora.run(main(), allow_gil=True)
        gc.collect()
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count("was never retrieved") == 1
    assert "ValueError: nobody awaited me" in proc.stderr


def test_bad_arguments_fail_clearly(capfd):
    async def main():
        out = []
        for what, call in [("sleep(None)", lambda: velmora.sleep(None)),
                           ("sleep('1')", lambda: velmora.sleep("1")),
                           ("timeout(None)", lambda: velmora.timeout(None)),
                           ("Queue('x')", lambda: velmora.Queue("x")),
                           ("spawn(None)", lambda: velmora.spawn(None))]:
            try:
                aw = call()
                if hasattr(aw, "__await__"):
                    await aw
                out.append(what + " accepted")
            except TypeError:
                out.append(what + " TypeError")
        return out

    assert velmora.run(main()) == [
        "sleep(None) TypeError", "sleep('1') TypeError", "timeout(None) TypeError",
        "Queue('x') TypeError", "spawn(None) TypeError"]
    gc.collect()
    assert "Exception ignored" not in capfd.readouterr().err


class _Marker:
    pass


@pytest.mark.parametrize("value", [
    None, 0, (), (1, 2), (None,), [1], ValueError("returned, not raised"),
    StopIteration("returned"), _Marker(),
], ids=["None", "zero", "empty-tuple", "tuple", "tuple-of-None", "list",
        "exception-value", "stopiteration-value", "object"])
@pytest.mark.parametrize("when", ["done-before-await", "pending-at-await"])
def test_await_gives_back_exactly_what_the_task_returned(value, when):
    """Whatever the coroutine returns, awaiting its task gives that very
    object: a tuple is not unpacked into arguments, an exception instance is
    returned, not raised."""
    release = velmora.Event()

    async def child():
        if when == "pending-at-await":
            await release.wait()
        return value

    async def main():
        task = velmora.spawn(child())
        if when == "done-before-await":
            while not task.done():
                await velmora.sleep(0)
        else:
            velmora.spawn(_set_later(release))
        got = await task
        return got is value and task.result() is value

    assert velmora.run(main())


def _returns_itself():
    return [velmora.current_task()]


def _returns_an_empty_dict_filled_later():
    return {}


def _raises_holding_itself():
    me = velmora.current_task()  # noqa: F841 (kept alive by the traceback)
    raise KeyError("with the task in the raising frame")


class _Runner:
    """Run as a task instead of a coroutine, keeping whatever it is given."""

    def __init__(self):
        self.kept = None

    def send(self, value):
        self.kept = velmora.current_task()
        raise StopIteration(1)

    def throw(self, exc):
        raise exc


@pytest.mark.parametrize("make", [
    lambda: _coro_of(_returns_itself),
    lambda: _coro_of(_returns_an_empty_dict_filled_later),
    lambda: _coro_of(_raises_holding_itself),
    _Runner,
], ids=["result-holds-it", "result-filled-later", "traceback-holds-it", "non-coroutine"])
@pytest.mark.velmora
async def test_a_reference_cycle_through_a_finished_task_is_collected(make):
    """While a task runs, the collector need not look at it (the live tasks
    hold it); once it has finished it must: a result, a traceback or the
    object it ran that leads back to the task makes a cycle that only the
    collector can free."""
    task = velmora.spawn(make())
    while not task.done():
        await velmora.sleep(0)
    if task.exception() is None and isinstance(task.result(), dict):
        task.result()["task"] = task  # a cycle made after the task ended
    gone = weakref.ref(task)
    del task
    for _ in range(3):
        gc.collect()
    assert gone() is None


async def _coro_of(fn):
    return fn()


async def _set_later(event):
    await velmora.sleep(0.01)
    event.set()


def test_every_awaiter_of_a_task_resumes_exactly_once_with_its_outcome():
    """Many tasks await one task, some before it ends and some after, on every
    worker at once: each resumes once, with the same result object or the
    same exception instance."""
    ROUNDS, AWAITERS = 200, 16

    async def main():
        for round_ in range(ROUNDS):
            fail = round_ % 2 == 1
            outcome = ValueError(round_) if fail else [round_]

            async def target():
                for _ in range(round_ % 3):
                    await velmora.sleep(0)
                if fail:
                    raise outcome
                return outcome

            task = velmora.spawn(target())
            resumed = []
            # One exception object raised on two threads at once has its
            # traceback extended by both without a lock (CPython 3.13t), so
            # the awaiters of a failing task take turns raising it.
            raising = velmora.Lock()

            async def awaiter(i):
                for _ in range(i % 4):
                    await velmora.sleep(0)
                if fail:
                    async with raising:
                        try:
                            await task
                        except ValueError as e:
                            got = e
                else:
                    got = await task
                resumed.append((i, got))

            await velmora.gather(*[awaiter(i) for i in range(AWAITERS)])
            assert sorted(i for i, _ in resumed) == list(range(AWAITERS))
            assert all(got is outcome for _, got in resumed), round_

    velmora.run(main())


def test_cancelling_a_task_that_awaits_another_leaves_the_other_running():
    """The await of an unfinished task is a wait like any other: cancelling
    the awaiting task (also through a generator-based coroutine that
    delegates to the await) ends its wait, and the awaited task goes on."""
    import types

    @types.coroutine
    def delegated(task):
        return (yield from task.__await__())

    async def main():
        for wrap in (lambda t: t, delegated):
            release = velmora.Event()

            async def slow():
                await release.wait()
                return "finished"

            slow_task = velmora.spawn(slow())

            async def waiting():
                return await wrap(slow_task)

            waiting_task = velmora.spawn(waiting())
            await velmora.sleep(0.01)
            waiting_task.cancel()
            with pytest.raises(velmora.CancelledError):
                await waiting_task
            assert not slow_task.done()
            release.set()
            assert await slow_task == "finished"

    velmora.run(main())


def test_no_task_is_lost_or_left_behind_when_many_threads_spawn_at_once():
    """Eight workers spawn, await and gather small tasks all at once, while
    another task keeps listing the live tasks: every task runs exactly once,
    every result arrives in order, and at the end no task is left among the
    live ones."""
    proc = run_script("""
        import threading, velmora

        ROUNDS, WIDTH = 60, 300
        ran = [0] * (ROUNDS * WIDTH)
        lock = threading.Lock()

        async def leaf(i):
            if i % 7 == 0:
                await velmora.sleep(0)
            with lock:
                ran[i] += 1
            return i

        async def spawner(r):
            base = r * WIDTH
            half = WIDTH // 2
            tasks = [velmora.spawn(leaf(base + i)) for i in range(half)]
            got = [await t for t in tasks]
            got += await velmora.gather(*[leaf(base + i) for i in range(half, WIDTH)])
            assert got == list(range(base, base + WIDTH)), r

        async def lister(stop):
            seen = 0
            while not stop.is_set():
                seen += len(velmora.all_tasks())
                await velmora.sleep(0)
            return seen

        async def main():
            stop = velmora.Event()
            watching = velmora.spawn(lister(stop))
            await velmora.gather(*[spawner(r) for r in range(ROUNDS)])
            stop.set()
            await watching
            left = [t for t in velmora.all_tasks() if t is not velmora.current_task()]
            assert left == [], left
            assert ran == [1] * (ROUNDS * WIDTH)
            print("ok")

        velmora.run(main(), threads=8, allow_gil=True)
    """, timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_awaits_and_result_calls_of_one_task_on_many_workers_at_once():
    """Tasks on four workers take one task's result at the moment it ends,
    half with `await task`, half with result(): each gets the result
    object, and the task is left marked retrieved (a mark the native await
    and Python's result() both write)."""
    proc = run_script("""
        import velmora

        ROUNDS, TAKERS = 300, 8

        async def main():
            for r in range(ROUNDS):
                release = velmora.Event()
                value = [r]

                async def target():
                    await release.wait()
                    return value

                task = velmora.spawn(target())

                async def taker(i):
                    await release.wait()
                    if i % 2:
                        return await task
                    while not task.done():
                        await velmora.sleep(0)
                    return task.result()

                takers = [velmora.spawn(taker(i)) for i in range(TAKERS)]
                await velmora.sleep(0)
                release.set()
                got = [await t for t in takers]
                assert all(g is value for g in got), r
                assert task._retrieved is True, r
            print("ok")

        velmora.run(main(), threads=4, allow_gil=True)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@pytest.mark.parametrize("threads", [1, 4])
def test_tasks_and_their_context_copies_are_freed_whichever_thread_drops_them(threads):
    """Tasks spawned on every worker and run to their end on any of them,
    with the collector off: each task, its result and the context copy it
    ran in are freed once the last reference goes, whichever thread drops
    it; the tasks still referred to keep their results intact meanwhile."""
    proc = run_script(f"""
        import contextvars, gc, time, weakref, velmora

        class Token:
            pass

        var = contextvars.ContextVar("var")
        SPAWNERS, WIDTH = 16, 400
        gone = []
        kept = []

        async def leaf(i):
            if i % 5 == 0:
                await velmora.sleep(0)
            assert var.get().n == i // WIDTH
            token = Token()
            token.i = i
            return token

        async def spawner(s):
            value = Token()
            value.n = s
            var.set(value)
            gone.append(weakref.ref(value))
            tasks = [velmora.spawn(leaf(s * WIDTH + i)) for i in range(WIDTH)]
            del value
            for i, task in enumerate(tasks):
                token = await task
                assert token.i == s * WIDTH + i
                gone.append(weakref.ref(task))
                gone.append(weakref.ref(token))
            kept.extend(tasks[::50])

        async def main():
            await velmora.gather(*[spawner(s) for s in range(SPAWNERS)])

        gc.disable()
        velmora.run(main(), threads={threads}, allow_gil=True)
        results = sorted(task.result().i for task in kept)
        assert results == list(range(0, SPAWNERS * WIDTH, 50)), results
        del kept[:]
        deadline = time.monotonic() + 10
        while True:
            alive = [ref for ref in gone if ref() is not None]
            if not alive or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert not alive, (len(alive), [type(ref()).__name__ for ref in alive[:5]])
        print("ok")
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_spawn_is_called_as_its_signature_says():
    import inspect

    assert str(inspect.signature(velmora.spawn)) == "(coro, *, name=None)"
    coro = _nothing()
    try:
        for call in (lambda: velmora.spawn(), lambda: velmora.spawn(coro, "name"),
                     lambda: velmora.spawn(coro, nmae="x")):
            with pytest.raises(TypeError, match=r"spawn\(\)"):
                call()
    finally:
        coro.close()
