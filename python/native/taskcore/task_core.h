// TaskCore: the fields of a velmora.Task and the state of its driver.
//
// velmora.Task (python/velmora/_task.py) derives from TaskCore and keeps the
// cancellation logic in Python; its fields live here as members (readable
// and writable from Python under the names in task_type.cc, through
// CPython's member access, which is atomic on the free-threaded build), so
// that making, stepping, finishing and awaiting a task need no Python
// frame. The engine steps the task object itself (driver.cc).
#pragma once

#include "binding/python.h"

#include <atomic>
#include <cstdint>

namespace velmora::taskcore {

enum class DriverState : int {
  kNotStarted,    // nothing sent in yet
  kAtCheckpoint,  // yielded a checkpoint; `pending` is the coroutine's yield
  kAtPending,     // yielded what the coroutine yielded
  kDone,          // finished or closed: further steps end quietly
};

struct TaskCore {
  PyObject_HEAD
      // Members, visible to Python (the names are in task_type.cc).
      PyObject* done;
  PyObject* coro;
  PyObject* checkpoint;
  PyObject* aborted;
  PyObject* result;
  PyObject* exception;
  PyObject* cancel_requested;
  PyObject* retrieved;
  PyObject* callbacks;
  PyObject* driver;
  PyObject* home;
  PyObject* cancel_hook;
  PyObject* name;
  PyObject* scope;
  // The driver's own state: touched only by the step in progress (the
  // engine runs one step of a coroutine at a time).
  PyObject* pending;
  DriverState state;
  bool has_checkpoint;
  // Who touches the coroutine now: a step or an inspector (step_gate.h).
  uint8_t gate;
  // Links among the live tasks of one shard (live_tasks.h); shard -1: not
  // among them.
  TaskCore* live_prev;
  TaskCore* live_next;
  int live_shard;
};

inline TaskCore* as_task(PyObject* obj) { return reinterpret_cast<TaskCore*>(obj); }
inline PyObject* as_object(TaskCore* task) { return reinterpret_cast<PyObject*>(task); }

// What velmora._task hands over once at import (module.cc's configure).
struct Settings {
  // The StripeLocks a task's done state, callbacks and checkpoint change
  // under, one picked by the task's address (the list velmora._task uses
  // too).
  PyObject* stripes = nullptr;
  // The engine's Event: the entry of a task's callbacks that tasks awaiting
  // it wait on.
  PyTypeObject* event_type = nullptr;
  // The exception of a cancelled task.
  PyObject* cancelled_error = nullptr;
  // _check_coroutine(obj, what): raises the one TypeError for something
  // that is not a coroutine.
  PyObject* check_coroutine = nullptr;
  // current_runtime(): the process's Runtime, made on first use.
  PyObject* current_runtime = nullptr;
};

extern Settings g_settings;
extern PyTypeObject* g_task_type;

// Makes the TaskCore type (task_type.cc); null with an exception set.
PyTypeObject* make_task_type();
// Gives a Python subclass the slots a class statement does not inherit.
void adopt_subclass(PyTypeObject* cls);
// A new task of `cls` with its fields at their defaults; null with an
// exception set (task_type.cc).
TaskCore* alloc_task(PyTypeObject* cls);
// Whether alloc_task moves a task's reference count to the shared count
// (see binding/shared_refcount.h): on, unless the package knows that one
// worker runs every task. Relaxed: a stale value only costs speed.
extern std::atomic<bool> g_share_task_refcounts;

// The driver (driver.cc).
PySendResult task_am_send(PyObject* obj, PyObject* value, PyObject** out);
PyObject* task_throw(PyObject* obj, PyObject* const* args, Py_ssize_t nargs);
PyObject* task_close_driver(PyObject* obj, PyObject*);
PyObject* task_driving(PyObject* obj, void*);

// The end of a task (finish.cc): stores its outcome, marks it done, runs its
// callbacks. False with an exception set if that failed.
bool finish(TaskCore* task, PyObject* result, PyObject* exception);
PyObject* task_finish(PyObject* obj, PyObject* const* args, Py_ssize_t nargs);

// `await task` (task_await.cc).
PyTypeObject* make_await_type();
PyObject* task_await(PyObject* task);

// Atomic access to members that other threads read or write.
inline PyObject* load_field(PyObject* const* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
// Swaps a member; the old value is the caller's to release (once any lock
// it holds is free).
inline PyObject* swap_field(PyObject** field, PyObject* value) {
  return __atomic_exchange_n(field, value, __ATOMIC_ACQ_REL);
}

// Marks a finished task's outcome retrieved. Task.result() and exception()
// set the same member from Python, which CPython's member access does under
// the task's critical section (a plain read of the old value, then a store):
// so does this, else both writers could take and release the same old value.
// Already retrieved (the usual case for a second awaiter): nothing to write.
inline void mark_retrieved(TaskCore* task) {
  if (load_field(&task->retrieved) == Py_True) return;
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(as_object(task));
  old = task->retrieved;
  // Release, as the member store: lock-free readers load with acquire.
  __atomic_store_n(&task->retrieved, Py_NewRef(Py_True), __ATOMIC_RELEASE);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);
}

// A finished task's outcome, taken as Task.result() takes it: marks it
// retrieved, then gives its result (borrowed: the task keeps it), or null
// with its exception raised.
inline PyObject* take_outcome(TaskCore* task) {
  mark_retrieved(task);
  PyObject* exception = load_field(&task->exception);
  if (exception != Py_None) {
    PyErr_SetRaisedException(Py_NewRef(exception));
    return nullptr;
  }
  return load_field(&task->result);
}

}  // namespace velmora::taskcore
