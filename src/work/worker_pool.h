// Starting and stopping the pool of worker threads that run tasks.
#pragma once

#include <memory>

#include "binding/python.h"

#include "work/worker_registry.h"

namespace velmora {

class RuntimeState;
struct RunQueues;

// Builds the local queues, parkers and registry, publishes the registry in
// `rt.work.workers` and starts `rt.threads` detached workers in index order. Idle
// workers poll the readiness set of `io_fds` (whose kick and watchdog
// descriptors the registry owns from here on, like `spread_timer`, the timer
// of work/backlog_spread.h in the run loop's epoll instance). On a thread that cannot be
// created, stops the workers already started, empties `workers` and returns
// nullptr (the caller raises "failed to spawn thread").
std::shared_ptr<LiveWorkers> start_workers(RuntimeState& rt, PyObject* runtime,
                                           IoPollFds io_fds = {}, UniqueFd spread_timer = {});

// Sets `workers_shutdown`, unparks every worker, waits (detached) until all
// have exited and joins them, then empties `workers`. The tasks left in the
// workers' own queues move to the global queue with `keep_local_tasks`, and
// are dropped without it.
void stop_workers(RunQueues& queues, LiveWorkers& live, bool keep_local_tasks = false);

}  // namespace velmora
