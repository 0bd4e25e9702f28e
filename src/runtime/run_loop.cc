// Runtime._run: the loop that owns the epoll instance, starts and stops the
// worker pool, and turns signals, readiness and expired timers into tasks.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/fault.h"
#include "binding/os_error.h"
#include "io/schedule/io_registry.h"
#include "io/schedule/readiness.h"
#include "runtime/clock.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"
#include "runtime/signals.h"
#include "runtime/timers.h"
#include "sync/shared.h"
#include "sync/shared_fd.h"
#include "work/held_unparks.h"
#include "work/idle.h"
#include "work/io_polling.h"
#include "work/schedule.h"
#include "work/task_kinds.h"
#include "work/worker_pool.h"

namespace velmora {

namespace {

constexpr uint64_t WAKE_TOKEN = 0;
constexpr uint64_t SIGNAL_TOKEN = 1;
// The readiness set, in the loop's epoll instance while no worker can poll it.
constexpr uint64_t IO_TOKEN = 2;
// The watchdog timer of the readiness set (see work/io_polling.h).
constexpr uint64_t WATCH_TOKEN = 3;
// The timer for batches that wait for a second worker (work/backlog_spread.h).
constexpr uint64_t SPREAD_TOKEN = 4;
constexpr int MAX_EVENTS = 128;
constexpr size_t SIGNAL_BUFFER = 4096;

// Where an interpreter lock exists, a worker woken while the loop holds it
// only wakes to wait for it: the loop holds its unparks back until it has
// detached. Without one (free-threaded), attaching costs nothing and a
// worker woken at once starts on the batch while the loop still dispatches.
#ifdef Py_GIL_DISABLED
constexpr bool kHoldUnparks = false;
#else
constexpr bool kHoldUnparks = true;
#endif

bool register_fd(int epfd, int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Calls `fileno()` on the object in `cell` and converts it to an unsigned
// 32-bit number. Returns false with the Python error set.
bool socket_fileno(SwapCell<PyHolder>& cell, uint32_t* out) {
  Shared<PyHolder> holder = cell.load();
  Ref result = Ref::steal(PyObject_CallMethod(holder ? holder->get() : Py_None, "fileno", nullptr));
  if (!result) return false;
  Ref index = Ref::steal(PyNumber_Index(result.get()));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > UINT32_MAX) {
    raise_out_of_range();
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

class RunLoop {
 public:
  RunLoop(PyObject* runtime) : runtime_(runtime), rt_(runtime_state(runtime)) {}

  PyObject* run() {
    if (!start()) return nullptr;
    if (!rt_.stopping.load(std::memory_order_acquire)) {
      for (;;) {
        Outcome outcome = iterate();
        if (outcome == Outcome::Continue) continue;
        shutdown(/*keep_registrations=*/outcome == Outcome::Interrupted);
        if (outcome == Outcome::Failed) return raise_os_error(wait_errno_);
        Py_RETURN_NONE;
      }
    }
    shutdown();
    Py_RETURN_NONE;
  }

 private:
  // Interrupted: a signal ended the wait and nothing was dispatched for it.
  enum class Outcome { Continue, Stop, Interrupted, Failed };

  bool start() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      raise_os_error(errno);
      return false;
    }
    poll_.reset(ep);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      raise_os_error(errno);
      return false;
    }
    wake_.reset(wake);
    if (!register_fd(poll_.get(), wake_.get(), EPOLLIN | EPOLLRDHUP | EPOLLET, WAKE_TOKEN)) {
      raise_os_error(errno);
      return false;
    }
    uint32_t sock_r, sock_w;
    if (!socket_fileno(rt_.ssock_r, &sock_r) || !socket_fileno(rt_.ssock_w, &sock_w)) return false;
    // From here both socket descriptors belong to the loop. A number that
    // names a descriptor this call just made (the caller's was stale) or
    // repeats the other end is closed once only: a second close could hit
    // whatever another thread opened in between.
    const auto ours = [this](uint32_t fd) {
      return static_cast<int>(fd) == poll_.get() || static_cast<int>(fd) == wake_.get();
    };
    // A number beyond INT_MAX is not a descriptor we could have opened.
    const auto valid = [](uint32_t fd) { return fd <= static_cast<uint32_t>(INT_MAX); };
    if (!ours(sock_r) && valid(sock_r)) sock_r_.reset(static_cast<int>(sock_r));
    if (!ours(sock_w) && sock_w != sock_r && valid(sock_w)) {
      sock_w_.reset(static_cast<int>(sock_w));
    }
    if (!valid(sock_r)) {
      PyErr_SetString(PyExc_RuntimeError, "out of range integral type conversion attempted");
      return false;
    }
    if (!register_fd(poll_.get(), static_cast<int>(sock_r), EPOLLIN | EPOLLRDHUP | EPOLLET,
                     SIGNAL_TOKEN)) {
      raise_runtime_os_error(errno);
      return false;
    }
    if (!open_readiness_set()) return false;
    // ScheduledIO registers with the readiness set (see open_readiness_set).
    int dup = fcntl(io_.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      raise_os_error(errno);
      return false;
    }
    events_.resize(MAX_EVENTS);
    signal_buffer_.assign(SIGNAL_BUFFER, 0);
    // The kept registrations are re-added only once poll_fd is published:
    // before, a close on another thread would find no poll descriptor to
    // take its descriptor out of, while we add it, and the record would be
    // released with epoll still reporting its address.
    std::vector<Shared<IoState>> kept = kept_registrations(rt_.io_registry);
    rt_.io_registry.poll_fd.store(Shared<SharedFd>::make(UniqueFd(dup)));
    rt_.wake_fd.publish(Shared<SharedFd>::make(std::move(wake_)));
    carry_registrations_over(rt_.io_registry, rt_.work, io_.get(), std::move(kept));
    live_ = start_workers(rt_, runtime_, IoPollFds{io_.get(), std::move(kick_), std::move(watch_)},
                          std::move(spread_));
    if (!live_) {
      rt_.wake_fd.clear();
      rt_.io_registry.poll_fd.clear();
      raise_fault("failed to spawn thread");
      return false;
    }
    pool_ = rt_.work.workers.load();
    pool_->io.set_loop_polls(loop_polls_);
    return true;
  }

