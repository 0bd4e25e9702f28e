// A reusable wait for one direction of a registration, for the engine's own
// helpers (never handed to users): a coroutine step that yields it waits for
// that direction's readiness as if it had yielded the Waiter of an arm, but
// the IoWait serves every wait, so a wait allocates no Python
// object. Its owner waits on it once at a time (a stream's read gate
// guarantees that), and only after the previous wait ended.
#pragma once

#include "binding/python.h"
#include "work/coroutine.h"

namespace velmora {

class RuntimeState;

// The IoWait class (borrowed; built once per process, nullptr with an
// exception set on failure). Not an attribute of the module.
PyObject* io_wait_type();

inline bool is_io_wait(PyObject* o) {
  PyObject* type = io_wait_type();
  return type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(o)) == type;
}

// A new IoWait for the read direction of `scheduled_io`; nullptr with an
// exception set (TypeError when it is not the engine's ScheduledIO).
PyObject* new_read_wait(PyObject* scheduled_io);

// A coroutine step yielded `io_wait`: the coroutine resumes (with None) once
// the direction is ready or the registration is closed, or is failed as any
// wait is when its checkpoint is aborted.
void await_io_wait(RuntimeState& rt, Coroutine coro, PyObject* io_wait);

// Wakes the wait pending on `io_wait`, if any, taken from a slot.
void wake_io_wait(PyObject* io_wait);

// Wakes what an arm put in a direction's slot: an IoWait, or the Event of an
// arm's Waiter (set as Event.set() does).
void wake_armed(PyObject* armed);

// The capsule that lends new_read_wait to the _sockio module.
PyObject* new_io_wait_capsule();

}  // namespace velmora
