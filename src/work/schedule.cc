#include "work/schedule.h"

#include <atomic>

#include "runtime/runtime_state.h"
#include "work/current_worker.h"
#include "work/wake.h"

namespace velmora {

namespace {

void wake(RuntimeState& rt, WakeMode mode) {
  // Pairs with the worker's announce-then-recheck (see wake.cc).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  rt.workers.with([mode](WorkerRegistry* reg) {
    if (reg != nullptr) wake_idle_worker(*reg, mode);
  });
}

// Local pushes held back by a HeldLocalWakes on this thread; -1: none.
thread_local int t_held_local_wakes = -1;

}  // namespace

void schedule(RuntimeState& rt, Task* task) {
  if (LocalQueue<Task>* local = current_local_queue(rt)) {
    local->push(task);
    if (t_held_local_wakes >= 0) {
      ++t_held_local_wakes;
      return;
    }
  } else {
    rt.injector.push(task);
  }
  wake(rt, WakeMode::Normal);
}

void schedule_resume(RuntimeState& rt, Task* task) {
  if (LocalQueue<Task>* local = current_local_queue(rt)) {
    // Only the owner pushes to its queue, so `backlog` cannot go stale in
    // the direction that matters: steals only shrink it.
    const bool backlog = !local->empty();
    local->push(task);
    if (backlog) wake(rt, WakeMode::Normal);
    return;
  }
  rt.injector.push(task);
  wake(rt, WakeMode::Normal);
}

void schedule_deferred(RuntimeState& rt, Task* task) {
  rt.injector.push(task);
  wake(rt, WakeMode::Normal);
}

void schedule_deferred_wake(RuntimeState& rt, Task* task) {
  rt.injector.push(task);
  wake(rt, WakeMode::Forced);
}

HeldLocalWakes::HeldLocalWakes(RuntimeState& rt) : rt_(rt), previous_(t_held_local_wakes) {
  t_held_local_wakes = 0;
}

HeldLocalWakes::~HeldLocalWakes() {
  const int held = t_held_local_wakes;
  if (previous_ >= 0) {
    t_held_local_wakes = previous_ + held;
    return;
  }
  t_held_local_wakes = -1;
  if (held > 1) wake(rt_, WakeMode::Normal);
}

}  // namespace velmora
