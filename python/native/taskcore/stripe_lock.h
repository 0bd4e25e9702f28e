// StripeLock: the locks a task's done state, callbacks, checkpoint and
// cancel scopes change under, one picked by the task's address. A PyMutex
// in a small object, so that the Python side takes it with one C call and
// the end of a task (finish.cc) takes it with no call at all. Waiting
// detaches the thread from the interpreter, as PyMutex does.
#pragma once

#include "binding/python.h"

#include <cstdint>

namespace velmora::taskcore {

struct StripeLock {
  PyObject_HEAD PyMutex mutex;
};

extern PyTypeObject* g_stripe_lock_type;

// Makes the StripeLock type; null with an exception set.
PyTypeObject* make_stripe_lock_type();

// The stripe lock of `task` in `stripes` (a list of StripeLock).
inline StripeLock* stripe_of(PyObject* stripes, const void* task) {
  auto count = static_cast<uintptr_t>(PyList_GET_SIZE(stripes));
  return reinterpret_cast<StripeLock*>(
      PyList_GET_ITEM(stripes, static_cast<Py_ssize_t>(reinterpret_cast<uintptr_t>(task) % count)));
}

}  // namespace velmora::taskcore
