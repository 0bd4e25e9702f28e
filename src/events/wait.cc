// Suspending a coroutine on a Waiter and resuming it exactly once.
#include "events/wait.h"

#include "events/event.h"
#include "events/waiter.h"
#include "runtime/runtime_state.h"
#include "runtime/timers.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

static_assert(sizeof(WaitState) <= kRecycledBlockSize, "a wait's record must fit a recycled block");

namespace {

// Both are called once per wait, by the winner of its exactly-once
// decision, which owns `ws.coro` from then on (see wait_state.h).
void resume(RuntimeState& rt, WaitState& ws, Ref value) {
  schedule_resume(rt.work, new SendTask(std::move(ws.coro), std::move(value)));
}

void resume_throwing(RuntimeState& rt, WaitState& ws, Ref exception) {
  schedule_resume(rt.work, new ThrowTask(std::move(ws.coro), std::move(exception)));
}

// The error to hand the coroutine when no value can be built for it.
Ref take_error() {
  PyObject* exc = PyErr_GetRaisedException();
  return Ref::steal(exc);
}

void already_registered(RuntimeState& rt, Coroutine coro) {
  Ref message = Ref::steal(PyUnicode_FromString("Waiter already registered"));
  Ref exception =
      message ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get())) : Ref();
  if (!exception) exception = take_error();
  if (!exception) return;
  throw_into(rt.work, std::move(coro), std::move(exception));
}

// Fails `ws` with the abort's CancelledError (or, should that exception not
// be buildable, with the error that prevented it).
void fail_aborted(RuntimeState& rt, WaitState& ws) {
  Ref exception = cancelled_exception();
  if (!exception) exception = take_error();
  if (exception) fail(rt, ws, std::move(exception));
}

// The Runtime object behind `rt`, for the registrations.
PyObject* runtime_object(RuntimeState& rt) { return rt.object; }

}  // namespace

bool is_waiter(PyObject* o) {
  PyObject* type = waiter_type();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

Shared<WaitState> start_wait(RuntimeState& rt, Coroutine coro, size_t n_events) {
  if (!coro.owner || !is_waiter(coro.owner.get())) {
    coro.owner.reset();
    return Shared<WaitState>::make(n_events, Shared<AbortCell>::make(), std::move(coro),
                                   Ref::borrow(runtime_object(rt)));
  }
  WaiterBody* o = as_waiter(coro.owner.get());  // kept alive by the wait
  Shared<AbortCell> cell = o->abort_cell();
  auto ws =
      Shared<WaitState>::make(n_events, cell, std::move(coro), Ref::borrow(runtime_object(rt)));
  publish_state(o, ws);
  // The owner was aborted while the coroutine ran (or is being aborted now):
  // fail at once, as an aborted checkpoint does, rather than queue a wait
  // whose every firing would be ignored.
  if (cell->aborted.load(std::memory_order_seq_cst)) {
    fail_aborted(rt, *ws);
    return Shared<WaitState>();
  }
  return ws;
}

void await_waiter(RuntimeState& rt, Coroutine coro, PyObject* waiter) {
  WaiterBody* w = as_waiter(waiter);
  bool expected = false;
  // Acq_rel: one step takes the Waiter; __next__ reads the flag with acquire.
  if (!w->registered.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    already_registered(rt, std::move(coro));
    return;
  }
  PyObject* events = w->events.get();
  const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(events));

  if (n == 0) {
    // A checkpoint: it becomes the coroutine's owner from now on, replacing
    // the one the step arrived with. That owner's last wait has resumed (its
    // coroutine is running this step), so empty it: left in place, the old
    // owner and that wait would keep each other, and the coroutine, alive
    // for good (neither is seen by the cyclic collector). An abort of the
    // old owner then finds no wait, as it would find an inert one.
    release_owner_state(coro.owner.get());
    coro.owner = Ref::borrow(waiter);
    Shared<AbortCell> cell = w->abort_cell();
    auto ws = Shared<WaitState>::make(0, cell, std::move(coro), Ref::borrow(runtime_object(rt)));
    publish_state(w, ws);
    // Seq_cst: read after publishing, see publish_state.
    if (cell->aborted.load(std::memory_order_seq_cst)) {
      fail_aborted(rt, *ws);
    } else {
      fire(rt, *ws, 0);
    }
    return;
  }

  Shared<WaitState> ws = start_wait(rt, std::move(coro), n);
  if (!ws) return;

  // From the first registration on, the wait may be resumed and its
  // coroutine run elsewhere: only the events, the timer queue and reference
  // counts are touched below.
  PyObject* runtime = runtime_object(rt);
  for (size_t i = 0; i < n; ++i) {
    event_register(PyTuple_GET_ITEM(events, static_cast<Py_ssize_t>(i)), rt, runtime, ws, i);
  }
  if (w->timeout) push_timer(rt.timer_queue, *w->timeout, std::move(ws));
}

void fire(RuntimeState& rt, WaitState& ws, size_t index) {
  // Acquire pairs with abort's CAS; a firing that races past this check is
  // excluded by the guards below, which abort's `fail` also goes through.
  if (ws.abort_cell->aborted.load(std::memory_order_acquire)) return;
  if (ws.multi) {
    const Countdown::Fired fired = ws.remaining.fire();
    if (fired == Countdown::Fired::Ignored) return;  // resumed or failed already
    // Every value is None and the slots start as None, so a fetch that
    // overtakes another firing's store still reads the right list.
    if (!ws.results->store(index, Ref::none())) PyErr_Clear();
    if (fired != Countdown::Fired::Completed) return;
    Ref list = ws.results->fetch();
    if (list) {
      resume(rt, ws, std::move(list));
    } else if (Ref error = take_error()) {
      resume_throwing(rt, ws, std::move(error));
    }
    return;
  }
  bool expected = false;
  // Acq_rel: exactly one of fire/fail wins; the loser must not resume.
  if (ws.fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    resume(rt, ws, Ref::none());
  }
}

void fail(RuntimeState& rt, WaitState& ws, Ref exception) {
  bool won;
  if (ws.multi) {
    won = ws.remaining.fail();
  } else {
    bool expected = false;
    won = ws.fired.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  if (won) resume_throwing(rt, ws, std::move(exception));
}

Ref make_event_waiter(Ref event, std::optional<size_t> timeout) {
  PyObject* type = waiter_type();
  if (type == nullptr) return Ref();
  PyObject* tuple = PyTuple_New(1);
  if (tuple == nullptr) return Ref();
  PyTuple_SET_ITEM(tuple, 0, event.release());
  return new_waiter(reinterpret_cast<PyTypeObject*>(type), Ref::steal(tuple), timeout);
}

void release_owner_state(PyObject* owner) {
  if (owner == nullptr || !is_waiter(owner)) return;
  take_state(as_waiter(owner));  // released here
}

}  // namespace velmora
