// How many blocking threads the pool runs: the two decisions that start and
// retire them, on two shared counters, kept apart from Python so that they can
// be tested on their own.
//
//   alive   threads started and not yet retired (a slot each, at most `limit`)
//   demand  jobs queued minus threads waiting for one; at or below zero a
//           waiting thread will take the next job
//
// The race these guard against: a thread whose wait ended empty is about to
// retire while a submitter queues a job, sees the thread still alive, and
// starts none. Both sides act in the opposite order — the submitter queues
// first and reads `alive` afterwards, the retiring thread gives its slot back
// first and looks at the queue afterwards — so at least one of them sees the
// other: either the submitter sees the free slot and starts a thread, or the
// retiring thread sees the job and stays. Acq_rel on every counter update
// (and the queue's own mutex) gives that order.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>

namespace velmora {

struct PoolSlots {
  std::atomic<size_t>& alive;
  std::atomic<ssize_t>& demand;
  const size_t limit;

  // Called by a submitter after its job is queued. True when the caller must
  // start a thread: a slot has been reserved for it (give it back with
  // `release_slot` if the start fails).
  bool reserve_thread_for_job() {
    const size_t alive_seen = alive.load(std::memory_order_acquire);
    // Demand at or below zero: a thread is waiting and will take the job.
    if (demand.fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) return false;
    if (alive_seen >= limit) return false;
    // One atomic add reserves the slot, so the limit holds under any race.
    if (alive.fetch_add(1, std::memory_order_acq_rel) >= limit) {
      alive.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }

  void release_slot() { alive.fetch_sub(1, std::memory_order_acq_rel); }

  // A thread around its wait for a job.
  void begin_wait() { demand.fetch_sub(1, std::memory_order_acq_rel); }
  void end_wait() { demand.fetch_add(1, std::memory_order_acq_rel); }

  // After a wait that ended without a job: gives up the thread's slot, unless
  // a job was queued meanwhile by a submitter that counted this thread as
  // alive (then the slot is taken back, if it is still free, and the thread
  // stays). `has_pending` looks at the queue; it must run after the slot is
  // given back. Returns true to stay.
  template <class HasPending>
  bool stay_for_late_job(HasPending&& has_pending) {
    alive.fetch_sub(1, std::memory_order_acq_rel);
    if (!has_pending()) return false;
    if (alive.fetch_add(1, std::memory_order_acq_rel) < limit) return true;
    // Every other slot is taken: those threads will take the job.
    alive.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
};

}  // namespace velmora
