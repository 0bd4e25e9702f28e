#include "ready.h"

namespace velmora::taskcore {

namespace {

// Awaiting it gives the object itself as the iterator, and the iterator is
// exhausted at once: the await evaluates to None. It keeps no state, so one
// object serves every await on every thread.
PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

PyObject* ready_next(PyObject*) { return nullptr; }  // exhausted, no exception: None

PyObject* ready_send(PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

PyObject* ready_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return raise_thrown(args, nargs);
}

PyObject* ready_close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_ready_methods[] = {
    {"send", ready_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_throw)),
     METH_FASTCALL, nullptr},
    {"close", ready_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_ready_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(ready_await)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_tp_methods, g_ready_methods},
    {Py_tp_doc, const_cast<char*>("An awaitable that is already done (awaits to None).")},
    {0, nullptr},
};

PyType_Spec g_ready_spec = {
    "velmora._taskcore.Ready",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_ready_slots,
};

}  // namespace

PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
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

PyObject* make_ready() {
  static PyObject* ready = nullptr;
  if (ready != nullptr) return Py_NewRef(ready);
  PyObject* type = PyType_FromSpec(&g_ready_spec);
  if (type == nullptr) return nullptr;
  ready = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  Py_DECREF(type);  // the instance holds its type
  if (ready == nullptr) return nullptr;
  return Py_NewRef(ready);
}

}  // namespace velmora::taskcore
