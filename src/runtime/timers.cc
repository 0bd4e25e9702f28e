#include "runtime/timers.h"

#include <optional>

#include "runtime/runtime_state.h"
#include "runtime/timeout_math.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

void push_timer(RuntimeState& rt, size_t timeout_us, Shared<WaitState> ws) {
  const u128 deadline = rt.clock() + timeout_us;
  PyMutex_Lock(&rt.timer_queue.lock);
  rt.timer_queue.heap.push(TimerEntry{deadline, std::move(ws)});
  PyMutex_Unlock(&rt.timer_queue.lock);
  // Every push, not only a new earliest one: a waiting loop recomputes its
  // timeout. Without a running loop the entry waits for the next one.
  rt.wake_loop();
}

int32_t next_timeout(RuntimeState& rt) {
  PyMutex_Lock(&rt.timer_queue.lock);
  std::optional<u128> earliest = rt.timer_queue.heap.earliest();
  PyMutex_Unlock(&rt.timer_queue.lock);
  if (!earliest) return -1;
  return epoll_timeout_ms(*earliest, rt.clock());
}

void expire_timers(RuntimeState& rt) {
  PyMutex_Lock(&rt.timer_queue.lock);
  const u128 now = rt.clock();
  // The entries move into their tasks, so nothing is released under the lock.
  rt.timer_queue.heap.pop_due(now, [&rt](TimerEntry&& entry) {
    schedule_deferred(rt, new TimerFireTask(std::move(entry)));
  });
  PyMutex_Unlock(&rt.timer_queue.lock);
}

}  // namespace velmora
