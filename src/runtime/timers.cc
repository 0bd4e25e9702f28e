#include "runtime/timers.h"

#include "runtime/runtime_state.h"
#include "runtime/timeout_math.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

void push_timer(RuntimeState& rt, size_t timeout_us, Shared<WaitState> ws) {
  u128 deadline = rt.clock() + timeout_us;
  PyMutex_Lock(&rt.timer_queue.lock);
  rt.timer_queue.heap.push(TimerEntry{deadline, std::move(ws)});
  PyMutex_Unlock(&rt.timer_queue.lock);
  rt.wake_loop();
}

int32_t next_timeout(RuntimeState& rt) {
  PyMutex_Lock(&rt.timer_queue.lock);
  std::optional<u128> earliest = rt.timer_queue.heap.earliest();
  int32_t timeout = earliest ? epoll_timeout_ms(*earliest, rt.clock()) : -1;
  PyMutex_Unlock(&rt.timer_queue.lock);
  return timeout;
}

void expire_timers(RuntimeState& rt) {
  PyMutex_Lock(&rt.timer_queue.lock);
  u128 now = rt.clock();
  rt.timer_queue.heap.pop_due(now, [&rt](TimerEntry&& entry) {
    schedule_deferred(rt, new TimerFireTask(std::move(entry)));
  });
  PyMutex_Unlock(&rt.timer_queue.lock);
}

}  // namespace velmora
