#include "io/schedule/arming.h"

#include "events/event.h"
#include "events/wait.h"
#include "io/schedule/io_wait.h"
#include "module/registry.h"
#include "runtime/runtime_state.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

namespace {

// Arms answer at once once the direction has a bit, or the registration is
// closed (nothing will ever be delivered again).
uint32_t ready_mask(const Direction& dir) { return dir.interest | readiness::CLOSED; }

// Records the tick of the readiness word that showed the direction ready, so
// that clear() skips clearing if any event arrived after this report. The
// tick is only compared by a later clear() of the same caller, whose steps
// the scheduler already orders: relaxed.
void record_tick(IoState& io, const Direction& dir, uint32_t word) {
  (io.*dir.tick).store(readiness::tick_of(word), std::memory_order_relaxed);
}

// Under the waiter mutex, re-checks readiness and, while the direction is
// still not ready, moves `value` into `slot` and what the slot held into
// `displaced`. Returns true when it was ready (`value` is then left with the
// caller); `word` is the word it saw. The run loop publishes the bits before
// it takes this mutex to empty the slots: either the check sees them, or
// `value` is in the slot when it looks.
bool install_unless_ready(IoState& io, const Direction& dir, Ref IoState::*slot, Ref& value,
                          Ref& displaced, uint32_t& word) {
  PyMutex_Lock(&io.waiter_mutex);
  word = io.readiness.load(std::memory_order_acquire);
  const bool ready = (word & ready_mask(dir)) != 0;
  if (!ready) {
    displaced = std::move(io.*slot);
    io.*slot = std::move(value);
  }
  PyMutex_Unlock(&io.waiter_mutex);
  return ready;
}

// A replaced arm was taken out of its slot by neither readiness nor close,
// so nothing else will ever wake it: whoever waits on it would hang. It is
// woken here, after the mutex, as a spurious wake-up (its owner re-checks
// readiness and arms again); a callback runs once on a worker, as close
// runs it.
void wake_replaced(Ref armed) {
  if (armed) wake_armed(armed.get());
}

void wake_replaced_callback(Ref callback) {
  if (!callback) return;
  if (RuntimeState* rt = registered_state()) {
    schedule_deferred_wake(rt->work, new CallbackTask(std::move(callback)));
  }
}

// Puts `value` in `slot` unless the direction is ready: true when it was
// (the tick is recorded, `value` is not kept); what the slot held goes to
// `wake` after the mutex.
template <class Wake>
bool arm_slot(IoState& io, const Direction& dir, Ref IoState::*slot, PyObject* value, Wake wake) {
  // Acquire: pairs with the run loop's acq_rel update of the word.
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  if (!(word & ready_mask(dir))) {
    Ref armed = Ref::borrow(value);
    Ref displaced;
    if (!install_unless_ready(io, dir, slot, armed, displaced, word)) {
      wake(std::move(displaced));
      return false;
    }
  }
  record_tick(io, dir, word);
  return true;
}

}  // namespace

PyObject* arm_event(IoState& io, const Direction& dir, std::optional<size_t> timeout) {
  // Acquire: pairs with the run loop's acq_rel update of the word.
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  if (!(word & ready_mask(dir))) {
    // Allocated before locking: nothing Python happens under the mutex.
    Ref event = new_event();
    if (!event) return nullptr;
    Ref armed = event.clone();
    Ref displaced;
    if (!install_unless_ready(io, dir, dir.wake, armed, displaced, word)) {
      wake_replaced(std::move(displaced));
      return make_event_waiter(std::move(event), timeout).release();
    }
  }
  record_tick(io, dir, word);
  Py_RETURN_NONE;
}

bool arm_wake(IoState& io, const Direction& dir, PyObject* wake) {
  return arm_slot(io, dir, dir.wake, wake, [wake](Ref displaced) {
    // The same IoWait armed again (its last wait ended without a wake) is
    // simply in place; only another one is owed a wake.
    if (displaced.get() != wake) wake_replaced(std::move(displaced));
  });
}

bool arm_callback(IoState& io, const Direction& dir, PyObject* cb) {
  return arm_slot(io, dir, dir.callback, cb, wake_replaced_callback);
}

}  // namespace velmora
