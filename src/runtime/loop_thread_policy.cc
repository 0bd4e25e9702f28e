#include "runtime/loop_thread_policy.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

bool enabled() {
  const char* v = std::getenv("VELMORA_LOOP_SCHED_BATCH");
  return v == nullptr || std::strcmp(v, "0") != 0;
}

}  // namespace

// pid 0 names the calling thread: on Linux the policy is per thread.
LoopThreadPolicy::LoopThreadPolicy() {
  if (!enabled() || sched_getscheduler(0) != SCHED_OTHER) return;
  sched_param param{};
  // Failure (a seccomp filter, say) only costs the optimisation.
  switched_ = sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

LoopThreadPolicy::~LoopThreadPolicy() {
  if (!switched_) return;
  sched_param param{};
  sched_setscheduler(0, SCHED_OTHER, &param);
}

}  // namespace velmora
