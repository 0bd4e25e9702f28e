#include "ready.h"

#include <utility>

#include "binding/await_protocol.h"

namespace velmora::taskcore {

namespace {

// Awaiting it gives the object itself as the iterator, and the iterator is
// exhausted at once: the await evaluates to `value`. Nothing in it changes
// after it is made, so one object serves every await on every thread.
struct Ready {
  PyObject_HEAD PyObject* value;  // None or an immortal constant: never released
};

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

PyObject* ready_next(PyObject* self) {
  return end_await_with(reinterpret_cast<Ready*>(self)->value);
}

PyObject* ready_send(PyObject* self, PyObject*) {
  PyObject* value = reinterpret_cast<Ready*>(self)->value;
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    PyErr_SetObject(PyExc_StopIteration, value);
  }
  return nullptr;
}

PySendResult ready_am_send(PyObject* self, PyObject*, PyObject** out) {
  *out = Py_NewRef(reinterpret_cast<Ready*>(self)->value);
  return PYGEN_RETURN;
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
    {Py_am_send, reinterpret_cast<void*>(ready_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_tp_methods, g_ready_methods},
    {Py_tp_doc, const_cast<char*>("An awaitable that is already done (awaits to None).")},
    {0, nullptr},
};

PyType_Spec g_ready_spec = {
    "velmora._taskcore.Ready",
    sizeof(Ready),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_ready_slots,
};

}  // namespace

PyObject* g_ready = nullptr;
PyObject* g_ready_true = nullptr;

bool make_ready() {
  if (g_ready != nullptr && g_ready_true != nullptr) return true;
  PyObject* type = PyType_FromSpec(&g_ready_spec);
  if (type == nullptr) return false;
  for (auto [slot, value] : {std::pair{&g_ready, Py_None}, std::pair{&g_ready_true, Py_True}}) {
    *slot = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (*slot == nullptr) break;
    reinterpret_cast<Ready*>(*slot)->value = value;
  }
  Py_DECREF(type);  // each instance holds its type
  return g_ready != nullptr && g_ready_true != nullptr;
}

}  // namespace velmora::taskcore
