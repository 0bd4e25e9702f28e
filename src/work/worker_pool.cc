#include "work/worker_pool.h"

#include <pthread.h>

#include <vector>

#include "binding/ref.h"
#include "runtime/runtime_state.h"
#include "work/current_worker.h"
#include "work/io_polling.h"
#include "work/wake.h"

namespace velmora {

namespace {

// What worker `index` is handed when its thread starts.
struct WorkerStart {
  size_t index;
  Shared<WorkerRegistry> registry;
  Ref runtime;  // keeps the record alive while the worker runs
  RuntimeState* state;
  std::shared_ptr<Parker> parker;
  std::shared_ptr<LiveWorkers> live;
  LocalQueue<Task> queue;
  // Tasks taken since the last fairness turn (plain: only this worker).
  uint32_t ticks = 0;
};

// Every this many tasks a worker looks at the global queue and at the
// oldest task of its own queue before its newest: coroutines that keep
// waking each other on one worker would otherwise starve timers, readiness,
// signals and everything queued behind them for good. At the same turn it
// notices a shutdown even while it still has work, so coroutines that
// never stop queuing more work cannot keep the pool alive.
constexpr uint32_t FAIRNESS_INTERVAL = 61;

Task* take_global(Injector<Task>& injector) { return injector.pop(); }

Task* find_task(WorkerStart& w) {
  if (++w.ticks >= FAIRNESS_INTERVAL) {
    w.ticks = 0;
    if (w.state->work.workers_shutdown.load(std::memory_order_acquire)) return nullptr;
    if (Task* t = take_global(w.state->work.injector)) return t;
    for (;;) {
      StealResult<Task> r = w.registry->stealers[w.index].steal();
      if (r.success()) return r.item;
      if (r.empty()) break;
    }
  }
  if (Task* t = w.queue.pop()) return t;
  if (Task* t = take_global(w.state->work.injector)) return t;
  const auto& stealers = w.registry->stealers;
  for (size_t i = 0; i < stealers.size(); ++i) {
    if (i == w.index) continue;
    for (;;) {
      StealResult<Task> r = stealers[i].steal();
      if (r.success()) return r.item;
      if (r.empty()) break;
    }
  }
  return nullptr;
}

// Takes back this worker's idle announcement: one CAS so that either the
// worker or exactly one waker withdraws it. Returns true if the worker did.
bool withdraw_announcement(WorkerStart& w) {
  WorkerRegistry& reg = *w.registry;
  bool expected = true;
  if (reg.idle[w.index].compare_exchange_strong(expected, false, std::memory_order_seq_cst)) {
    reg.sleeping.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  return false;
}

// A woken worker found a task: stop searching and, if it was the last
// searcher while others sleep, wake one more so work keeps spreading.
void end_search(WorkerStart& w) {
  WorkerRegistry& reg = *w.registry;
  if (reg.searching.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      reg.sleeping.load(std::memory_order_seq_cst) != 0) {
    size_t expected = 0;
    if (reg.searching.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      claim_and_unpark(reg);
    }
  }
}

void run_found(WorkerStart& w, Task* task, bool& was_woken) {
  if (was_woken) end_search(w);
  was_woken = false;
  task->run(*w.state);
}

// Events taken per poll of the readiness set.
constexpr int kPollBatch = 64;
// A worker that keeps finding tasks looks at the readiness set after every
// this many, so that it is not left unwatched while no worker runs dry.
constexpr unsigned kPollEvery = 61;

void poll_now(WorkerStart& w) {
  IoPolling& io = w.registry->io;
  if (!io.enabled() || io.loop_polls() || !io.try_take()) return;
  epoll_event events[kPollBatch];
  RuntimeState& rt = *w.state;
  const int n = io.fetch(rt.io_registry, events, kPollBatch, nullptr);
  deliver_on_worker(rt.work, rt.wake_fd, io, events, n);
  io.leave(/*watch=*/true);
}

void worker_loop(WorkerStart& w) {
  WorkerRegistry& reg = *w.registry;
  RuntimeState& rt = *w.state;
  IoPolling& io = reg.io;
  bool was_woken = false;
  unsigned since_poll = 0;
  for (;;) {
    if (Task* task = find_task(w)) {
      run_found(w, task, was_woken);
      if (++since_poll == kPollEvery) {
        since_poll = 0;
        poll_now(w);
      }
      continue;
    }
    if (rt.work.workers_shutdown.load(std::memory_order_acquire)) break;
    // Announce, then re-check: a pusher that missed the announcement pushed
    // before it, so the re-check sees the task.
    reg.idle[w.index].store(true, std::memory_order_seq_cst);
    reg.sleeping.fetch_add(1, std::memory_order_seq_cst);
    if (Task* task = find_task(w)) {
      if (!withdraw_announcement(w)) {
        // A waker claimed us meanwhile and handed us its searching unit.
        reg.searching.fetch_sub(1, std::memory_order_seq_cst);
      }
      run_found(w, task, was_woken);
      continue;
    }
    if (rt.work.workers_shutdown.load(std::memory_order_acquire)) {
      withdraw_announcement(w);
      break;
    }
    if (was_woken) {
      reg.searching.fetch_sub(1, std::memory_order_seq_cst);
      was_woken = false;
      if (Task* task = take_global(rt.work.injector)) {
        if (!withdraw_announcement(w)) reg.searching.fetch_sub(1, std::memory_order_seq_cst);
        task->run(rt);
        continue;
      }
    }
    // Sleep: in a poll of the readiness set when no other worker polls it,
    // else on the parker. Either way an unpark ends the sleep.
    epoll_event events[kPollBatch];
    int polled = -1;
    if (io.enabled() && !io.loop_polls() && io.try_take()) {
      polled = io.fetch(rt.io_registry, events, kPollBatch, w.parker.get());
    } else {
      PyThreadState* saved = PyEval_SaveThread();
      w.parker->park();
      PyEval_RestoreThread(saved);
    }
    // A failed withdrawal means a waker claimed us (and already lowered
    // `sleeping`): we now own one searching unit.
    was_woken = !withdraw_announcement(w);
    if (polled >= 0) {
      // Withdrawn first: the coroutines resumed here must not wake this
      // worker as an idle one.
      deliver_on_worker(rt.work, rt.wake_fd, io, events, polled);
      io.leave(/*watch=*/true);
      since_poll = 0;
      // What it resumed is in this worker's own queue, which nobody else
      // runs if it stops now: it looks for work once more before stopping.
      if (polled > 0) continue;
    }
    if (rt.work.workers_shutdown.load(std::memory_order_acquire)) return;  // unit kept, as designed
  }
  if (was_woken) reg.searching.fetch_sub(1, std::memory_order_seq_cst);
}

void* worker_main(void* arg) {
  std::unique_ptr<WorkerStart> w(static_cast<WorkerStart*>(arg));
  PyGILState_STATE gil = PyGILState_Ensure();
  current_worker = {&w->state->work, &w->queue};
  worker_loop(*w);
  current_worker = {};
  // A worker that noticed the shutdown while it still had work leaves it
  // here: dropped without being run, while still attached.
  w->queue.drain([](Task* t) { drop_task(t); });
  w->runtime.reset();
  w->parker.reset();
  std::shared_ptr<LiveWorkers> live = std::move(w->live);
  PyGILState_Release(gil);
  {
    std::lock_guard<std::mutex> lock(live->mutex);
    --live->count;
  }
  live->exited.notify_one();
  return nullptr;
}

bool spawn_detached(WorkerStart* start) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, worker_main, start);
  pthread_attr_destroy(&attr);
  return err == 0;
}

}  // namespace

