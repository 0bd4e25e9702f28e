// The `Waiter` object: what a coroutine awaits, and for a checkpoint the
// abort handle of the coroutine that awaited it.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "binding/native_object.h"
#include "binding/ref.h"
#include "events/abort_cell.h"
#include "events/wait_state.h"
#include "sync/shared.h"

namespace velmora {

// The body of a Waiter object.
struct WaiterBody {
  WaiterBody(Ref events, std::optional<size_t> timeout)
      : timeout(timeout), events(std::move(events)) {}
  // Releases the current wait first: it may hold the last reference to a
  // coroutine whose finalizer runs Python (attached).
  ~WaiterBody();
  WaiterBody(const WaiterBody&) = delete;
  WaiterBody& operator=(const WaiterBody&) = delete;

  const std::optional<size_t> timeout;  // microseconds of runtime clock
  const Ref events;                     // tuple of Events, in argument order
  // The abort flag this Waiter raises and, as a checkpoint, shares with
  // the waits made under it; made on first use, since most Waiters (an
  // Event's wait inside a task) neither own a coroutine nor get aborted.
  Shared<AbortCell> abort_cell();
  // The owned coroutine's current wait (checkpoints only), holding one
  // share. Accessed only by exchange, so whoever takes a pointer out owns
  // that share and nobody ever dereferences a pointer it does not own: no
  // reader can see a record being freed, hence no deferred reclamation.
  // The writers are the owning coroutine's steps (never two at once) and
  // `abort` (at most once per Waiter, behind its `aborted` CAS).
  std::atomic<WaitState*> state{nullptr};
  std::atomic<bool> registered{false};

 private:
  std::atomic<AbortCell*> abort_cell_{nullptr};  // holds one share once set
};

inline WaiterBody* as_waiter(PyObject* o) { return &native_of<WaiterBody>(o); }

// A new Waiter of `type` over `events` (a tuple, not checked here).
Ref new_waiter(PyTypeObject* type, Ref events, std::optional<size_t> timeout);

// Publishes `ws` as the Waiter's current wait; the previous one is released.
void publish_state(WaiterBody* w, Shared<WaitState> ws);
// Takes the current wait out, leaving the cell empty.
Shared<WaitState> take_state(WaiterBody* w);

// The `Waiter` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* waiter_type();

// A new CancelledError("Execution aborted"), the exception of every abort.
Ref cancelled_exception();

}  // namespace velmora
