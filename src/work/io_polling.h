// Workers that wait on the readiness source themselves.
//
// The ScheduledIO registrations live in an epoll instance of their own (the
// readiness set). A worker with nothing to run sleeps in epoll_wait on it
// instead of on its parker, and a readiness edge then resumes the waiting
// coroutine on the thread that saw it: no hand-off from the run loop to a
// worker, one wake-up per batch instead of two. Readiness callbacks still run
// on the run-loop thread: a worker passes them on (post_callbacks) and wakes
// the loop.
//
// The poll role. One thread at a time takes events from the readiness set: the
// holder of the role (a worker, or the run loop when no worker polls). The
// role is also what keeps a closed registration's record alive while an event
// that names it may still be on its way: only the holder releases closed
// registrations, before it polls, and every event it fetched has been
// delivered when it leaves.
//
// Callbacks. They run on the run-loop thread, so while they come the loop
// polls the readiness set itself, as it does when no worker exists: a worker
// that takes a callback posts it and wakes the loop, which then watches the
// set in its own epoll instance (loop_polls) until no callback has come for
// a while; meanwhile workers park as they would without the set.
//
// The watchdog. A worker that leaves the role to run what it found leaves the
// readiness set unwatched until a worker is idle again. So that a long step
// cannot hold up readiness (and the callbacks and the idle workers waiting
// behind it), leaving arms a timer in the run loop's epoll instance; when the
// role has stayed free for kWatchAfter, the loop polls the set itself, as it
// would without workers.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/ref.h"
#include "sync/shared_fd.h"

namespace velmora {

class Parker;
class WakeFd;
struct IoRegistry;
struct RunQueues;

// Token of the kick eventfd in the readiness set; IoState tokens are never 0.
inline constexpr uint64_t kKickToken = 0;
// How long the role may stay free before the run loop polls in its place.
inline constexpr int64_t kWatchAfterNs = 10'000'000;

// The descriptors a pool polls with, made by the run loop. `io_fd` is the
// readiness set (owned by the loop, which outlives the pool); the pool owns
// `kick` (an eventfd in the readiness set, ends a worker's poll) and `watch`
// (the watchdog's timerfd, in the loop's epoll instance).
struct IoPollFds {
  int io_fd = -1;
  UniqueFd kick;
  UniqueFd watch;

  int kick_fd() const { return kick.get(); }
  int watch_fd() const { return watch.get(); }
};

class IoPolling {
 public:
  explicit IoPolling(IoPollFds fds) : fds_(std::move(fds)) {}
  ~IoPolling();
  IoPolling(const IoPolling&) = delete;
  IoPolling& operator=(const IoPolling&) = delete;

  bool enabled() const { return fds_.io_fd >= 0; }

  // Takes the poll role; false when another thread holds it or it is closed.
  bool try_take();
  // Gives the role back. `watch`: arm the watchdog (a worker going off to
  // run what it found).
  void leave(bool watch);
  // Run loop, attached: no thread takes the role again; waits (detached)
  // until its holder, kicked out of its poll, has left it.
  void close();

  // Holder only, attached: releases closed registrations, then takes up to
  // `cap` events. Blocking polls sleep in `parker` (an unpark ends them) with
  // every signal blocked, so that none is delivered to a polling worker.
  int fetch(IoRegistry& registry, epoll_event* buf, int cap, Parker* parker);

  // Watchdog, run loop only: true when the role has been free for
  // kWatchAfter (the loop should poll); otherwise re-arms the timer if the
  // role is free but was left only lately.
  bool watch_expired();

  // Whether the run loop polls the set in place of the workers (set by the
  // loop only).
  bool loop_polls() const { return loop_polls_.load(std::memory_order_acquire); }
  void set_loop_polls(bool on) { loop_polls_.store(on, std::memory_order_release); }
  // Ends a worker's poll.
  void kick() const;

  // Readiness callbacks taken by a worker, for the run loop to call.
  void post_callbacks(std::vector<Ref>& callbacks);
  bool callbacks_pending() const { return callbacks_pending_.load(std::memory_order_acquire); }
  std::vector<Ref> take_callbacks();

 private:
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kClosed = 2;

  void arm_watch(int64_t deadline_ns);

  const IoPollFds fds_;
  std::atomic<uint32_t> role_{0};
  std::atomic<int64_t> left_at_ns_{0};
  std::atomic<bool> watch_armed_{false};
  std::atomic<bool> loop_polls_{false};
  PyMutex callbacks_lock_{};
  std::vector<Ref> callbacks_;  // guarded by callbacks_lock_
  std::atomic<bool> callbacks_pending_{false};
};

// A worker, attached: records the fetched events, sets the taken Events on
// this thread (their coroutines go to this worker's own queue in `queues`)
// and posts the taken callbacks to the run loop, waking it through `loop`.
void deliver_on_worker(RunQueues& queues, const WakeFd& loop, IoPolling& io,
                       const epoll_event* events, int n);

}  // namespace velmora