  // The descriptors of ScheduledIO live in an epoll instance of their own,
  // which idle workers poll (work/io_polling.h): the loop's own instance
  // watches it only when no worker exists, and otherwise a watchdog timer
  // tells the loop when the set has gone unwatched for a while.
  bool open_readiness_set() {
    int io = epoll_create1(EPOLL_CLOEXEC);
    if (io < 0) {
      raise_os_error(errno);
      return false;
    }
    io_.reset(io);
    int kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick < 0) {
      raise_os_error(errno);
      return false;
    }
    kick_.reset(kick);
    int watch = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (watch < 0) {
      raise_os_error(errno);
      return false;
    }
    watch_.reset(watch);
    int spread = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (spread < 0) {
      raise_os_error(errno);
      return false;
    }
    spread_.reset(spread);
    if (!register_fd(io_.get(), kick_.get(), EPOLLIN | EPOLLET, kKickToken) ||
        !register_fd(poll_.get(), watch_.get(), EPOLLIN | EPOLLET, WATCH_TOKEN) ||
        !register_fd(poll_.get(), spread_.get(), EPOLLIN | EPOLLET, SPREAD_TOKEN) ||
        (rt_.threads == 0 && !register_fd(poll_.get(), io_.get(), EPOLLIN, IO_TOKEN))) {
      raise_os_error(errno);
      return false;
    }
    loop_polls_ = rt_.threads == 0;
    return true;
  }

