// The Python `Runtime` object and the state record inside it.
#pragma once

#include "binding/python.h"

namespace velmora {

class RuntimeState;

// The `Runtime` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* runtime_type();

// The record inside a Runtime object, which owns it.
RuntimeState& runtime_state(PyObject* runtime);

}  // namespace velmora
