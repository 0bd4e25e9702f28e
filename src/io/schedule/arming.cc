#include "io/schedule/arming.h"

#include "events/event.h"
#include "events/wait.h"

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
// still not ready, moves `value` into `slot`. Returns true when it was ready
// (`value` is then left with the caller); `word` is the word it saw. The run
// loop publishes the bits before it takes this mutex to empty the slots:
// either the check sees them, or `value` is in the slot when it looks.
bool install_unless_ready(IoState& io, const Direction& dir, Ref IoState::*slot, Ref& value,
                          uint32_t& word) {
  Ref displaced;
  PyMutex_Lock(&io.waiter_mutex);
  word = io.readiness.load(std::memory_order_acquire);
  const bool ready = (word & ready_mask(dir)) != 0;
  if (!ready) {
    displaced = std::move(io.*slot);
    io.*slot = std::move(value);
  }
  PyMutex_Unlock(&io.waiter_mutex);
  return ready;  // `displaced`, armed earlier and never used, goes outside the mutex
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
    if (!install_unless_ready(io, dir, dir.event, armed, word)) {
      return make_event_waiter(std::move(event), timeout).release();
    }
  }
  record_tick(io, dir, word);
  Py_RETURN_NONE;
}

bool arm_callback(IoState& io, const Direction& dir, PyObject* cb) {
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  if (!(word & ready_mask(dir))) {
    Ref armed = Ref::borrow(cb);
    if (!install_unless_ready(io, dir, dir.callback, armed, word)) return false;
  }
  record_tick(io, dir, word);
  return true;
}

}  // namespace velmora
