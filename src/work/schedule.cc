#include "work/schedule.h"

#include <atomic>

#include "sync/fast_tls.h"
#include "work/current_worker.h"
#include "work/idle.h"
#include "work/run_queues.h"
#include "work/worker_registry.h"
#include "work/work_counts.h"

namespace velmora {

namespace {

void wake(RunQueues& queues, WakeMode mode) {
  const CurrentWorker& self = current_worker;
  if (self.queues == &queues) {
    // A worker of the running pool wakes its peers through its own
    // registry, which lives as long as the worker does. Alone in its pool
    // it has no peer, and it is awake itself: nothing to do, not even the
    // fence (a spawn at threads=1 costs no barrier).
    WorkerRegistry& reg = *self.registry;
    if (reg.idle.size() <= 1) return;
    // Pairs with the worker's announce-then-recheck (see work/idle.h).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_idle_worker(reg, mode);
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  queues.workers.with([mode](WorkerRegistry* reg) {
    if (reg != nullptr) wake_idle_worker(*reg, mode);
  });
}

// Local pushes held back by a HeldLocalWakes on this thread; -1: none.
thread_local int t_held_local_wakes VELMORA_FAST_TLS = -1;

}  // namespace

void push_global(RunQueues& queues, Task* task) {
  queues.injector.push(task);
  count_global_push(queues);
}

Task* take_global(RunQueues& queues, WorkerStats& own) {
  Task* task = queues.injector.pop();
  if (task != nullptr) bump_own(own.global_pops);
  return task;
}

namespace {

// `schedule` with the caller's local queue (nullptr: not a worker) known.
void schedule_from(RunQueues& queues, Task* task, LocalQueue<Task>* local) {
  if (local != nullptr) {
    local->push(task);
    if (t_held_local_wakes >= 0) {
      ++t_held_local_wakes;
      return;
    }
  } else {
    push_global(queues, task);
  }
  wake(queues, WakeMode::Normal);
}

}  // namespace

void schedule(RunQueues& queues, Task* task) {
  schedule_from(queues, task, current_local_queue(queues));
}

void schedule_spawned(RunQueues& queues, Task* task) {
  // One look at the thread's worker serves both the count and the queue.
  const CurrentWorker& self = current_worker;
  if (self.queues == &queues) {
    bump_own(self.stats->spawned);
    schedule_from(queues, task, self.queue);
  } else {
    queues.spawned_elsewhere.add(1);
    schedule_from(queues, task, nullptr);
  }
}

void schedule_resume(RunQueues& queues, Task* task) {
  if (LocalQueue<Task>* local = current_local_queue(queues)) {
    // Only the owner pushes to its queue, so `backlog` cannot go stale in
    // the direction that matters: steals only shrink it.
    const bool backlog = !local->empty();
    local->push(task);
    if (t_held_local_wakes >= 0) {
      // A batch of resumes: one wake at its end, which a task queued behind
      // others asks for on its own (the end wakes when more than one is
      // counted).
      t_held_local_wakes += backlog ? 2 : 1;
      return;
    }
    if (backlog) wake(queues, WakeMode::Normal);
    return;
  }
  push_global(queues, task);
  wake(queues, WakeMode::Normal);
}

void schedule_deferred(RunQueues& queues, Task* task) {
  push_global(queues, task);
  wake(queues, WakeMode::Normal);
}

void schedule_yielded(RunQueues& queues, Task* task) {
  const CurrentWorker& self = current_worker;
  // Only the owner pushes to its queue, so an empty one stays empty until
  // this worker runs again (see schedule_resume).
  if (self.queues == &queues && self.queue->empty()) {
    // The worker is free once this step ends, and its next look is the
    // global queue: the oldest task there is its next task anyway. Taken
    // now into its own queue, it shows whether the yielded one has to wait
    // behind other work; when nothing else waits, the worker takes it back
    // itself and nobody is woken.
    Task* next = take_global(queues, *self.stats);
    push_global(queues, task);
    if (next == nullptr) return;
    self.queue->push(next);
  } else {
    push_global(queues, task);
  }
  wake(queues, WakeMode::Normal);
}

void schedule_deferred_wake(RunQueues& queues, Task* task) {
  push_global(queues, task);
  wake(queues, WakeMode::Forced);
}

void wake_peer(RunQueues& queues) { wake(queues, WakeMode::Normal); }

HeldLocalWakes::HeldLocalWakes(RunQueues& queues) : queues_(queues), previous_(t_held_local_wakes) {
  t_held_local_wakes = 0;
}

HeldLocalWakes::~HeldLocalWakes() {
  const int held = t_held_local_wakes;
  if (previous_ >= 0) {
    t_held_local_wakes = previous_ + held;
    return;
  }
  t_held_local_wakes = -1;
  if (held <= 1) return;
  const CurrentWorker& self = current_worker;
  if (self.queues == &queues_) {
    // Alone in its pool it has no peer to wake, now or later.
    if (self.registry->idle.size() > 1) self.registry->spread.put_off(self.index);
    return;
  }
  wake(queues_, WakeMode::Normal);
}

}  // namespace velmora
