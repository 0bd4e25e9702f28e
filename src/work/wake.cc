#include "work/wake.h"

#include "work/held_unparks.h"

namespace velmora {

// Orders: `sleeping` and the idle flags are seq_cst. A pusher pushes, then
// reads `sleeping`; a worker raises `sleeping`, then re-checks the queues.
// With both sides sequentially consistent one of them sees the other, so a
// task is never left queued while every worker sleeps.

void claim_and_unpark(WorkerRegistry& reg) {
  for (size_t i = 0; i < reg.size(); ++i) {
    bool expected = true;
    if (reg.idle[i].compare_exchange_strong(expected, false, std::memory_order_seq_cst)) {
      reg.sleeping.fetch_sub(1, std::memory_order_seq_cst);
      // The searching unit now belongs to the woken worker.
      HeldUnparks::unpark(reg.parkers[i]);
      return;
    }
  }
  reg.searching.fetch_sub(1, std::memory_order_seq_cst);
}

void wake_idle_worker(WorkerRegistry& reg, WakeMode mode) {
  if (reg.sleeping.load(std::memory_order_seq_cst) == 0) return;
  if (mode == WakeMode::Normal) {
    size_t expected = 0;
    // Someone already searches: it will pass the search on if it finds work.
    if (!reg.searching.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return;
  } else {
    reg.searching.fetch_add(1, std::memory_order_seq_cst);
  }
  claim_and_unpark(reg);
}

}  // namespace velmora
