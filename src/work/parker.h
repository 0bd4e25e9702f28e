// Sleep/wake for one worker thread.
//
// One thread parks; any thread may unpark. An unpark that arrives before the
// park is kept (NOTIFIED) and makes the next park return at once; several
// unparks before one park count as one.
//
// The state word lets both sides skip the mutex on the fast paths. The mutex
// is still taken by unpark() when a sleeper may exist, closing the window
// between the parker publishing PARKED and starting to wait.
//
// A worker may also sleep in a poll for descriptor readiness instead
// (park_polling): its unpark then ends the poll by writing to `kick_fd`, an
// eventfd that the poll watches.
//
// Memory orders: unpark() publishes with release, park() consumes with
// acquire, so whatever the unparker wrote before unpark() is visible after
// park() returns.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>

#include "sync/eventfd.h"

namespace velmora {

class Parker {
 public:
  Parker() = default;
  explicit Parker(int kick_fd) : kick_fd_(kick_fd) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Returns once a notification is available and consumes it; the state
  // is EMPTY on return. Only one thread may park on a given Parker.
  void park() {
    int expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
      // An unpark landed since the fast path.
      assert(expected == kNotified);
      state_.exchange(kEmpty, std::memory_order_acquire);
      return;
    }
    for (;;) {
      cv_.wait(lock);
      expected = kNotified;
      if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        return;
      }
      // Spurious wakeup: still PARKED.
    }
  }

  // Like park(), but sleeps in `poll()` (a blocking wait for readiness that
  // also ends when `kick_fd` becomes readable) rather than on the condition
  // variable. Returns on a notification or when `poll()` returns, which
  // may be without one: the caller looks at what the poll brought. A
  // notification that arrives meanwhile is consumed.
  template <class Poll>
  void park_polling(Poll&& poll) {
    int expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kPolling, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
      assert(expected == kNotified);
      state_.exchange(kEmpty, std::memory_order_acquire);
      return;
    }
    poll();
    // An unpark that came after the poll began is consumed here; its
    // kick, if it wrote one, wakes the next poll once, for nothing.
    state_.exchange(kEmpty, std::memory_order_acquire);
  }

  // Makes the current or next park() return. Any thread.
  void unpark() {
    const int prev = state_.exchange(kNotified, std::memory_order_release);
    if (prev == kPolling) {
      signal_eventfd(kick_fd_);
      return;
    }
    if (prev != kParked) {
      return;  // nobody asleep: the notification waits for the next park()
    }
    // The parker set PARKED under the mutex and holds it until it waits;
    // taking it here means the notify cannot fall in that window.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_one();
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kParked = 1;
  static constexpr int kNotified = 2;
  static constexpr int kPolling = 3;

  const int kick_fd_ = -1;
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace velmora
