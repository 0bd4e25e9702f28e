// The driver of a task: the engine steps the task object itself, through
// am_send and throw(), as it would step a coroutine.
//
// The driver passes each value the coroutine yields on to the engine, but
// puts the task's checkpoint in front of its first wait (which makes the
// checkpoint the owner of that wait and every later one, so a cancellation
// reaches them) and, when the task's `_aborted` state says so, asks the
// Python side (`_before_wait`) whether a fresh checkpoint must go first. The
// rare ends (an exception, an abandoned task) are handled by Python methods
// of the task; the common ones (a value yielded, a value returned) stay here.
//
// Threads: the engine runs at most one step of a coroutine at a time, so the
// driver's own state (`state`, `pending`) is touched by one thread at a time.
// Each step holds the task's step gate (step_gate.h), which keeps the live-
// task dump out of the coroutine while it runs. The driver reads `_aborted`
// without the task's lock (see load_aborted).
#include "binding/python.h"

#include "current_task.h"
#include "names.h"
#include "step_gate.h"
#include "task_core.h"

namespace velmora::taskcore {

namespace {

// Relaxed: `_aborted` holds only True, False, None or 0, all immortal, and
// a stale value costs at most one more trip through `_before_wait`, which
// takes the task's lock.
PyObject* load_aborted(TaskCore* self) { return __atomic_load_n(&self->aborted, __ATOMIC_RELAXED); }

PySendResult returned_none(PyObject** out) {
  *out = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// The task ended with `value` returned by its coroutine.
PySendResult finish_with_value(TaskCore* self, PyObject* value, PyObject** out) {
  self->state = DriverState::kDone;
  if (!finish(self, value, Py_None)) return PYGEN_ERROR;
  return returned_none(out);
}

// The task's coroutine raised the exception that is set. StopIteration
// carries a return value (a throw that made the coroutine return); anything
// else finishes the task with it, except that GeneratorExit (the driver
// being closed) passes on to the closer.
PySendResult finish_with_raised(TaskCore* self, PyObject** out) {
  self->state = DriverState::kDone;
  Py_CLEAR(self->pending);
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration)) {
    Ref value = Ref::steal(PyObject_GetAttrString(exc.get(), "value"));
    if (!value) return PYGEN_ERROR;
    return finish_with_value(self, value.get(), out);
  }
  Ref propagate = call_method(as_object(self), g_names.end_with, exc.get());
  if (!propagate) return PYGEN_ERROR;
  if (propagate.get() == Py_True) {
    PyErr_SetRaisedException(exc.release());
    return PYGEN_ERROR;
  }
  return returned_none(out);
}

// Yields `value` (a checkpoint) to the engine; the coroutine's own yield
// waits in `pending` until the checkpoint has been passed.
PySendResult yield_checkpoint(TaskCore* self, PyObject* checkpoint, Ref pending, PyObject** out) {
  Py_XSETREF(self->pending, pending.release());
  self->state = DriverState::kAtCheckpoint;
  *out = Py_NewRef(checkpoint);
  return PYGEN_NEXT;
}

// About to hand the coroutine's yield `pending` to the engine: first a fresh
// checkpoint when a cancel scope changed something since the last wait.
PySendResult before_yield(TaskCore* self, Ref pending, PyObject** out) {
  if (load_aborted(self) != Py_False) {
    Ref checkpoint = call_method(as_object(self), g_names.before_wait);
    if (!checkpoint) return PYGEN_ERROR;
    if (checkpoint.get() != Py_None) {
      return yield_checkpoint(self, checkpoint.get(), std::move(pending), out);
    }
  }
  self->state = DriverState::kAtPending;
  *out = pending.release();
  return PYGEN_NEXT;
}

// What one step of the coroutine gave.
PySendResult after_coroutine_step(TaskCore* self, PySendResult status, PyObject* result,
                                  PyObject** out) {
  if (status == PYGEN_RETURN) {
    Ref value = Ref::steal(result);
    return finish_with_value(self, value.get(), out);
  }
  if (status == PYGEN_ERROR) return finish_with_raised(self, out);
  Ref pending = Ref::steal(result);
  if (!self->has_checkpoint) {
    // The first wait: taking the checkpoint now makes it the owner of this
    // wait and every later one.
    self->has_checkpoint = true;
    Ref checkpoint = call_method(as_object(self), g_names.take_checkpoint);
    if (!checkpoint) return PYGEN_ERROR;
    return yield_checkpoint(self, checkpoint.get(), std::move(pending), out);
  }
  return before_yield(self, std::move(pending), out);
}

PySendResult send_into_coroutine(TaskCore* self, PyObject* value, PyObject** out) {
  PyObject* coro = self->coro;
  PyTypeObject* type = Py_TYPE(coro);
  PyObject* result = nullptr;
  if (type->tp_as_async != nullptr && type->tp_as_async->am_send != nullptr) {
    PySendResult status = PyIter_Send(coro, value, &result);
    return after_coroutine_step(self, status, result, out);
  }
  // Any object with send() and throw() may be run as a task.
  PyObject* args[] = {coro, value};
  result =
      PyObject_VectorcallMethod(g_names.send, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) return finish_with_raised(self, out);
  return after_coroutine_step(self, PYGEN_NEXT, result, out);
}

PySendResult first_step(TaskCore* self, PyObject** out) {
  if (load_aborted(self) != Py_False) {
    // Cancelled before it ever ran.
    self->state = DriverState::kDone;
    Ref ended = call_method(as_object(self), g_names.cancel_before_start);
    if (!ended) return PYGEN_ERROR;
    return returned_none(out);
  }
  return send_into_coroutine(self, Py_None, out);
}

}  // namespace

