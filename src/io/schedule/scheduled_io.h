// The `ScheduledIO` object: one share of its descriptor's IoState, nothing else.
#pragma once

#include "binding/native_object.h"
#include "binding/python.h"
#include "io/schedule/io_state.h"
#include "sync/shared.h"

namespace velmora {

// The `ScheduledIO` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* scheduled_io_type();

// The body of a ScheduledIO object: one share of its descriptor's IoState.
// Releasing it leaves the descriptor registered until close() or the run
// loop's shutdown.
using ScheduledIOBody = Shared<IoState>;

inline IoState& io_state_of(PyObject* self) { return *native_of<ScheduledIOBody>(self); }

}  // namespace velmora
