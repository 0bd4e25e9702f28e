// The internal-fault exception: raised when an invariant of the runtime is
// broken. It derives from BaseException so ordinary `except Exception`
// handlers do not swallow it.
#pragma once

#include "binding/python.h"

namespace velmora {

PyObject* fault_type();  // borrowed; created once per process
// Sets the fault exception with `message`; always returns nullptr.
PyObject* raise_fault(const char* message);

}  // namespace velmora
