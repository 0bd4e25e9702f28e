// The elastic pool of blocking threads behind Runtime._spawn_blocking.
#pragma once

#include "blocking/blocking_job.h"

namespace velmora {

class RuntimeState;

// Queues `job` and starts a blocking thread when the start rule asks for one.
// Returns false with an exception set when the job cannot be queued (it is
// then released) or a thread cannot be started (the job stays queued).
bool submit_blocking(RuntimeState& rt, BlockingJobPtr job);

}  // namespace velmora
