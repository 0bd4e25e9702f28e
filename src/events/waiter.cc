#include "events/waiter.h"

#include "errors/exceptions.h"

namespace velmora {

WaiterBody::~WaiterBody() { take_state(this); }  // released here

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
