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
  std::atomic<uint64_t> steals{0};         // tasks taken from another worker's queue
  std::atomic<uint64_t> parks{0};          // times it went to sleep
  std::atomic<uint64_t> spawned{0};        // coroutines spawned by its tasks
  std::atomic<uint64_t> global_pushes{0};  // tasks it put on the global queue
  std::atomic<uint64_t> global_pops{0};    // tasks it took from the global queue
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
  // Statistics (Runtime._metrics, see work/work_counts.h): what the workers
  // do is counted in their own records, what other threads (the run loop,
  // blocking threads, Python threads) do on their stripes here: pushes to
  // the global queue and coroutines spawned.
  StripedCounter global_pushes_elsewhere;
  StripedCounter spawned_elsewhere;
  WorkerStatsTable worker_stats;
};

}  // namespace velmora
