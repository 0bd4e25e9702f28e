// Event: a flag any thread may set or clear, plus the coroutine waits that
// want to hear about its next set.
#pragma once

#include <cstddef>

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
