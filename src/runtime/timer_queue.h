// The runtime's timer queue: deadlines of timed waits on the runtime clock.
#pragma once

#include "events/wait_state.h"
#include "runtime/clock.h"
#include "runtime/timer_heap.h"

namespace velmora {

struct TimerEntry {
  u128 deadline;
  Shared<WaitState> wait;
};

// A PyMutex because pushers are attached workers: a contended lock detaches
// them while they wait. Nothing under it drops Python references or runs
// Python code.
struct TimerQueue {
  PyMutex lock{};
  TimerHeap<TimerEntry> heap;
};

}  // namespace velmora
