// Runtime._metrics(): a snapshot of the runtime's statistics. Every count is
// kept where it changes (per worker, per stripe, or by the one thread that
// changes it) and only summed here, so keeping them costs the hot paths no
// shared cache line.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/args.h"
#include "binding/ref.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"
#include "work/worker_registry.h"

namespace velmora {

namespace {

bool put(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool put_int(PyObject* dict, const char* key, long long value) {
  return put(dict, key, Ref::steal(PyLong_FromLongLong(value)));
}

// A list of one count per worker.
template <typename F>
Ref per_worker(size_t n, F&& count) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(count(i));
    if (item == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

VELMORA_METHOD(runtime_metrics) {
  (void)args;
  if (!bind_no_args("_metrics", nargs, kwnames)) return nullptr;
  RuntimeState& rt = runtime_state(self);
  const size_t n = rt.threads;
  // Null until the first pool starts. The per-worker lists are empty until
  // then: a runtime that never ran may be configured for more workers than
  // there is memory for.
  const WorkerStats* stats = rt.work.worker_stats.get();
  const size_t listed = stats == nullptr ? 0 : n;
  auto count = [stats](size_t i, std::atomic<uint64_t> WorkerStats::*field) -> uint64_t {
    return (stats[i].*field).load(std::memory_order_relaxed);
  };
  auto total = [&](std::atomic<uint64_t> WorkerStats::*field) {
    int64_t sum = 0;
    for (size_t i = 0; i < listed; ++i) sum += static_cast<int64_t>(count(i, field));
    return sum;
  };
  // Counted by the workers in their records and by other threads on stripes
  // (work/work_counts.h). The queue keeps no length: its depth is what was
  // pushed less what the workers took, approximate while they run.
  const int64_t spawned = rt.work.spawned_elsewhere.read() + total(&WorkerStats::spawned);
  // Pushes are read before pops: a task pushed and taken while we read then
  // shows at worst as one pop too many (clamped below), never as a task
  // still queued.
  const int64_t global_pushed =
      rt.work.global_pushes_elsewhere.read() + total(&WorkerStats::global_pushes);
  const int64_t global_depth = global_pushed - total(&WorkerStats::global_pops);
  // Local queue lengths only exist while a pool runs.
  std::vector<unsigned long long> local(listed, 0);
  rt.work.workers.with([&local](WorkerRegistry* reg) {
    if (reg == nullptr) return;
    for (size_t i = 0; i < reg->stealers.size() && i < local.size(); ++i) {
      local[i] = reg->stealers[i].size();
    }
  });
  size_t descriptors = 0;
  rt.io_registry.entries.for_each(
      [&descriptors](const uintptr_t&, const Shared<IoState>&) { ++descriptors; });
  PyMutex_Lock(&rt.timer_queue.lock);
  const size_t timers = rt.timer_queue.heap.size();
  PyMutex_Unlock(&rt.timer_queue.lock);
  const auto alive = static_cast<long long>(rt.blocking.threads_alive->load());
  const auto running = static_cast<long long>(rt.blocking.threads_running->load());
  // The channel's mutex is never waited for attached.
  PyThreadState* saved = PyEval_SaveThread();
  const auto queued = static_cast<long long>(rt.blocking.receiver.pending());
  PyEval_RestoreThread(saved);

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!put_int(d, "workers", static_cast<long long>(n)) || !put_int(d, "spawned", spawned) ||
      !put(d, "tasks_run",
           per_worker(listed, [&](size_t i) { return count(i, &WorkerStats::tasks_run); })) ||
      !put(d, "steals",
           per_worker(listed, [&](size_t i) { return count(i, &WorkerStats::steals); })) ||
      !put(d, "parks",
           per_worker(listed, [&](size_t i) { return count(i, &WorkerStats::parks); })) ||
      !put(d, "local_queue_depths", per_worker(listed, [&](size_t i) { return local[i]; })) ||
      !put_int(d, "global_queue_depth", std::max<int64_t>(global_depth, 0)) ||
      !put_int(d, "registered_descriptors", static_cast<long long>(descriptors)) ||
      !put_int(d, "pending_timers", static_cast<long long>(timers)) ||
      !put_int(d, "blocking_threads", alive) || !put_int(d, "blocking_busy", running) ||
      !put_int(d, "blocking_queue_depth", queued) ||
      !put_int(d, "loop_wakeups",
               static_cast<long long>(rt.loop_wakeups.load(std::memory_order_relaxed)))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace velmora
