// Whether the caller's reference to an object is its only one, so that the
// object may be changed in place and handed out again as if it were new.
#pragma once

#include "binding/python.h"

namespace velmora {

// With a GIL that is a count of one. Free-threaded, the count of one must
// also be the local count of this thread, which made the object, with the
// shared count at zero: a reference held or being dropped by any other
// thread shows there (its own increment, or a pending merge). Acquire on
// the shared count: whatever another thread wrote to the object before it
// dropped its last reference is seen here.
inline bool sole_reference(PyObject* o) {
#ifdef Py_GIL_DISABLED
  return _Py_IsOwnedByCurrentThread(o) && _Py_atomic_load_uint32_relaxed(&o->ob_ref_local) == 1 &&
         _Py_atomic_load_ssize_acquire(&o->ob_ref_shared) == 0;
#else
  return Py_REFCNT(o) == 1;
#endif
}

}  // namespace velmora
