#include "blocking/blocking_pool.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <optional>

#include "binding/fault.h"
#include "binding/once.h"
#include "blocking/blocking_task_ctl.h"
#include "blocking/pool_slots.h"
#include "events/event.h"
#include "events/result.h"

namespace velmora {

namespace {

using Deadline = Receiver<BlockingJobPtr>::Deadline;

// A blocking thread's own record, owned by the thread for its whole life
// (dropped just before it retires). It never sees the Runtime record.
struct BlockingThread {
  Receiver<BlockingJobPtr> jobs;
  Duration idle_timeout;
  std::shared_ptr<std::atomic<size_t>> alive;
  std::shared_ptr<std::atomic<ssize_t>> demand;
  size_t limit;
  std::shared_ptr<std::atomic<size_t>> running;  // statistics only
};

// Now plus the idle timeout; none when that is beyond the clock's range.
std::optional<Deadline> idle_deadline(const Duration& timeout) {
  using namespace std::chrono;
  const Deadline now = steady_clock::now();
  const auto headroom = Deadline::max() - now;
  const auto max_secs = static_cast<uint64_t>(duration_cast<seconds>(headroom).count());
  if (timeout.secs > max_secs) return std::nullopt;
  const auto wait = duration_cast<steady_clock::duration>(seconds(timeout.secs)) +
                    duration_cast<steady_clock::duration>(nanoseconds(timeout.nanos));
  if (wait > headroom) return std::nullopt;
  return now + wait;
}

PyObject* threading_module() {
  static OnceObject cell;
  return cell.get([] { return PyImport_ImportModule("threading"); });
}

PyObject* get_ident_name() {
  static OnceObject cell;
  return cell.get([] { return PyUnicode_InternFromString("get_ident"); });
}

// threading.get_ident() of the calling thread; 0 (abort cannot reach the
// call) if it fails, which is reported.
unsigned long current_ident() {
  PyObject* threading = threading_module();
  PyObject* name = get_ident_name();
  if (threading != nullptr && name != nullptr) {
    PyObject* args[] = {threading};
    Ref ident = Ref::steal(
        PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (ident) {
      unsigned long v = PyLong_AsUnsignedLong(ident.get());
      if (!(v == static_cast<unsigned long>(-1) && PyErr_Occurred())) return v;
    }
  }
  PyErr_WriteUnraisable(nullptr);
  return 0;
}

// The call's exception, as an object.
Ref take_raised() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    exc = PyErr_GetRaisedException();
  }
  return Ref::steal(exc);
}

void run_job(BlockingJob& job) {
  ctl_call_started(job.control.get(), current_ident());
  // A context that cannot be entered fails the job like the call would.
  const bool entered = job.context && PyContext_Enter(job.context.get()) == 0;
  Ref value;
  if (!job.context || entered) {
    value =
        Ref::steal(job.kwargs ? PyObject_Call(job.callable.get(), job.args.get(), job.kwargs.get())
                              : PyObject_CallObject(job.callable.get(), job.args.get()));
  }
  Ref error = value ? Ref() : take_raised();
  // Before anything that could run bytecode (the context exit, releasing
  // values): see ctl_call_ended.
  ctl_call_ended(job.control.get());
  if (entered && PyContext_Exit(job.context.get()) < 0) PyErr_WriteUnraisable(nullptr);
  const bool failed = !value;
  // Slot 0 before slot 1, both before the event: whoever sees the event set
  // finds the whole outcome.
  if (!result_store(job.result.get(), 0, Ref::borrow(failed ? Py_True : Py_False)) ||
      !result_store(job.result.get(), 1, failed ? std::move(error) : std::move(value))) {
    PyErr_WriteUnraisable(nullptr);
  }
  event_set(job.event.get());
}

PoolSlots slots_of(BlockingThread& t) { return PoolSlots{*t.alive, *t.demand, t.limit}; }

void* blocking_thread_main(void* arg) {
  std::unique_ptr<BlockingThread> self(static_cast<BlockingThread*>(arg));
  PyGILState_STATE gil = PyGILState_Ensure();
  for (;;) {
    PyThreadState* saved = PyEval_SaveThread();
    PoolSlots slots = slots_of(*self);
    slots.begin_wait();
    std::optional<BlockingJobPtr> job = self->jobs.recv_until(idle_deadline(self->idle_timeout));
    slots.end_wait();
    const bool retire = !job && !slots.stay_for_late_job([&] { return self->jobs.has_pending(); });
    if (retire) {
      // The channel is either still held by the Runtime or closed and empty,
      // so dropping this receiver drops no job: do it before re-attaching,
      // since it takes the channel's mutex.
      self.reset();
    }
    PyEval_RestoreThread(saved);
    if (retire) break;
    if (!job) continue;
    // Relaxed: a statistic. One locked add per call, next to the channel's
    // mutex that the call's hand-off takes anyway.
    self->running->fetch_add(1, std::memory_order_relaxed);
    run_job(**job);
    self->running->fetch_sub(1, std::memory_order_relaxed);
    job.reset();  // releases the job's seven references, attached
  }
  PyGILState_Release(gil);
  return nullptr;
}

// The channel's mutex is a plain one: a thread never waits for it attached
// (copying or dropping a receiver takes it).
bool spawn_blocking_thread(BlockingPool& pool) {
  PyThreadState* saved = PyEval_SaveThread();
  auto* record =
      new BlockingThread{pool.receiver, pool.threads_blocking_timeout, pool.threads_alive,
                         pool.demand,   pool.threads_blocking,         pool.threads_running};
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, blocking_thread_main, record) == 0;
  if (started) {
    pthread_detach(thread);
  } else {
    delete record;
  }
  PyEval_RestoreThread(saved);
  return started;
}

}  // namespace

bool submit_blocking(BlockingPool& pool, BlockingJobPtr job) {
  using SendResult = Sender<BlockingJobPtr>::SendResult;
  // The channel's mutex is a plain one: an attached thread only tries it;
  // when it is busy, wait for it detached.
  SendResult sent = pool.sender.try_send(job);
  if (sent == SendResult::Busy) {
    PyThreadState* saved = PyEval_SaveThread();
    std::optional<BlockingJobPtr> refused = pool.sender.send(std::move(job));
    PyEval_RestoreThread(saved);
    if (refused) job = std::move(*refused);
    sent = refused ? SendResult::Disconnected : SendResult::Queued;
  }
  if (sent == SendResult::Disconnected) {
    job.reset();  // attached: it holds Python references
    PyErr_SetString(PyExc_RuntimeError, "sending on a disconnected channel");
    return false;
  }
  // After queuing (see pool_slots.h): a thread retiring meanwhile has either
  // seen the job or already given its slot back.
  PoolSlots slots{*pool.threads_alive, *pool.demand, pool.threads_blocking};
  if (!slots.reserve_thread_for_job()) return true;
  if (!spawn_blocking_thread(pool)) {
    // Give the slot back, or the pool would shrink for good; the job stays
    // queued for a thread started later.
    slots.release_slot();
    raise_fault("failed to spawn thread");
    return false;
  }
  return true;
}

}  // namespace velmora
