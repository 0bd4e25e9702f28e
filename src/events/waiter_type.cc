// The `Waiter` class.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/once.h"
#include "binding/type_spec.h"
#include "events/event.h"
#include "events/wait.h"
#include "events/waiter.h"
#include "runtime/runtime_object.h"

namespace velmora {

namespace {

// The positional arguments tuple itself becomes the Waiter's events, so an Event's position in the
// call is the index its firing reports. With no arguments the tuple is empty, and await_waiter
// treats the Waiter as a checkpoint.
PyObject* waiter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // An empty dict is let through, so Waiter(**{}) works like Waiter().
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "Waiter() takes no keyword arguments");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    // Checked here because new_waiter takes the tuple unchecked and await_waiter later passes each
    // item to event_register.
    if (!is_event(item)) {
      raise_not_instance(item, "Event");
      note_param("events");
      return nullptr;
    }
  }
  return new_waiter(type, Ref::borrow(args), std::nullopt).release();
}

// The Waiter is its own iterator, so awaiting it leads straight to waiter_next.
PyObject* waiter_await(PyObject* self) { return Py_NewRef(self); }

// Yields the Waiter itself until a step has taken it, then ends the
// iteration (NULL without an exception: StopIteration with no value).
PyObject* waiter_next(PyObject* self) {
  // Acquire pairs with the compare-exchange in await_waiter. Once the flag is set, awaiting the
  // same Waiter again ends at once without suspending.
  if (as_waiter(self)->registered.load(std::memory_order_acquire)) return nullptr;
  return Py_NewRef(self);
}

PyObject* py_checkpoint(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args("checkpoint", nargs, kwnames)) return nullptr;
  PyObject* type = waiter_type();
  if (type == nullptr) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return new_waiter(reinterpret_cast<PyTypeObject*>(type), std::move(empty), std::nullopt)
      .release();
}

// Ends the iteration instead of resuming anything: send(5) raises StopIteration carrying 5. The
// registered flag is neither read nor changed.
PyObject* py_send(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"value"};
  PyObject* a[1];
  if (!bind_args({"send", names, 1, 1}, args, nargs, kwnames, a)) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, a[0]);
  return nullptr;
}

PyObject* py_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"value"};
  PyObject* a[1];
  if (!bind_args({"throw", names, 1, 1}, args, nargs, kwnames, a)) return nullptr;
  PyObject* value = a[0];
  if (PyExceptionInstance_Check(value)) {
    // PyErr_SetRaisedException steals a reference while `value` is only borrowed from the
    // arguments, hence the new one.
    PyErr_SetRaisedException(Py_NewRef(value));
  } else if (PyExceptionClass_Check(value)) {
    PyErr_SetNone(value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return nullptr;
}

// Raises the flag before looking for a wait. A wait already published is taken out and failed
// here; one published later sees the flag in start_wait or await_waiter and fails itself.
PyObject* py_abort(PyObject* self, PyObject*) {
  WaiterBody* w = as_waiter(self);
  bool expected = false;
  // Seq_cst: see publish_state. The CAS makes the rest run at most once.
  if (!w->abort_cell()->aborted.compare_exchange_strong(expected, true,
                                                        std::memory_order_seq_cst)) {
    Py_RETURN_NONE;
  }
  // The share taken here keeps the record alive through fail(), which does nothing if a firing has
  // already won.
  Shared<WaitState> ws = take_state(w);
  // No wait is current, for example while the coroutine is running: the raised flag alone makes
  // its next wait under this owner fail.
  if (!ws) Py_RETURN_NONE;
  Ref exception = cancelled_exception();
  if (!exception) return nullptr;
  // On the coroutine's own runtime, which need not be the registered one.
  fail(runtime_state(ws->runtime.get()), *ws, std::move(exception));
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"checkpoint", as_cfunction(py_checkpoint), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "checkpoint()\n--\n\n"},
    {"send", as_cfunction(py_send), METH_FASTCALL | METH_KEYWORDS, "send($self, value)\n--\n\n"},
    {"throw", as_cfunction(py_throw), METH_FASTCALL | METH_KEYWORDS, "throw($self, value)\n--\n\n"},
    {"abort", py_abort, METH_NOARGS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(waiter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<WaiterBody>)},
    {Py_am_await, reinterpret_cast<void*>(waiter_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(waiter_next)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Waiter(*events)\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_HAVE_GC the cyclic collector can't see a Waiter, so release_owner_state has
// to break the cycle between an owner and its wait by hand.
PyType_Spec g_spec = {"velmora._velmora.Waiter", sizeof(NativeObject<WaiterBody>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

}  // namespace

PyObject* waiter_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

}  // namespace velmora
