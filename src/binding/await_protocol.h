// The ends of an await implemented in C (an awaitable that runs no
// coroutine of its own): its __next__ reports the await's value by raising
// StopIteration(value); its throw() raises what is thrown in at the await.
#pragma once

#include "binding/python.h"

namespace velmora {

// Raises StopIteration(value), built directly: BaseException's tp_new with
// the one-tuple of arguments, then the `value` field. PyErr_SetObject and a
// call of the class get there through the type's call, argument parsing
// and __init__, at several times the cost, once per await. A tuple or an
// exception given as the value stays the value (PyErr_SetObject would take
// it apart or raise it).
inline void raise_stop_iteration(PyObject* value) {
  PyObject* args = PyTuple_Pack(1, value);
  if (args == nullptr) return;
  auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
  PyObject* exc = type->tp_new(type, args, nullptr);
  Py_DECREF(args);
  if (exc == nullptr) return;
  reinterpret_cast<PyStopIterationObject*>(exc)->value = Py_NewRef(value);
  PyErr_SetRaisedException(exc);
}

// What a tp_iternext returns to end an await with `value` (borrowed): null,
// with StopIteration raised unless the value is None (an exhausted iterator
// without an exception already means None, and costs no exception).
inline PyObject* end_await_with(PyObject* value) {
  if (value != Py_None) raise_stop_iteration(value);
  return nullptr;
}

// throw(exc) of such an awaitable: `exc` (an instance, or a class to
// instantiate) is raised at the await. Always null.
inline PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw() needs an exception");
    return nullptr;
  }
  if (PyExceptionInstance_Check(args[0])) {
    PyErr_SetRaisedException(Py_NewRef(args[0]));
  } else {
    PyErr_SetObject(args[0], nullptr);
  }
  return nullptr;
}

}  // namespace velmora
