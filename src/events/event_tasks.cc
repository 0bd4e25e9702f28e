// The task kinds that act on Events and timed waits.
#include "events/event.h"
#include "events/wait.h"
#include "work/task_kinds.h"

namespace velmora {

void SetEventTask::run(RuntimeState&) {
  event_set(event_.get());
  delete this;
}

void TimerFireTask::run(RuntimeState& rt) {
  fire(rt, *entry_.wait, 0);
  delete this;
}

}  // namespace velmora
