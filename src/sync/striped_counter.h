// A count that any thread may change without sharing a cache line with the
// others: each thread adds to a stripe of its own (picked once per thread,
// round robin) and a read sums the stripes. Reads are approximate while
// writers run, which is all statistics need.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sync/fast_tls.h"

namespace velmora {

class StripedCounter {
 public:
  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Relaxed: nothing is published through a statistic.
  void add(int64_t n) { stripes_[own_stripe()].value.fetch_add(n, std::memory_order_relaxed); }

  int64_t read() const {
    int64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kStripes = 32;
  struct alignas(64) Stripe {
    std::atomic<int64_t> value{0};
  };

  static size_t own_stripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t stripe VELMORA_FAST_TLS =
        next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  Stripe stripes_[kStripes];
};

// A count with one writing thread: a plain load and store instead of a
// locked add, readable from any thread.
inline void bump_own(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace velmora
