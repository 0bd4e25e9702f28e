// The process-wide runtime registry: a set-once slot holding the one
// registered Runtime. The registered object is immortal, so readers use the
// pointer without taking a reference.
#pragma once

#include "binding/python.h"

namespace velmora {

class RuntimeState;

// The registered Runtime object, or nullptr. Never blocks, never calls Python.
PyObject* registered_runtime();
// Its state record, or nullptr.
RuntimeState* registered_state();
// Fills the registry; false if it was already filled.
bool try_register_runtime(PyObject* runtime);

}  // namespace velmora
