"""Tasks: how they come to exist, the one message for something that is not a
coroutine, and the package's import structure that tasks sit in."""

import ast
import pathlib

import pytest

import velmora

PACKAGE = pathlib.Path(velmora.__file__).parent


@pytest.fixture(autouse=True)
def _runtime(rt):
    """Registers the shared runtime before velmora.run() is used."""
    return rt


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
        deps = set()
        for node in ast.walk(tree):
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
