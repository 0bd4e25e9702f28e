// Event: a flag any thread may set or clear, plus the coroutine waits that
// want to hear about its next set.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>

#include "binding/ref.h"
#include "events/wait_state.h"
#include "sync/shared.h"

namespace velmora {

class RuntimeState;

// One wait queued on an unset Event: the Runtime whose coroutine waits (it
// keeps the record that `fire` queues on alive), a share of the wait and the
// position of this Event in the awaited Waiter.
struct Registration {
  Ref runtime;
  Shared<WaitState> state;
  size_t index;
};

struct EventObject {
  PyObject_HEAD
  // Guards `registrations` and every change of `flag`. A PyMutex because
  // attached threads wait on it: contention detaches them.
  PyMutex lock;
  // Changed only under `lock`, so under the lock "flag set => queue empty"
  // always holds; read lock-free by is_set and the fast paths.
  std::atomic<bool> flag;
  std::deque<Registration> registrations;
};

// The `Event` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* event_type();
// A fresh unset Event, as Event() makes it; empty with an exception set on failure.
Ref new_event();
// Exactly Event.set().
void event_set(PyObject* event);
// True for instances of Event and its subclasses.
bool is_event(PyObject* o);

// Registers the wait `ws` (position `index`) on `event`, or fires it at once
// when the event is set. `runtime` is the Runtime object whose record is `rt`.
void event_register(PyObject* event, RuntimeState& rt, PyObject* runtime,
                    const Shared<WaitState>& ws, size_t index);

}  // namespace velmora
