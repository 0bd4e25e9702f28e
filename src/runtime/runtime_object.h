// The Python `Runtime` object: the object header and its state record.
#pragma once

#include "binding/python.h"
#include "runtime/runtime_state.h"

namespace velmora {

struct RuntimeObject {
  PyObject_HEAD
  RuntimeState* state;
};

inline RuntimeState& runtime_state(PyObject* runtime) {
  return *reinterpret_cast<RuntimeObject*>(runtime)->state;
}

}  // namespace velmora
