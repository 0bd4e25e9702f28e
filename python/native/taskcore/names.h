// The attribute names the native half of velmora.Task looks up, interned
// once when the module is set up (on the importing thread, before any task
// exists), and small helpers to call Python methods by them.
#pragma once

#include "binding/python.h"
#include "binding/ref.h"

namespace velmora::taskcore {

struct Names {
  // Methods of velmora.Task called at the rarer turns of a task's life.
  PyObject* end_with;
  PyObject* take_checkpoint;
  PyObject* before_wait;
  PyObject* cancel_before_start;
  PyObject* callback_failed;
  PyObject* await_pending;
  PyObject* report_unretrieved;
  // The queueing path of velmora.Semaphore and Lock (permits.cc).
  PyObject* release_queued;
  PyObject* after_release;
  PyObject* enter_queued;
  // Methods of other objects.
  PyObject* send;
  PyObject* throw_method;
  PyObject* set;
  PyObject* spawn_coro;
  PyObject* close;
  PyObject* name;
  PyObject* spawn_what;
};

extern Names g_names;

// Interns every name; false with an exception set if one fails.
bool intern_names();

// receiver.name(args...), without building a bound method.
template <typename... Args>
Ref call_method(PyObject* receiver, PyObject* name, Args... args) {
  PyObject* argv[] = {receiver, args...};
  return Ref::steal(PyObject_VectorcallMethod(
      name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// function(args...).
template <typename... Args>
Ref call_function(PyObject* function, Args... args) {
  PyObject* argv[] = {args...};
  return Ref::steal(PyObject_Vectorcall(function, argv, sizeof...(Args), nullptr));
}

}  // namespace velmora::taskcore
