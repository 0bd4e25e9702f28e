// Deferred reclamation for the lock-free cells and maps, built on liburcu's
// "bulletproof" flavour: threads register themselves on first use, so Python
// threads, workers and blocking threads can all read without set-up.
#pragma once

namespace velmora {

// Marks a read-side section: pointers loaded inside stay valid until it ends.
// Sections must be short and must never wait.
class RcuReadGuard {
 public:
  RcuReadGuard();
  ~RcuReadGuard();
  RcuReadGuard(const RcuReadGuard&) = delete;
  RcuReadGuard& operator=(const RcuReadGuard&) = delete;
};

// Waits until every read-side section that began before the call has ended.
// An attached thread detaches from the interpreter while it waits. Must not be
// called inside a read-side section.
void rcu_wait_for_readers();

// Runs `fn(arg)` on liburcu's reclamation thread once every current reader is
// done. The thread is not attached to the interpreter: `fn` must not touch
// Python objects.
void rcu_defer(void (*fn)(void*), void* arg);

}  // namespace velmora
