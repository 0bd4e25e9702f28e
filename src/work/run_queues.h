// The worker pool's part of a runtime: the global queue, the registry of the
// running pool (empty while no pool runs) and the flag that stops its workers.
// The scheduling operations (work/schedule.h) need nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/striped_counter.h"
#include "sync/swap_cell.h"
#include "work/injector.h"
#include "work/task.h"
#include "work/worker_registry.h"

namespace velmora {

// One worker's statistics, written by that worker only (bump_own) and kept
// across runs; a cache line each so that workers do not share one.
struct alignas(64) WorkerStats {
  std::atomic<uint64_t> tasks_run{0};
  std::atomic<uint64_t> steals{0};  // tasks taken from another worker's queue
  std::atomic<uint64_t> parks{0};   // times it went to sleep
};

struct RunQueues {
  Injector<Task> injector;
  SwapCell<WorkerRegistry> workers;
  std::atomic<bool> workers_shutdown{false};
  // Set by stop_workers: whether the tasks left in the workers' own queues
  // move to the global queue (true) or are dropped.
  std::atomic<bool> keep_local_tasks{false};
  // Statistics (Runtime._metrics): tasks in the global queue (pushes minus
  // pops, the queue itself keeps no count) and coroutines spawned.
  StripedCounter global_depth;
  StripedCounter spawned;
  // One per worker index; sized by the runtime's constructor.
  std::unique_ptr<WorkerStats[]> worker_stats;
};

}  // namespace velmora
