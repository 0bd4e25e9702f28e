// Timed waits: pushing deadlines and firing the ones that came due.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events/wait_state.h"
#include "sync/shared.h"

namespace velmora {

class TimerQueue;
struct RunQueues;

// Queues `ws` to be fired `timeout_us` microseconds of runtime clock from
// now, then wakes the run loop so that it recomputes its wait.
void push_timer(TimerQueue& timers, size_t timeout_us, Shared<WaitState> ws);

// The epoll timeout in milliseconds for the earliest deadline (rounded up),
// or -1 when no timer is queued.
int32_t next_timeout(TimerQueue& timers);

// Queues a TimerFireTask on `queues` for every entry whose deadline has passed.
void expire_timers(TimerQueue& timers, RunQueues& queues);

}  // namespace velmora
