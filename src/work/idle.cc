#include "work/idle.h"

#include "work/held_unparks.h"
#include "work/worker_registry.h"

namespace velmora {

void wake_idle_worker(WorkerRegistry& reg, WakeMode mode) {
  // The run loop may hold the unpark back until it has detached (see
  // held_unparks.h); the claim itself happens now.
  reg.idle.wake_one(mode, [&reg](size_t i) { HeldUnparks::unpark(reg.parkers[i]); });
}

}  // namespace velmora
