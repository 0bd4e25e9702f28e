// The run queues' statistics on their hot paths: a worker counts in its own
// record with a plain load and store (bump_own), any other thread on its
// stripe of a StripedCounter (a locked add). Global-queue pushes (and
// spawns, see schedule_spawned) mostly come from workers, so the common
// case takes no locked instruction; Runtime._metrics sums both kinds.
#pragma once

#include "sync/striped_counter.h"
#include "work/current_worker.h"
#include "work/run_queues.h"

namespace velmora {

inline void count_global_push(RunQueues& queues) {
  if (WorkerStats* own = current_worker_stats(queues)) {
    bump_own(own->global_pushes);
  } else {
    queues.global_pushes_elsewhere.add(1);
  }
}

}  // namespace velmora
