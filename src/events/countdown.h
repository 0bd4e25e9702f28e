// The number of events a multi-event wait still needs. Each firing counts it
// down and the one that takes it to zero resumes the wait; a failure (an
// abort) takes it to zero at once. Zero is final: nothing counts down from it
// or raises it again, so exactly one of the firings and failures ends the
// wait, however they interleave.
#pragma once

#include <atomic>
#include <cstddef>

namespace velmora {

class Countdown {
 public:
  explicit Countdown(size_t n) : remaining_(n) {}

  enum class Fired { Ignored, Counted, Completed };

  // One event fired. Completed for the firing that ends the wait; Ignored
  // once the wait has ended (a firing that raced past the abort check).
  // Acq_rel: the firing that completes sees the results the others stored.
  Fired fire() {
    size_t v = remaining_.load(std::memory_order_acquire);
    do {
      if (v == 0) return Fired::Ignored;
    } while (!remaining_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    return v == 1 ? Fired::Completed : Fired::Counted;
  }

  // The wait fails; true when this ended it. Acq_rel: exactly one of the
  // firings and failures wins.
  bool fail() { return remaining_.exchange(0, std::memory_order_acq_rel) != 0; }

  // An event that had counted was cleared before the wait ended: it counts
  // again. Never raises a finished count, nor beyond the `n` events.
  // Relaxed: the count is the only data the decision concerns.
  void give_back(size_t n) {
    size_t v = remaining_.load(std::memory_order_relaxed);
    while (v != 0 && v < n &&
           !remaining_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {}
  }

  size_t value() const { return remaining_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> remaining_;
};

}  // namespace velmora