std::shared_ptr<LiveWorkers> start_workers(RuntimeState& rt, PyObject* runtime, IoPollFds io_fds) {
  const size_t n = rt.threads;
  std::vector<LocalQueue<Task>> queues(n);
  std::vector<Stealer<Task>> stealers;
  std::vector<std::shared_ptr<Parker>> parkers;
  stealers.reserve(n);
  parkers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    stealers.push_back(queues[i].stealer());
    parkers.push_back(std::make_shared<Parker>(io_fds.kick_fd));
  }
  auto registry = Shared<WorkerRegistry>::make(std::move(stealers), parkers, io_fds);
  rt.work.workers_shutdown.store(false, std::memory_order_release);
  rt.work.workers.store(registry);
  auto live = std::make_shared<LiveWorkers>(n);
  for (size_t i = 0; i < n; ++i) {
    auto* start = new WorkerStart{i, registry, Ref::borrow(runtime), &rt, parkers[i], live,
                                  std::move(queues[i])};
    if (!spawn_detached(start)) {
      delete start;
      {
        std::lock_guard<std::mutex> lock(live->mutex);
        live->count -= n - i;  // the workers that never started
      }
      stop_workers(rt.work, *live);
      return nullptr;
    }
  }
  return live;
}

void stop_workers(RunQueues& queues, LiveWorkers& live) {
  queues.workers_shutdown.store(true, std::memory_order_seq_cst);
  if (Shared<WorkerRegistry> reg = queues.workers.load()) {
    for (const auto& parker : reg->parkers) parker->unpark();
  }
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(live.mutex);
    live.exited.wait(lock, [&live] { return live.count == 0; });
  }
  PyEval_RestoreThread(saved);
  queues.workers.clear();
}

}  // namespace velmora
