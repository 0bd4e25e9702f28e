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

}  // namespace

PyObject* arm_event(IoState& io, const Direction& dir, std::optional<size_t> timeout) {
  // Acquire: pairs with the run loop's acq_rel update of the word.
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  if (word & ready_mask(dir)) {
    record_tick(io, dir, word);
    Py_RETURN_NONE;
  }
  // Allocated before locking: nothing Python happens under the mutex.
  Ref event = new_event();
  if (!event) return nullptr;
  Ref displaced;
  PyMutex_Lock(&io.waiter_mutex);
  // The run loop publishes the bits before it takes this mutex to empty the
  // slots: either we see them now, or our Event is in the slot when it looks.
  word = io.readiness.load(std::memory_order_acquire);
  bool ready = (word & ready_mask(dir)) != 0;
  if (!ready) {
    displaced = std::move(io.*dir.event);
    io.*dir.event = event.clone();
  }
  PyMutex_Unlock(&io.waiter_mutex);
  displaced.reset();  // an earlier, never set Event: released outside the mutex
  if (ready) {
    record_tick(io, dir, word);
    Py_RETURN_NONE;  // `event` is released unused
  }
  return make_event_waiter(std::move(event), timeout).release();
}

bool arm_callback(IoState& io, const Direction& dir, PyObject* cb) {
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  if (!(word & ready_mask(dir))) {
    Ref displaced;
    PyMutex_Lock(&io.waiter_mutex);
    word = io.readiness.load(std::memory_order_acquire);
    bool ready = (word & ready_mask(dir)) != 0;
    if (!ready) {
      displaced = std::move(io.*dir.callback);
      io.*dir.callback = Ref::borrow(cb);
    }
    PyMutex_Unlock(&io.waiter_mutex);
    if (!ready) return false;  // `displaced` is released here, never called
  }
  record_tick(io, dir, word);
  return true;
}

}  // namespace velmora