  Outcome iterate() {
    // Closed registrations are released by whoever holds the poll role,
    // before it polls; a worker that holds it now does so itself.
    IoRegistry& registry = rt_.io_registry;
    if (registry.release_pending.load(std::memory_order_acquire) && pool_->io.try_take()) {
      if (registry.release_pending.exchange(false, std::memory_order_acq_rel)) {
        held_unparks_.flush();  // releasing may run finalizers
        release_closed_registrations(registry);
      }
      // A worker that went to sleep meanwhile found the role taken: should
      // it have been the last, the watchdog sees to the set.
      pool_->io.leave(/*watch=*/rt_.threads > 0 && !loop_polls_);
    }
    int timeout = next_timeout(rt_.timer_queue);
    bool interrupted = false;
    int err = 0;
    PyThreadState* saved = PyEval_SaveThread();
    // Workers woken for the last batch start now that the loop has let go
    // of the interpreter.
    held_unparks_.flush();
    bool watch_due = false;
    int n = wait_detached(timeout, &watch_due);
    if (n < 0 && errno == EINTR) {
      interrupted = true;
      // Collect what the signal brought (normally the signal socket's byte).
      n = epoll_wait(poll_.get(), events_.data(), MAX_EVENTS, 0);
      if (n < 0) n = 0;
    } else if (n < 0) {
      err = errno;
      n = 0;
    }
    PyEval_RestoreThread(saved);
    bump_own(rt_.loop_wakeups);
    {
      std::optional<HeldUnparks::Scope> hold;
      if (kHoldUnparks) hold.emplace(held_unparks_);
      if (watch_due) poll_readiness_set();
      for (int i = 0; i < n; ++i) handle_event(events_[i]);
      call_posted_callbacks();
      expire_timers(rt_.timer_queue, rt_.work);
    }
    if (err != 0) {
      wait_errno_ = err;
      return Outcome::Failed;
    }
    if (interrupted &&
        !rt_.signal_table.signal_dispatched.exchange(false, std::memory_order_acq_rel)) {
      return Outcome::Interrupted;
    }
    if (rt_.stopping.load(std::memory_order_acquire)) return Outcome::Stop;
    return Outcome::Continue;
  }

  // epoll_wait, detached, for at most `timeout_ms` (-1: no limit). A wake
  // for the pool's timers alone needs nothing of the interpreter: while the
  // watchdog finds the poll role held (or left only lately) and the spread
  // timer at most wakes a worker, the loop waits on without attaching, which
  // with a GIL would take it from a worker hundreds of times a second under
  // load. When the set went unwatched, `watch_due` asks the caller to poll
  // it, attached.
  int wait_detached(int timeout_ms, bool* watch_due) {
    // Where a wait with a limit ends. A wake for a timer must not move it:
    // waiting whole milliseconds again from there made about one timer in
    // ten (one wake per watchdog period) fire up to a millisecond late.
    const timespec end = plus_ms(monotonic_now(), timeout_ms > 0 ? timeout_ms : 0);
    int n = epoll_wait(poll_.get(), events_.data(), MAX_EVENTS, timeout_ms);
    for (;;) {
      if (!only_pool_timers(n)) return n;
      for (int i = 0; i < n; ++i) {
        if (events_[i].data.u64 == SPREAD_TOKEN) {
          spread_expired();
        } else if (pool_->io.watch_expired()) {
          *watch_due = true;
        }
      }
      if (*watch_due || timeout_ms == 0) return 0;
      n = timeout_ms < 0 ? epoll_wait(poll_.get(), events_.data(), MAX_EVENTS, -1)
                         : wait_until(end);
    }
  }

