// READY: an awaitable that is already done, for the fast path of the
// package's async context managers (an uncontended Lock): returning it from
// __aenter__/__aexit__ costs no coroutine object and no frame.
#pragma once

#include "binding/python.h"

namespace velmora::taskcore {

// throw(exc) of an awaitable that runs no coroutine of its own (READY, the
// await of a task): `exc` is raised at the await. Always null.
PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs);

// The one READY object (immortal for the life of the module); null with an
// exception set if it cannot be made.
PyObject* make_ready();

}  // namespace velmora::taskcore
