// Helpers for building the module's classes from slot tables.
#pragma once

#include "binding/python.h"

namespace velmora {

// Casts any function to the generic PyCFunction pointer type of method tables.
template <typename F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Releases a heap-type instance allocated with tp_alloc.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace velmora
