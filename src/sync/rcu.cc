#include "sync/rcu.h"

#include <urcu/urcu-bp.h>

#include "binding/python.h"
#include "sync/tsan_annotations.h"

namespace velmora {

namespace {
// Every read-side section releases into this one location and every
// reclamation acquires from it after its grace period, so the race detector
// sees that the reads of a section happen before the memory is freed.
char grace_period_edge;
}  // namespace

RcuReadGuard::RcuReadGuard() { urcu_bp_read_lock(); }
RcuReadGuard::~RcuReadGuard() {
  tsan_release(&grace_period_edge);
  urcu_bp_read_unlock();
}

void rcu_wait_for_readers() {
  PyThreadState* attached = PyThreadState_GetUnchecked();
  if (attached != nullptr) {
    PyThreadState* saved = PyEval_SaveThread();
    urcu_bp_synchronize_rcu();
    PyEval_RestoreThread(saved);
  } else {
    urcu_bp_synchronize_rcu();
  }
  tsan_acquire(&grace_period_edge);
}

namespace {
struct Deferred {
  rcu_head head;
  void (*fn)(void*);
  void* arg;
};

void run_deferred(rcu_head* head) {
  auto* d = caa_container_of(head, Deferred, head);
  tsan_acquire(d);
  tsan_acquire(&grace_period_edge);
  d->fn(d->arg);
  delete d;
}
}  // namespace

void rcu_defer(void (*fn)(void*), void* arg) {
  auto* d = new Deferred{{}, fn, arg};
  tsan_release(d);  // liburcu's callback queue hands `d` over unseen
  urcu_bp_call_rcu(&d->head, run_deferred);
}

}  // namespace velmora
