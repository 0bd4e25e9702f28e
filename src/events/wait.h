// Suspending coroutines on Waiters and resuming them exactly once.
#pragma once

#include <cstddef>
#include <optional>

#include "binding/ref.h"
#include "events/wait_state.h"
#include "work/coroutine.h"

namespace velmora {

class RuntimeState;

bool is_waiter(PyObject* o);

// A coroutine step yielded `waiter`: record the coroutine in a WaitState and
// register it with the Waiter's events and, for a timeout, the timer queue.
void await_waiter(RuntimeState& rt, Coroutine coro, PyObject* waiter);

// The record of a wait on `n_events` events that a coroutine step begins:
// published on the coroutine's checkpoint, which can then abort it. Empty
// when that checkpoint is aborted already: the wait has failed at once.
Shared<WaitState> start_wait(RuntimeState& rt, Coroutine coro, size_t n_events);

// Event number `index` of the wait (or its timeout, index 0) has happened.
void fire(RuntimeState& rt, WaitState& ws, size_t index);
// Ends the wait by throwing `exception` into the coroutine, unless it ended.
void fail(RuntimeState& rt, WaitState& ws, Ref exception);

// The single-event Waiter that Event.waiter and ScheduledIO's arming return.
Ref make_event_waiter(Ref event, std::optional<size_t> timeout);

// Called when a coroutine whose tasks carried `owner` has finished: empties
// the owner's current wait, breaking the owner <-> WaitState cycle.
void release_owner_state(PyObject* owner);

}  // namespace velmora
