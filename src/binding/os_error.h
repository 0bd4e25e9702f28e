// Native error reporting.
#pragma once

#include "binding/python.h"

namespace velmora {

// Sets the OSError subclass matching `err` (e.g. PermissionError); returns nullptr.
PyObject* raise_os_error(int err);
// Sets RuntimeError("<system message> (os error N)"); returns nullptr.
PyObject* raise_runtime_os_error(int err);

}  // namespace velmora
