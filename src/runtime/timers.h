// Timed waits: the runtime clock's timer queue, pushing deadlines and firing
// the ones that came due.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "binding/python.h"
#include "events/wait_state.h"
#include "runtime/clock.h"
#include "runtime/timer_heap.h"
#include "sync/shared.h"
#include "sync/wake_fd.h"

namespace velmora {

struct RunQueues;

struct TimerEntry {
  u128 deadline;
  Shared<WaitState> wait;
};

// The timers' part of a runtime: the clock every deadline is measured on,
// the queued deadlines, and the run loop a new deadline wakes (so that it
// recomputes its wait).
class TimerQueue {
 public:
  explicit TimerQueue(const WakeFd& loop) : start_instant(monotonic_now()), loop(loop) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Microseconds since start_instant on the monotonic clock.
  u128 clock() const { return micros_since(start_instant, monotonic_now()); }

  const timespec start_instant;
  const WakeFd& loop;
  // A PyMutex because pushers are attached workers: a contended lock detaches
  // them while they wait. Nothing under it drops Python references or runs
  // Python code.
  PyMutex lock{};
  TimerHeap<TimerEntry> heap;
};

// Queues `ws` to be fired `timeout_us` microseconds of runtime clock from
// now, then wakes the run loop so that it recomputes its wait.
void push_timer(TimerQueue& timers, size_t timeout_us, Shared<WaitState> ws);

// The epoll timeout in milliseconds for the earliest deadline (rounded up),
// or -1 when no timer is queued.
int32_t next_timeout(TimerQueue& timers);

// Queues a TimerFireTask on `queues` for every entry whose deadline has passed.
void expire_timers(TimerQueue& timers, RunQueues& queues);

}  // namespace velmora
