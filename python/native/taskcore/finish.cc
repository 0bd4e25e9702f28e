// The end of a task: its outcome stored, its place among the live tasks
// given up, its done state set, its callbacks run.
#include "binding/python.h"

#include <cstdint>

#include "collector_hold.h"
#include "live_tasks.h"
#include "names.h"
#include "stripe_lock.h"
#include "task_core.h"

namespace velmora::taskcore {

namespace {

// Calls one done callback (not the Event); one that raises is reported.
bool call_done_callback(TaskCore* self, PyObject* callback) {
  PyObject* args[] = {as_object(self)};
  Ref called = Ref::steal(PyObject_Vectorcall(callback, args, 1, nullptr));
  if (called) return true;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  return static_cast<bool>(
      call_method(as_object(self), g_names.callback_failed, callback, exc.get()));
}

// Calls the done callbacks of a task that has just finished, then sets the
// Event that tasks awaiting it wait on, if any: callbacks first, so that a
// task awaiting this one resumes after them (a TaskGroup has let go of the
// child by then). A callback that raises is reported (by the Python side)
// and the others still run. `callbacks` is the task's own list, no longer
// reachable from the task.
bool run_done_callbacks(TaskCore* self, PyObject* callbacks) {
  Ref event;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks); ++i) {
    Ref callback = Ref::borrow(PyList_GET_ITEM(callbacks, i));
    if (Py_TYPE(callback.get()) == g_settings.event_type) {
      event = std::move(callback);
      continue;
    }
    if (!call_done_callback(self, callback.get())) return false;
  }
  if (event && !call_method(event.get(), g_names.set)) return false;
  return true;
}

// The lone callback a task was made with, when nobody added another.
bool run_done_callback(TaskCore* self, PyObject* callback) {
  if (Py_TYPE(callback) == g_settings.event_type) {
    return static_cast<bool>(call_method(callback, g_names.set));
  }
  return call_done_callback(self, callback);
}

}  // namespace

// Ends the task with `result` or `exception` (None: none): stores them,
// drops it from the live tasks, marks it done and takes its callbacks under
// its stripe lock, then runs the callbacks without it.
bool finish(TaskCore* self, PyObject* result, PyObject* exception) {
  Py_XDECREF(swap_field(&self->result, Py_NewRef(result)));
  Py_XDECREF(swap_field(&self->exception, Py_NewRef(exception)));
  g_live_tasks.remove(self);
  PyMutex* lock = &stripe_of(g_settings.stripes, self)->mutex;
  PyMutex_Lock(lock);
  // Release: a thread that sees the task done (done(), result(), without
  // the lock) sees its result and exception too.
  PyObject* was_done = __atomic_exchange_n(&self->done, Py_True, __ATOMIC_RELEASE);
  Ref callbacks = Ref::steal(swap_field(&self->callbacks, Py_NewRef(Py_None)));
  Ref checkpoint = Ref::steal(swap_field(&self->checkpoint, Py_NewRef(Py_None)));
  Ref driver = Ref::steal(swap_field(&self->driver, Py_NewRef(Py_None)));
  PyMutex_Unlock(lock);
  Py_XDECREF(was_done);  // False: immortal
  show_to_collector(self, true);
  if (PyList_CheckExact(callbacks.get())) return run_done_callbacks(self, callbacks.get());
  if (callbacks.get() != Py_None) return run_done_callback(self, callbacks.get());
  return true;
}

// _finish(result, exception): see finish().
PyObject* task_finish(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "_finish() expected 2 arguments, got %zd", nargs);
    return nullptr;
  }
  if (!finish(reinterpret_cast<TaskCore*>(obj), args[0], args[1])) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace velmora::taskcore
