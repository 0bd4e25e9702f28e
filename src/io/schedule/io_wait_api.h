// What the engine lends velmora's native socket helpers (the _sockio
// module), through a capsule on this module: they are built from the same
// tree, but as another extension module, so they reach the engine's
// functions through these pointers.
#pragma once

#include "binding/python.h"

namespace velmora {

struct IoWaitApi {
  // A new IoWait for the read direction of `scheduled_io` (an instance of
  // the engine's ScheduledIO); nullptr with an exception set on failure.
  PyObject* (*new_read_wait)(PyObject* scheduled_io);
};

// The capsule's attribute of velmora._velmora, and its name.
inline constexpr char kIoWaitApiAttribute[] = "_io_wait_api";
inline constexpr char kIoWaitApiName[] = "velmora._velmora._io_wait_api";

}  // namespace velmora
