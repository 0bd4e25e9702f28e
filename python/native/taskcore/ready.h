// READY: an awaitable that is already done, for the fast path of the
// package's async context managers (an uncontended Lock): returning it from
// __aenter__/__aexit__ costs no coroutine object and no frame. READY_TRUE
// is the same awaiting to True (a Semaphore's entry).
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// The READY and READY_TRUE objects, made once (and kept for the life of the
// process) by make_ready(), false with an exception set if it failed.
extern PyObject* g_ready;
extern PyObject* g_ready_true;
bool make_ready();

}  // namespace velmora::taskcore