PySendResult task_am_send(PyObject* obj, PyObject* value, PyObject** out) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  SteppingTask stepping(self);
  RunningStep running(obj);
  switch (self->state) {
    case DriverState::kNotStarted:
      return first_step(self, out);
    case DriverState::kAtCheckpoint: {
      // The checkpoint has been passed (what was sent in means nothing).
      Ref pending = Ref::steal(self->pending);
      self->pending = nullptr;
      return before_yield(self, std::move(pending), out);
    }
    case DriverState::kAtPending:
      return send_into_coroutine(self, value, out);
    case DriverState::kDone:
      break;
  }
  return returned_none(out);
}

// throw(exc): the engine failing the task's current wait (a cancellation, a
// timeout, an error of the awaitable).
PyObject* task_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "throw() expected 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* exc = args[0];
  SteppingTask stepping(self);
  if (self->state == DriverState::kNotStarted || self->state == DriverState::kDone) {
    // As a generator does before it starts and after it ends.
    self->state = DriverState::kDone;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return nullptr;
  }
  RunningStep running(obj);
  Py_CLEAR(self->pending);  // the wait it was for has failed
  PyObject* out = nullptr;
  PySendResult status;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    status = finish_with_raised(self, &out);
  } else {
    PyObject* call_args[] = {self->coro, exc};
    PyObject* yielded = PyObject_VectorcallMethod(g_names.throw_method, call_args,
                                                  2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    status = yielded == nullptr ? finish_with_raised(self, &out)
                                : after_coroutine_step(self, PYGEN_NEXT, yielded, &out);
  }
  switch (status) {
    case PYGEN_NEXT:
      return out;
    case PYGEN_RETURN: {
      // A generator reports its return by StopIteration.
      Ref value = Ref::steal(out);
      if (value.get() == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
      } else {
        PyErr_SetObject(PyExc_StopIteration, value.get());
      }
      return nullptr;
    }
    case PYGEN_ERROR:
      break;
  }
  return nullptr;
}

// Ends the driver of a task abandoned when its run is over: a started task's
// coroutine is closed and the task finished (by `_end_with`); later steps the
// engine still holds find the driver done and end quietly.
PyObject* task_close_driver(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  SteppingTask stepping(self);
  DriverState was = self->state;
  self->state = DriverState::kDone;
  Py_CLEAR(self->pending);
  if (was == DriverState::kAtCheckpoint || was == DriverState::kAtPending) {
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    Ref ended = call_method(as_object(self), g_names.end_with, exit.get());
    if (!ended) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* task_driving(PyObject* obj, void*) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  return PyBool_FromLong(self->state == DriverState::kAtCheckpoint ||
                         self->state == DriverState::kAtPending);
}

}  // namespace velmora::taskcore
