#include "sync/table_growth.h"

#include <sched.h>

#include <bit>

#include <urcu/urcu-bp.h>  // the flavour must come before the table header

#include <urcu/rculfhash.h>

#include "binding/python.h"

namespace velmora {

// Relaxed throughout the counting: the count only decides when to grow, and
// a late or early decision costs a little time, never correctness.
TableGrowth::Counter& TableGrowth::counter() {
  const int cpu = sched_getcpu();
  return counters_[cpu < 0 ? 0 : static_cast<unsigned>(cpu) % kCounters];
}

void TableGrowth::added(cds_lfht* table) {
  if ((counter().added.fetch_add(1, std::memory_order_relaxed) + 1) % kBatch != 0) return;
  const int64_t entries = entries_.fetch_add(kBatch, std::memory_order_relaxed) + kBatch;
  if (entries >= static_cast<int64_t>(buckets()) * kLoad) grow(table, entries);
}

void TableGrowth::removed(size_t n) {
  Counter& c = counter();
  for (size_t i = 0; i < n; ++i) {
    if ((c.removed.fetch_add(1, std::memory_order_relaxed) + 1) % kBatch == 0) {
      entries_.fetch_sub(kBatch, std::memory_order_relaxed);
    }
  }
}

void TableGrowth::grow(cds_lfht* table, int64_t entries) {
  // One grower at a time; the others go on with the table as it is. Acquire
  // and release: a grower sees the size the previous one stored.
  if (growing_.exchange(true, std::memory_order_acquire)) return;
  const unsigned long target = std::bit_ceil(static_cast<unsigned long>(entries));
  if (target > buckets()) {
    // Linking in the new buckets is work proportional to them (and may use
    // helper threads for large tables): not while holding up the
    // interpreter.
    PyThreadState* saved = PyThreadState_GetUnchecked() ? PyEval_SaveThread() : nullptr;
    cds_lfht_resize(table, target);
    if (saved != nullptr) PyEval_RestoreThread(saved);
    buckets_.store(target, std::memory_order_relaxed);
  }
  growing_.store(false, std::memory_order_release);
}

}  // namespace velmora
