// The one way a Python object of this module carries native state: its body
// is a single C++ value, constructed in place right after tp_alloc and
// destroyed right before tp_free, so that the value's own constructor and
// destructor take care of every field. State that should not live inside the
// object (large or over-aligned, or shared with other threads beyond the
// object's life) is held through an owning value instead: a unique_ptr, or a
// Shared share.
#pragma once

#include <new>
#include <utility>

#include "binding/python.h"
#include "binding/type_spec.h"

namespace velmora {

template <class T>
struct NativeObject {
  PyObject_HEAD T value;
};

// The body of `o`, an instance of a type built on NativeObject<T> (or of a
// subclass of one).
template <class T>
T& native_of(PyObject* o) {
  return reinterpret_cast<NativeObject<T>*>(o)->value;
}

// A new instance of `type` with its body built from `args`; nullptr with an
// exception set when the object cannot be allocated. The body's constructor
// must not call into Python: a collector running between tp_alloc and the
// construction would find a body that is not there yet. Should it throw
// (std::bad_alloc), the object is freed unbuilt and the exception passed on.
template <class T, class... Args>
PyObject* new_native(PyTypeObject* type, Args&&... args) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&native_of<T>(self)) T(std::forward<Args>(args)...);
  } catch (...) {
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    free_instance(self);
    throw;
  }
  return self;
}

// The tp_dealloc of such a type. Attached: the body may hold Python
// references. A collected type is untracked first, so that the collector
// never visits a body being destroyed.
template <class T>
void dealloc_native(PyObject* self) {
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  native_of<T>(self).~T();
  free_instance(self);
}

}  // namespace velmora
