#include "sync/rcu.h"

#include <urcu/urcu-bp.h>

#include "binding/python.h"

namespace velmora {

RcuReadGuard::RcuReadGuard() { urcu_bp_read_lock(); }
RcuReadGuard::~RcuReadGuard() { urcu_bp_read_unlock(); }

void rcu_wait_for_readers() {
  PyThreadState* attached = PyThreadState_GetUnchecked();
  if (attached != nullptr) {
    PyThreadState* saved = PyEval_SaveThread();
    urcu_bp_synchronize_rcu();
    PyEval_RestoreThread(saved);
  } else {
    urcu_bp_synchronize_rcu();
  }
}

namespace {
struct Deferred {
  rcu_head head;
  void (*fn)(void*);
  void* arg;
};

void run_deferred(rcu_head* head) {
  auto* d = caa_container_of(head, Deferred, head);
  d->fn(d->arg);
  delete d;
}
}  // namespace

void rcu_defer(void (*fn)(void*), void* arg) {
  auto* d = new Deferred{{}, fn, arg};
  urcu_bp_call_rcu(&d->head, run_deferred);
}

}  // namespace velmora
