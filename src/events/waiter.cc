#include "events/waiter.h"

#include "errors/exceptions.h"

namespace velmora {

WaiterBody::~WaiterBody() {
  take_state(this);  // released here
  if (AbortCell* cell = abort_cell_.load(std::memory_order_relaxed)) cell->release();
}

Shared<AbortCell> WaiterBody::abort_cell() {
  // Acquire: sees the cell as its maker built it.
  AbortCell* cell = abort_cell_.load(std::memory_order_acquire);
  if (cell == nullptr) {
    AbortCell* made = Shared<AbortCell>::make().leak();
    // Acq_rel on success publishes the new cell, acquire on failure sees the
    // winner's: a step and an abort racing to make it end up with one cell.
    if (abort_cell_.compare_exchange_strong(cell, made, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      cell = made;
    } else {
      Shared<AbortCell>::adopt(made);  // lost the race: dropped here
    }
  }
  cell->acquire();
  return Shared<AbortCell>::adopt(cell);
}

Ref new_waiter(PyTypeObject* type, Ref events, std::optional<size_t> timeout) {
  return Ref::steal(new_native<WaiterBody>(type, std::move(events), timeout));
}

// Seq_cst on both, pairing with the seq_cst accesses of `aborted`: a step
// publishes its wait and then reads `aborted`, abort sets `aborted` and then
// takes the wait, so at least one of them sees the other and the wait is
// failed (exactly once, by its own guard) instead of being lost.
void publish_state(WaiterBody* w, Shared<WaitState> ws) {
  WaitState* old = w->state.exchange(ws.leak(), std::memory_order_seq_cst);
  Shared<WaitState>::adopt(old);  // released here, on the attached step
}

Shared<WaitState> take_state(WaiterBody* w) {
  return Shared<WaitState>::adopt(w->state.exchange(nullptr, std::memory_order_seq_cst));
}

Ref cancelled_exception() {
  PyObject* type = cancelled_error_type();
  if (type == nullptr) return Ref();
  Ref message = Ref::steal(PyUnicode_FromString("Execution aborted"));
  if (!message) return Ref();
  return Ref::steal(PyObject_CallOneArg(type, message.get()));
}

}  // namespace velmora
