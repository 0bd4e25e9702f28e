// Spawning goes straight to the C function of Runtime._spawn_coro: looking
// the method up by name and calling it through its descriptor cost about a
// third of what the engine spends queueing the task.
#include "engine_spawn.h"

#include "binding/ref.h"
#include "names.h"

namespace velmora::taskcore {

namespace {

// Set once, at import (module.cc's configure), before any task exists.
PyTypeObject* g_runtime_type = nullptr;
PyCFunctionFastWithKeywords g_spawn_coro = nullptr;

}  // namespace

bool bind_engine_spawn(PyTypeObject* runtime_type) {
  Ref method = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(runtime_type),
                                           g_names.spawn_coro));
  if (!method) return false;
  if (!PyObject_TypeCheck(method.get(), &PyMethodDescr_Type)) {
    PyErr_SetString(PyExc_TypeError, "Runtime._spawn_coro is not a native method");
    return false;
  }
  PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method.get())->d_method;
  if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) {
    PyErr_SetString(PyExc_TypeError, "Runtime._spawn_coro has an unexpected signature");
    return false;
  }
  // The class (and so its method table) lives as long as the process.
  g_runtime_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(runtime_type));
  g_spawn_coro = reinterpret_cast<PyCFunctionFastWithKeywords>(
      reinterpret_cast<void (*)()>(def->ml_meth));
  return true;
}

bool engine_spawn(PyObject* runtime, PyObject* task) {
  if (Py_TYPE(runtime) == g_runtime_type) {
    PyObject* args[] = {task};
    Ref done = Ref::steal(g_spawn_coro(runtime, args, 1, nullptr));
    return static_cast<bool>(done);
  }
  return static_cast<bool>(call_method(runtime, g_names.spawn_coro, task));
}

}  // namespace velmora::taskcore
