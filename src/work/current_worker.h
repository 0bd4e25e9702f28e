// The local queue and statistics record of the worker running on this
// thread, if any.
#pragma once

#include <cstddef>

#include "sync/fast_tls.h"
#include "work/local_queue.h"
#include "work/task.h"

namespace velmora {

struct RunQueues;
struct WorkerStats;
class WorkerRegistry;

struct CurrentWorker {
  const RunQueues* queues = nullptr;
  LocalQueue<Task>* queue = nullptr;
  WorkerStats* stats = nullptr;
  // The worker's own pool, which outlives it: a worker wakes its peers
  // through it without the read section that the published one needs.
  WorkerRegistry* registry = nullptr;
  size_t index = 0;
};

inline thread_local CurrentWorker current_worker VELMORA_FAST_TLS;

// The calling worker's own queue when it serves `queues`; nullptr on every
// other thread (Python threads, the run loop, blocking threads).
inline LocalQueue<Task>* current_local_queue(const RunQueues& queues) {
  return current_worker.queues == &queues ? current_worker.queue : nullptr;
}

// The calling worker's statistics record when it serves `queues`; nullptr
// on every other thread.
inline WorkerStats* current_worker_stats(const RunQueues& queues) {
  return current_worker.queues == &queues ? current_worker.stats : nullptr;
}

}  // namespace velmora
