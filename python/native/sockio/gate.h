// Gate: lets several tasks wait for one direction of a descriptor.
//
// The engine keeps one waiter per direction, and a second arm replaces the
// first. So one task at a time arms (it "holds" the gate); the others wait
// on a turn Event that the holder sets when it leaves, and then try their
// operation again (the kernel hands each of them its own bytes or
// connection).
#pragma once

#include "binding/python.h"

#include <atomic>

#include "binding/ref.h"

namespace velmora::sockio {

struct Gate {
  PyObject_HEAD
      // kFree, kHeld, or kHeldAwaited (someone waits on `turn`).
      std::atomic<int> state;
  PyMutex mutex;     // guards `turn` and the step to kHeldAwaited
  PyObject* turn;    // the Event the others wait on; null while nobody waits
};

// None: the caller now holds the gate (and must leave it). An Event: another
// task holds it; wait for the Event, then try again. Null: an exception.
Ref gate_enter(Gate* gate);
// Ends the caller's hold and wakes those waiting for their turn. False with
// an exception set when waking them failed (the gate is left anyway).
bool gate_leave(Gate* gate);

// The Gate type (built once; null with an exception set on failure).
PyTypeObject* gate_type();
inline bool is_gate(PyObject* obj) {
  PyTypeObject* type = gate_type();
  if (type == nullptr) return false;
  // Streams hold velmora's direct subclass (net._Gate): answered without
  // walking its bases, which every receive and send would otherwise do.
  PyTypeObject* actual = Py_TYPE(obj);
  return actual == type || actual->tp_base == type || PyType_IsSubtype(actual, type);
}

}  // namespace velmora::sockio
