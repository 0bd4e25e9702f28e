// The run-loop thread's scheduling policy while it runs the loop.
//
// The loop thread only moves readiness and expired timers into the run
// queues; the work itself happens on the workers. If its wake-up preempted a
// busy worker for every single edge, each message would cost a context
// switch on both threads (and, with the GIL, a handover of the interpreter).
// Under SCHED_BATCH the kernel does not preempt on its wake-up: the loop
// runs at once on an idle CPU, and otherwise once the running thread yields
// or its slice ends, collecting every edge that arrived meanwhile in one
// wait. It keeps its normal share of CPU time, so it is never starved.
//
// Only a thread under the normal policy is switched (a real-time or idle
// policy chosen by the application is left alone), and the previous policy
// is restored when the loop ends. VELMORA_LOOP_SCHED_BATCH=0 turns it off.
#pragma once

namespace velmora {

class LoopThreadPolicy {
 public:
  LoopThreadPolicy();
  LoopThreadPolicy(const LoopThreadPolicy&) = delete;
  LoopThreadPolicy& operator=(const LoopThreadPolicy&) = delete;
  ~LoopThreadPolicy();

 private:
  bool switched_ = false;
};

}  // namespace velmora
