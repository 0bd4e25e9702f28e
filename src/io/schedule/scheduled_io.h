// The `ScheduledIO` object: one share of its descriptor's IoState, nothing else.
#pragma once

#include "binding/python.h"
#include "io/schedule/io_state.h"

namespace velmora {

// The `ScheduledIO` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* scheduled_io_type();

struct ScheduledIOObject {
  PyObject_HEAD
  IoState* io;  // one share, released with the object
};

inline IoState& io_state_of(PyObject* self) {
  return *reinterpret_cast<ScheduledIOObject*>(self)->io;
}

}  // namespace velmora
