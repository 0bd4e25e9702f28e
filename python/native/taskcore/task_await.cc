// Awaiting a task: `await task` gets one of these. For a task that is done
// (the common case when a batch is spawned and then awaited) it returns or
// raises the task's outcome at once; otherwise it yields the Waiter of the
// task's done Event to the engine (made by the Python side, which also
// refuses a task awaiting itself) and returns the outcome when resumed. Not
// tracked by the collector: it refers only to the task, which never refers
// back to the coroutines awaiting it.

#include "binding/python.h"

#include "binding/await_protocol.h"
#include "names.h"
#include "ready.h"
#include "task_core.h"

namespace velmora::taskcore {

namespace {

struct TaskAwait {
  PyObject_HEAD PyObject* task;
  enum : int { kFresh, kWaiting, kDone } state;
};

PyTypeObject* g_await_type = nullptr;

// Ends the await with the task's outcome: the result, by StopIteration, or
// its exception, raised.
PyObject* outcome(TaskAwait* self) {
  self->state = TaskAwait::kDone;
  PyObject* result = take_outcome(reinterpret_cast<TaskCore*>(self->task));
  return result == nullptr ? nullptr : end_await_with(result);
}

PyObject* await_next(PyObject* obj) {
  auto* self = reinterpret_cast<TaskAwait*>(obj);
  auto* task = reinterpret_cast<TaskCore*>(self->task);
  switch (self->state) {
    case TaskAwait::kFresh: {
      if (load_field(&task->done) == Py_True) return outcome(self);
      Ref waiter = call_method(as_object(task), g_names.await_pending);
      if (!waiter) {
        self->state = TaskAwait::kDone;
        return nullptr;
      }
      if (waiter.get() == Py_None) return outcome(self);  // done meanwhile
      self->state = TaskAwait::kWaiting;
      return waiter.release();  // to the engine, as awaiting it would
    }
    case TaskAwait::kWaiting:
      return outcome(self);
    case TaskAwait::kDone:
      break;
  }
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

PyObject* await_send(PyObject* obj, PyObject*) { return await_next(obj); }

// A failed wait (the awaiting task cancelled, say) ends the await with it.
PyObject* await_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  reinterpret_cast<TaskAwait*>(obj)->state = TaskAwait::kDone;
  return raise_thrown(args, nargs);
}

PyObject* await_close(PyObject* obj, PyObject*) {
  reinterpret_cast<TaskAwait*>(obj)->state = TaskAwait::kDone;
  Py_RETURN_NONE;
}

void await_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Py_XDECREF(reinterpret_cast<TaskAwait*>(obj)->task);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef g_await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_throw)),
     METH_FASTCALL, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_await_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_next)},
    {Py_tp_methods, g_await_methods},
    {0, nullptr},
};

PyType_Spec g_await_spec = {
    "velmora._taskcore.TaskAwait",
    sizeof(TaskAwait),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_await_slots,
};

}  // namespace

PyTypeObject* make_await_type() {
  g_await_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_await_spec));
  return g_await_type;
}

PyObject* task_await(PyObject* task) {
  auto* self = PyObject_New(TaskAwait, g_await_type);
  if (self == nullptr) return nullptr;
  self->task = Py_NewRef(task);
  self->state = TaskAwait::kFresh;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace velmora::taskcore
