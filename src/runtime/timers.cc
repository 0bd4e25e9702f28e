#include "runtime/timers.h"

#include <optional>

#include "work/run_queues.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

void push_timer(TimerQueue& timers, size_t timeout_us, Shared<WaitState> ws) {
  const u128 deadline = timers.clock() + timeout_us;
  PyMutex_Lock(&timers.lock);
  timers.heap.push(TimerEntry{deadline, std::move(ws)});
  PyMutex_Unlock(&timers.lock);
  // Every push, not only a new earliest one: a waiting loop recomputes its
  // timeout. Without a running loop the entry waits for the next one.
  timers.loop.wake();
}

int32_t next_timeout(TimerQueue& timers) {
  PyMutex_Lock(&timers.lock);
  std::optional<u128> earliest = timers.heap.earliest();
  PyMutex_Unlock(&timers.lock);
  if (!earliest) return -1;
  return epoll_timeout_ms(*earliest, timers.clock());
}

void expire_timers(TimerQueue& timers, RunQueues& queues) {
  PyMutex_Lock(&timers.lock);
  const u128 now = timers.clock();
  // The entries move into their tasks, so nothing is released under the lock.
  timers.heap.pop_due(now, [&queues](TimerEntry&& entry) {
    schedule_deferred(queues, new TimerFireTask(std::move(entry.wait)));
  });
  PyMutex_Unlock(&timers.lock);
}

}  // namespace velmora
