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
// Memory orders: unpark() publishes with release, park() consumes with
// acquire, so whatever the unparker wrote before unpark() is visible after
// park() returns.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>

namespace velmora {

class Parker {
public:
    Parker() = default;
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

    // Makes the current or next park() return. Any thread.
    void unpark() {
        const int prev = state_.exchange(kNotified, std::memory_order_release);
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

    std::atomic<int> state_{kEmpty};
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace velmora