  // Whether the `n` events fetched are the pool's timers and nothing else.
  bool only_pool_timers(int n) const {
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events_[i].data.u64;
      if (token != WATCH_TOKEN && token != SPREAD_TOKEN) return false;
    }
    return true;
  }

  // A batch that a worker took has waited too long for a peer (its worker
  // is held by a long step): wake one. Native only, attached or not.
  void spread_expired() {
    if (pool_->spread.expired() != 0) wake_peer(rt_.work);
  }

  // epoll_wait until `end`, to the nanosecond where the kernel can
  // (epoll_pwait2), else in milliseconds rounded up.
  int wait_until(const timespec& end) {
    // Whether epoll_pwait2 worked so far. Relaxed: it publishes nothing, and
    // a loop that misses another's store only tries the call once more.
    static std::atomic<bool> fine_waits{true};
    const timespec left = time_until(end, monotonic_now());
    if (fine_waits.load(std::memory_order_relaxed)) {
      const int n = epoll_pwait2(poll_.get(), events_.data(), MAX_EVENTS, &left, nullptr);
      // Kernels before 5.11 lack the call; some sandboxes refuse it.
      if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
      fine_waits.store(false, std::memory_order_relaxed);
    }
    const int64_t ms =
        static_cast<int64_t>(left.tv_sec) * 1'000 + (left.tv_nsec + 999'999) / 1'000'000;
    return epoll_wait(poll_.get(), events_.data(), MAX_EVENTS,
                      static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
  }

  void handle_event(const epoll_event& ev) {
    if (ev.data.u64 == WAKE_TOKEN) return;
    if (ev.data.u64 == SIGNAL_TOKEN) {
      drain_signals();
      return;
    }
    if (ev.data.u64 == IO_TOKEN) {
      poll_readiness_set();
      return;
    }
    if (ev.data.u64 == WATCH_TOKEN) {
      if (pool_->io.watch_expired()) poll_readiness_set();
      return;
    }
    if (ev.data.u64 == SPREAD_TOKEN) {
      spread_expired();
      return;
    }
    handle_readiness(ev);
  }

  // Takes the readiness set's events in place of the workers (when none
  // exists, while callbacks come, or when the set went unwatched) and hands
  // them over as part of the loop's own batch.
  void poll_readiness_set() {
    IoPolling& io = pool_->io;
    if (!io.try_take()) return;  // a worker polls it after all
    int n;
    {
      HeldUnparks::Lift lift;  // releasing closed registrations may run finalizers
      n = io.fetch(rt_.io_registry, io_events_.data(), MAX_EVENTS, nullptr);
    }
    bool callbacks = false;
    for (int i = 0; i < n; ++i) {
      if (io_events_[i].data.u64 != kKickToken) callbacks |= handle_readiness(io_events_[i]);
    }
    // Without workers polling, look again after a while.
    io.leave(/*watch=*/rt_.threads > 0 && !loop_polls_);
    if (callbacks) {
      last_callback_ = monotonic_now();
    } else if (loop_polls_ && rt_.threads > 0 && since(last_callback_) > kLoopPollsFor) {
      stop_loop_polling();
    }
  }

  // Calls the readiness callbacks that a polling worker took, and polls the
  // set on this thread while they come.
  void call_posted_callbacks() {
    if (!pool_->io.callbacks_pending()) return;
    for (Ref& callback : pool_->io.take_callbacks()) call_readiness_callback(std::move(callback));
    last_callback_ = monotonic_now();
    if (!loop_polls_ && register_fd(poll_.get(), io_.get(), EPOLLIN, IO_TOKEN)) {
      loop_polls_ = true;
      pool_->io.set_loop_polls(true);
      pool_->io.kick();  // a worker asleep in the set leaves it
    }
  }

  // Hands the set back to the workers: one is woken to poll it.
  void stop_loop_polling() {
    epoll_ctl(poll_.get(), EPOLL_CTL_DEL, io_.get(), nullptr);
    loop_polls_ = false;
    pool_->io.set_loop_polls(false);
    wake_idle_worker(*pool_, WakeMode::Forced);
  }

  static double since(const timespec& t) {
    const timespec now = monotonic_now();
    return static_cast<double>(now.tv_sec - t.tv_sec) + (now.tv_nsec - t.tv_nsec) * 1e-9;
  }

  // Returns whether it called a callback.
  bool handle_readiness(const epoll_event& ev) {
    TakenWaiters taken = deliver_readiness(static_cast<uintptr_t>(ev.data.u64), ev.events);
    if (taken.read_wake) {
      schedule_deferred_wake(rt_.work, new WakeArmedTask(std::move(taken.read_wake)));
    }
    if (taken.write_wake) {
      schedule_deferred_wake(rt_.work, new WakeArmedTask(std::move(taken.write_wake)));
    }
    const bool callbacks = taken.read_callback || taken.write_callback;
    call_readiness_callback(std::move(taken.read_callback));
    call_readiness_callback(std::move(taken.write_callback));
    return callbacks;
  }

  // Calls and drops a taken callback with unparks let through: the call, or
  // a finalizer run by the release, may wait for a worker it woke.
  static void call_readiness_callback(Ref callback) {
    if (!callback) return;
    HeldUnparks::Lift lift;
    Ref result = Ref::steal(PyObject_CallNoArgs(callback.get()));
    if (!result) PyErr_WriteUnraisable(nullptr);
    result.reset();
    callback.reset();
  }

  // The socket is edge-triggered: whatever is left in it waits for the next
  // signal, so it is read until empty, one buffer-full at a time.
  void drain_signals() {
    for (;;) {
      const size_t n = read_signal_batch();
      dispatch_signals(n);
      if (n < SIGNAL_BUFFER) return;
    }
  }

  // Fills the signal buffer as far as the socket allows; returns the count.
  size_t read_signal_batch() {
    size_t n = 0;
    while (n < SIGNAL_BUFFER) {
      ssize_t got = recv(sock_r_.get(), signal_buffer_.data() + n, SIGNAL_BUFFER - n, 0);
      if (got > 0) {
        n += static_cast<size_t>(got);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // empty (EAGAIN), end of stream, or an error
      }
    }
    return n;
  }

  void dispatch_signals(size_t n) {
    if (n == 0 || !rt_.sig_listening.load(std::memory_order_acquire)) return;
    for (size_t i = 0; i < n; ++i) {
      Ref event = lookup_signal_event(rt_.signal_table, signal_buffer_[i]);
      if (!event) continue;
      rt_.signal_table.signal_dispatched.store(true, std::memory_order_release);
      schedule_deferred_wake(rt_.work, new SetEventTask(std::move(event)));
    }
  }

  // After an interrupted wait the registrations are kept: the caller runs
  // its signal handlers and normally calls _run again, which registers them
  // with its new poll descriptor. Closing them here would strand every
  // coroutine waiting on a descriptor (a stop and continue of the process
  // interrupts the wait too, with no handler involved).
  void shutdown(bool keep_registrations = false) {
    held_unparks_.flush();
    // No worker polls from here on; what the last one took is delivered.
    pool_->io.close();
    call_posted_callbacks();
    held_unparks_.flush();
    // Stop listening on the signal socket currently stored.
    uint32_t fd;
    if (socket_fileno(rt_.ssock_r, &fd)) {
      epoll_ctl(poll_.get(), EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
    } else {
      PyErr_Clear();
    }
    if (keep_registrations) {
      rt_.io_registry.release_pending.store(false, std::memory_order_release);
      release_closed_registrations(rt_.io_registry);
    } else {
      close_registrations_at_shutdown(rt_.io_registry, io_.get());
    }
    stop_workers(rt_.work, *live_, /*keep_local_tasks=*/keep_registrations);
    live_.reset();
    pool_.reset();
    rt_.wake_fd.clear();
    rt_.io_registry.poll_fd.clear();
  }

  PyObject* runtime_;
  RuntimeState& rt_;
  UniqueFd poll_, wake_, sock_r_, sock_w_;
  // The readiness set, its kick eventfd, watchdog timer and spread timer
  // (the last three belong to the pool once it starts).
  UniqueFd io_, kick_, watch_, spread_;
  Shared<WorkerRegistry> pool_;
  // Whether the readiness set is in the loop's epoll instance (always when
  // no worker exists), and when the loop last called a readiness callback.
  bool loop_polls_ = false;
  timespec last_callback_{};
  static constexpr double kLoopPollsFor = 0.05;  // seconds without callbacks
  std::vector<epoll_event> events_;
  std::vector<epoll_event> io_events_ = std::vector<epoll_event>(MAX_EVENTS);
  std::vector<uint8_t> signal_buffer_;
  std::shared_ptr<LiveWorkers> live_;
  HeldUnparks held_unparks_;
  int wait_errno_ = 0;
};

}  // namespace

VELMORA_METHOD(runtime_run) {
  (void)args;
  if (!bind_no_args("_run", nargs, kwnames)) return nullptr;
  RunLoop loop(self);
  return loop.run();
}

}  // namespace velmora
