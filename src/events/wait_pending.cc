// Placeholder until Waiters land: nothing is a Waiter yet.
#include "events/wait.h"

namespace velmora {

bool is_waiter(PyObject*) { return false; }
void await_waiter(RuntimeState&, Ref, Ref, Ref, PyObject*) {}
void fire(RuntimeState&, WaitState&, size_t) {}
void fail(RuntimeState&, WaitState&, Ref) {}
Ref make_event_waiter(Ref, std::optional<size_t>) { return Ref(); }
void release_owner_state(PyObject*) {}

}  // namespace velmora

#include "work/task_kinds.h"

namespace velmora {
void SetEventTask::run(RuntimeState&) { delete this; }
void TimerFireTask::run(RuntimeState&) { delete this; }
}  // namespace velmora
