"""Tasks: how they come to exist (the one message for something that is not a
coroutine), their results and errors, the report of an error nobody
retrieved, and the package's import structure that tasks sit in."""

import ast
import gc
import pathlib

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
        graph[path.stem] = deps - {"_velmora", "_sockio"}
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
