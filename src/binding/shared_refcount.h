// Moving a new object's reference count to the count every thread shares.
//
// The free-threaded interpreter counts the references of an object in two
// places: the thread that made it changes a plain counter of its own, every
// other thread changes an atomic shared one. When another thread's drops
// take the shared count below zero, the object is queued back to its
// maker, under a lock per bucket of threads, to be merged when the maker
// next checks for pending work. Two workers passing spawned tasks along
// meet on that lock many thousand times a second, and a contended lock of
// the interpreter spins by yielding the processor: at two workers it cost
// spawning more than everything else it does. An object that is going to
// be dropped on another thread anyway (a task that another worker may run
// to its end, the context copy that travels with it) is cheaper counted in
// the shared count from the start, as the interpreter itself does after a
// merge: every change is then one atomic add, and the last drop frees it
// on whichever thread makes it, with nothing queued.
#pragma once

#include "binding/python.h"

namespace velmora {

// `fresh` must have been made by this thread and be reachable by no other
// thread yet: its counts are rewritten without atomics. Whatever later
// hands it to another thread (a queue push with release, a lock) publishes
// the rewrite. Does nothing on a build with a GIL.
inline void share_refcount_of_fresh(PyObject* fresh) {
#ifdef Py_GIL_DISABLED
  if (!_Py_IsOwnedByCurrentThread(fresh) || _Py_IsImmortal(fresh)) return;
  const Py_ssize_t shared = _Py_atomic_load_ssize_relaxed(&fresh->ob_ref_shared);
  const Py_ssize_t count = static_cast<Py_ssize_t>(fresh->ob_ref_local) +
                           Py_ARITHMETIC_RIGHT_SHIFT(Py_ssize_t, shared, _Py_REF_SHARED_SHIFT);
  fresh->ob_tid = _Py_UNOWNED_TID;
  fresh->ob_ref_local = 0;
  _Py_atomic_store_ssize_relaxed(&fresh->ob_ref_shared, _Py_REF_SHARED(count, _Py_REF_MERGED));
#else
  (void)fresh;
#endif
}

}  // namespace velmora
