// Waking one parked worker: the protocol shared by the scheduling operations
// and by a searching worker that passes the search on.
#pragma once

#include "work/worker_registry.h"

namespace velmora {

enum class WakeMode { Normal, Forced };

void wake_idle_worker(WorkerRegistry& reg, WakeMode mode);

// Claims the lowest-index idle worker and unparks it; when none can be
// claimed, gives back the searching unit the caller took.
void claim_and_unpark(WorkerRegistry& reg);

}  // namespace velmora
