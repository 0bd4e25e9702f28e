#include "work/io_polling.h"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "io/schedule/io_wait.h"
#include "io/schedule/io_registry.h"
#include "io/schedule/readiness.h"
#include "runtime/clock.h"
#include "sync/eventfd.h"
#include "sync/wake_fd.h"
#include "work/parker.h"
#include "work/schedule.h"

namespace velmora {

namespace {

const sigset_t* all_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigfillset(&s);
    return s;
  }();
  return &set;
}

}  // namespace

IoPolling::~IoPolling() {
  // The run loop calls every posted callback before it stops the pool; should
  // one be left, it is not released here, where no thread state may exist.
  for (Ref& cb : callbacks_) (void)cb.release();
}

// Orders. Taking is a CAS with acquire and leaving a release, so a holder
// sees everything its predecessor did with the role. The watchdog's flag and
// the role word are sequentially consistent between the loop (clear the
// flag, then look at the role) and a leaver (free the role, then set the
// flag): either the loop sees the role free, or the leaver sees the flag
// cleared and arms the timer again.

bool IoPolling::try_take() {
  uint32_t expected = 0;
  return role_.compare_exchange_strong(expected, kHeld, std::memory_order_seq_cst,
                                       std::memory_order_relaxed);
}

void IoPolling::leave(bool watch) {
  if (!watch || fds_.watch_fd() < 0) {
    role_.fetch_and(~kHeld, std::memory_order_seq_cst);
    return;
  }
  const int64_t now = monotonic_ns();
  left_at_ns_.store(now, std::memory_order_relaxed);
  role_.fetch_and(~kHeld, std::memory_order_seq_cst);
  if (!watch_armed_.exchange(true, std::memory_order_seq_cst)) arm_watch(now + kWatchAfterNs);
}

void IoPolling::arm_watch(int64_t deadline_ns) {
  itimerspec when{};
  when.it_value.tv_sec = deadline_ns / 1'000'000'000;
  when.it_value.tv_nsec = deadline_ns % 1'000'000'000;
  timerfd_settime(fds_.watch_fd(), TFD_TIMER_ABSTIME, &when, nullptr);
}

bool IoPolling::watch_expired() {
  watch_armed_.store(false, std::memory_order_seq_cst);
  uint64_t expirations;
  (void)!::read(fds_.watch_fd(), &expirations, sizeof expirations);
  if (role_.load(std::memory_order_seq_cst) != 0) return false;  // held: its holder re-arms
  const int64_t left_at = left_at_ns_.load(std::memory_order_relaxed);
  if (monotonic_ns() - left_at >= kWatchAfterNs) return true;
  if (!watch_armed_.exchange(true, std::memory_order_seq_cst)) arm_watch(left_at + kWatchAfterNs);
  return false;
}

void IoPolling::close() {
  if (!enabled()) return;
  role_.fetch_or(kClosed, std::memory_order_seq_cst);
  if (!(role_.load(std::memory_order_acquire) & kHeld)) return;
  // The holder may sleep in its poll: kick it until it has left. It needs
  // the interpreter to deliver what it fetched, so wait detached.
  PyThreadState* saved = PyEval_SaveThread();
  while (role_.load(std::memory_order_acquire) & kHeld) {
    kick();
    timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
  PyEval_RestoreThread(saved);
}

void IoPolling::kick() const {
  if (fds_.kick_fd() >= 0) signal_eventfd(fds_.kick_fd());
}

int IoPolling::fetch(IoRegistry& registry, epoll_event* buf, int cap, Parker* parker) {
  // No event fetched from here on can name a record closed before: closing
  // unregisters first.
  if (registry.release_pending.load(std::memory_order_relaxed) &&
      registry.release_pending.exchange(false, std::memory_order_acq_rel)) {
    release_closed_registrations(registry);
  }
  int n = 0;
  if (parker == nullptr) {
    n = epoll_wait(fds_.io_fd, buf, cap, 0);
  } else {
    PyThreadState* saved = PyEval_SaveThread();
    parker->park_polling([&] { n = epoll_pwait(fds_.io_fd, buf, cap, -1, all_signals()); });
    PyEval_RestoreThread(saved);
  }
  return n < 0 ? 0 : n;
}

void IoPolling::post_callbacks(std::vector<Ref>& callbacks) {
  PyMutex_Lock(&callbacks_lock_);
  for (Ref& cb : callbacks) callbacks_.push_back(std::move(cb));
  callbacks_pending_.store(true, std::memory_order_release);
  PyMutex_Unlock(&callbacks_lock_);
  callbacks.clear();
}

std::vector<Ref> IoPolling::take_callbacks() {
  std::vector<Ref> out;
  PyMutex_Lock(&callbacks_lock_);
  out.swap(callbacks_);
  callbacks_pending_.store(false, std::memory_order_relaxed);
  PyMutex_Unlock(&callbacks_lock_);
  return out;
}

void deliver_on_worker(RunQueues& queues, const WakeFd& loop, IoPolling& io,
                       const epoll_event* events, int n) {
  std::vector<Ref> callbacks;
  {
    // One coroutine resumed: this worker runs it next, nobody else need
    // wake. More: one more worker is woken to share them.
    HeldLocalWakes held(queues);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kKickToken) continue;
      TakenWaiters taken =
          deliver_readiness(static_cast<uintptr_t>(events[i].data.u64), events[i].events);
      if (taken.read_wake) wake_armed(taken.read_wake.get());
      if (taken.write_wake) wake_armed(taken.write_wake.get());
      if (taken.read_callback) callbacks.push_back(std::move(taken.read_callback));
      if (taken.write_callback) callbacks.push_back(std::move(taken.write_callback));
    }
  }
  if (!callbacks.empty()) {
    io.post_callbacks(callbacks);
    loop.wake();
  }
}

}  // namespace velmora
