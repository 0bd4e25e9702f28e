// READY: an awaitable that is already done, for the fast path of the
// package's async context managers (an uncontended Lock): returning it from
// __aenter__/__aexit__ costs no coroutine object and no frame.
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// The one READY object (immortal for the life of the module); null with an
// exception set if it cannot be made.
PyObject* make_ready();

}  // namespace velmora::taskcore
