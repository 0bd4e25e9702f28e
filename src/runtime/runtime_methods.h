// The underscore methods of `Runtime`, each defined beside the subsystem it
// drives. All use the vectorcall convention with keywords.
#pragma once

#include "binding/python.h"

namespace velmora {

#define VELMORA_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

VELMORA_METHOD(runtime_spawn_coro);
VELMORA_METHOD(runtime_call_soon);
VELMORA_METHOD(runtime_call_soon_deferred);
VELMORA_METHOD(runtime_spawn_blocking);
VELMORA_METHOD(runtime_sig_add);
VELMORA_METHOD(runtime_sig_rem);
VELMORA_METHOD(runtime_run);
VELMORA_METHOD(runtime_metrics);

}  // namespace velmora
