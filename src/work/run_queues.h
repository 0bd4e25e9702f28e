// The worker pool's part of a runtime: the global queue, the registry of the
// running pool (empty while no pool runs) and the flag that stops its workers.
// The scheduling operations (work/schedule.h) need nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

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

// The workers' statistics, one per worker index: made when the first pool
// starts (a runtime that never runs needs none) and kept across runs.
class WorkerStatsTable {
 public:
  WorkerStatsTable() = default;
  WorkerStatsTable(const WorkerStatsTable&) = delete;
  WorkerStatsTable& operator=(const WorkerStatsTable&) = delete;
  ~WorkerStatsTable() { delete[] table_.load(std::memory_order_relaxed); }

  // By the thread that starts a pool (one at a time). False when memory is
  // short.
  bool ensure(size_t workers) {
    if (table_.load(std::memory_order_relaxed) != nullptr) return true;
    auto* table = new (std::nothrow) WorkerStats[workers];
    if (table == nullptr) return false;
    // Release: a reader that sees the pointer sees the zeroed counts.
    table_.store(table, std::memory_order_release);
    return true;
  }

  // Null until the first pool starts.
  WorkerStats* get() const { return table_.load(std::memory_order_acquire); }

 private:
  std::atomic<WorkerStats*> table_{nullptr};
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
  WorkerStatsTable worker_stats;
};

}  // namespace velmora
