// When a worker that took a batch of readiness wakes a peer to share it.
//
// The coroutines a polling worker resumes go to its own queue. Waking a peer
// for them at once costs a futex wake, a context switch and the steals, with
// cache misses on both sides; that pays only when the batch takes a while.
// Under a client-bound echo, where a step takes a few microseconds, the woken
// peer mostly found one task or none and slept again: on a many-core machine
// the wake-ups cost more CPU per message than everything else in the engine.
//
// So the wake is put off. After each task it runs, the worker wakes a peer if
// its queue still holds more than one task kSpreadAfter after the batch came
// (it drains a short batch alone, and a long one is shared soon). A step that runs long
// cannot make that check, so the run loop makes it in its place: putting a
// wake off arms a timer in the loop's epoll instance, and when it fires the
// loop wakes a peer for any backlog older than kSpreadNetAfter. A queued task
// never depends on either: its own worker runs it once its current step ends.
//
// Exactly once per put-off wake: the worker's slot holds when the backlog
// began (0: none), and whoever swaps it back to 0, the worker or the loop,
// wakes the peer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sync/shared_fd.h"

namespace velmora {

// How long a worker's batch may wait for a peer while it keeps finishing
// steps, and while a step of its own holds it.
inline constexpr int64_t kSpreadAfterNs = 100'000;
inline constexpr int64_t kSpreadNetAfterNs = 1'000'000;

class BacklogSpread {
 public:
  // `timer`: a timerfd in the run loop's epoll instance (none: no net, for
  // pools without a loop); owned from here on.
  BacklogSpread(size_t workers, UniqueFd timer);
  BacklogSpread(const BacklogSpread&) = delete;
  BacklogSpread& operator=(const BacklogSpread&) = delete;

  int timer_fd() const { return timer_.get(); }

  // Worker `i`, at the end of a batch that queued more than one task: the
  // wake for them is put off. A backlog already pending keeps its start;
  // true when this one starts a new backlog.
  bool put_off(size_t i);

  // Worker `i`: whether a backlog of its own waits for a peer. The one look
  // a worker takes after each task while it has none.
  bool pending(size_t i) const {
    // Relaxed: a hint that decides only whether to look closer.
    return slots_[i].since_ns.load(std::memory_order_relaxed) != 0;
  }

  // Worker `i`, after a task it ran, with a backlog pending and more than one
  // task queued: true when it should wake a peer now (the backlog outlived
  // kSpreadAfter and the loop has not claimed it).
  bool due(size_t i);

  // Worker `i`, its queue empty: the backlog is gone without a wake.
  void drained(size_t i) { slots_[i].since_ns.store(0, std::memory_order_relaxed); }

  // Run loop, on the timer: claims every backlog older than kSpreadNetAfter
  // and arms the timer again for younger ones. Returns how many it claimed
  // (wake a peer when not 0).
  size_t expired();

 private:
  // Own cache line each: the worker writes its slot per batch, the loop
  // reads them all only when the timer fires.
  struct alignas(64) Slot {
    std::atomic<int64_t> since_ns{0};
  };

  void arm(int64_t deadline_ns);

  const std::unique_ptr<Slot[]> slots_;
  const size_t size_;
  const UniqueFd timer_;
  std::atomic<bool> armed_{false};
};

}  // namespace velmora
