// The worker pool's part of a runtime: the global queue, the registry of the
// running pool (empty while no pool runs) and the flag that stops its workers.
// The scheduling operations (work/schedule.h) need nothing else.
#pragma once

#include <atomic>

#include "sync/swap_cell.h"
#include "work/injector.h"
#include "work/task.h"
#include "work/worker_registry.h"

namespace velmora {

struct RunQueues {
  Injector<Task> injector;
  SwapCell<WorkerRegistry> workers;
  std::atomic<bool> workers_shutdown{false};
};

}  // namespace velmora
