// The module's three exception types, created once per process.
#pragma once

#include "binding/python.h"

namespace velmora {

// Borrowed references; nullptr with an exception set if creation failed.
PyObject* cancelled_error_type();
PyObject* runtime_already_initialized_type();
PyObject* runtime_not_initialized_type();

}  // namespace velmora
