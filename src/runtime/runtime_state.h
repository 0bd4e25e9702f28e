// The Runtime state record: every piece of state the runtime's threads share.
// Configuration is written once by the constructor; everything that changes
// afterwards is an atomic, a swap cell, a lock-protected value or a
// concurrent container, so callers on any thread get a shared view.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "binding/ref.h"
#include "blocking/blocking_job.h"
#include "blocking/channel.h"
#include "io/schedule/io_state.h"
#include "runtime/clock.h"
#include "runtime/timer_queue.h"
#include "sync/concurrent_map.h"
#include "sync/py_holder.h"
#include "sync/shared_fd.h"
#include "sync/swap_cell.h"
#include "work/injector.h"
#include "work/task.h"
#include "work/worker_registry.h"

namespace velmora {

struct Duration {
  uint64_t secs;
  uint32_t nanos;
};

struct RuntimeConfig {
  size_t threads;
  size_t threads_blocking;
  uint64_t threads_blocking_timeout;  // whole seconds
  bool context;
  std::unordered_set<uint8_t> signals;
};

class RuntimeState {
 public:
  explicit RuntimeState(RuntimeConfig config);
  // Drops every field; the thread must be attached (queued tasks and map
  // values hold Python references). Joins no thread and waits for nothing.
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // Microseconds since start_instant on the monotonic clock.
  u128 clock() const { return micros_since(start_instant, monotonic_now()); }

  // Ends a run-loop wait in progress (or makes the next one return at once).
  // Does nothing when the loop is not running; errors are ignored.
  void wake_loop() const;

  // Configuration.
  const size_t threads;
  const size_t threads_blocking;
  const Duration threads_blocking_timeout;
  const bool context;
  const std::unordered_set<uint8_t> signals;
  const timespec start_instant;
  // The Runtime object this record belongs to (borrowed: the object owns the
  // record). Registrations on Events take references to it.
  PyObject* object = nullptr;

  // Work scheduling.
  Injector<Task> injector;
  SwapCell<WorkerRegistry> workers;
  std::atomic<bool> workers_shutdown{false};

  // Blocking pool.
  Sender<BlockingJobPtr> blocking_sender;
  Receiver<BlockingJobPtr> blocking_receiver;
  const std::shared_ptr<std::atomic<size_t>> blocking_threads_alive;
  const std::shared_ptr<std::atomic<ssize_t>> blocking_demand;

  // Run loop and descriptor readiness.
  ConcurrentMap<uintptr_t, Shared<IoState>> io_registry{256};
  SwapCell<SharedFd> poll_fd;
  PyMutex io_release_lock{};
  std::vector<Shared<IoState>> io_release_list;  // guarded by io_release_lock
  std::atomic<bool> release_pending{false};
  SwapCell<SharedFd> wake_fd;
  TimerQueue timer_queue;
  ConcurrentMap<uint8_t, Ref> signal_events{64};
  std::atomic<bool> signal_dispatched{false};

  // State kept for the Python layer.
  std::atomic<bool> closed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> sig_listening{false};
  SwapCell<PyHolder> sig_wfd;
  SwapCell<PyHolder> ssock_r;
  SwapCell<PyHolder> ssock_w;

 private:
  RuntimeState(RuntimeConfig config, std::pair<Sender<BlockingJobPtr>, Receiver<BlockingJobPtr>> ch);
};

}  // namespace velmora
