// The Runtime state record: every piece of state the runtime's threads share,
// grouped by the subsystem that owns it. Configuration is written once by the
// constructor; everything that changes afterwards is an atomic, a swap cell,
// a lock-protected value or a concurrent container, so callers on any thread
// get a shared view. Code that works on one part takes that part, not the
// record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "binding/python.h"
#include "blocking/blocking_pool.h"
#include "io/schedule/io_registry.h"
#include "runtime/signals.h"
#include "runtime/timers.h"
#include "sync/py_holder.h"
#include "sync/swap_cell.h"
#include "sync/wake_fd.h"
#include "work/run_queues.h"

namespace velmora {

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
  // Drops every part; the thread must be attached (queued tasks and map
  // values hold Python references). Joins no thread and waits for nothing.
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // Microseconds since the start instant on the monotonic clock.
  u128 clock() const { return timer_queue.clock(); }

  // Ends a run-loop wait in progress (or makes the next one return at once).
  // Does nothing when the loop is not running; errors are ignored.
  void wake_loop() const { wake_fd.wake(); }

  // Configuration.
  const size_t threads;
  const bool context;
  const std::unordered_set<uint8_t> signals;
  // The Runtime object this record belongs to (borrowed: the object owns the
  // record). Registrations on Events take references to it.
  PyObject* object = nullptr;

  // The parts, each declared beside the code that owns it.
  RunQueues work;            // work/run_queues.h
  BlockingPool blocking;     // blocking/blocking_pool.h
  IoRegistry io_registry;    // io/schedule/io_registry.h
  WakeFd wake_fd;            // sync/wake_fd.h
  TimerQueue timer_queue;    // runtime/timers.h
  SignalTable signal_table;  // runtime/signals.h

  // State kept for the Python layer.
  std::atomic<bool> closed{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> sig_listening{false};
  // Times the run loop's wait returned; written by the loop thread only.
  std::atomic<uint64_t> loop_wakeups{0};
  SwapCell<PyHolder> sig_wfd;
  SwapCell<PyHolder> ssock_r;
  SwapCell<PyHolder> ssock_w;
};

}  // namespace velmora
