// Handing a started task to the engine: Runtime._spawn_coro(task).
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// Finds the C function behind `_spawn_coro` of `runtime_type` (velmora's
// Runtime), so that spawning calls it directly; false with an exception set
// when the class has no such native method.
bool bind_engine_spawn(PyTypeObject* runtime_type);

// runtime._spawn_coro(task); false with an exception set on failure.
bool engine_spawn(PyObject* runtime, PyObject* task);

}  // namespace velmora::taskcore
