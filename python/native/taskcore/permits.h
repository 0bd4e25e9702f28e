// Permits: the native base of velmora.Semaphore and velmora.Lock. It keeps
// the count of free permits and of queued tasks as atomics, so that an
// uncontended `async with`, acquire() and release() need no Python frame and
// no mutex. Queueing (the tickets, their mutex, cancellation while queued)
// stays in Python (velmora/_sync.py), which this calls back into only when
// tasks queue.
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// Makes the Permits type; null with an exception set.
PyTypeObject* make_permits_type();

}  // namespace velmora::taskcore
