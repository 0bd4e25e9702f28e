#include "work/worker_pool.h"

#include <pthread.h>

#include <vector>

#include "binding/ref.h"
#include "runtime/runtime_state.h"
#include "work/current_worker.h"
#include "work/held_unparks.h"
#include "work/idle.h"
#include "work/io_polling.h"
#include "work/schedule.h"

namespace velmora {

namespace {

// A worker thread's own record, made by start_workers and owned by the
// thread from its first instruction to its last.
struct Worker {
  Worker(size_t index, Shared<WorkerRegistry> registry, Ref runtime, RuntimeState* state,
         std::shared_ptr<Parker> parker, std::shared_ptr<LiveWorkers> live, LocalQueue<Task> queue)
      : index(index),
        registry(std::move(registry)),
        runtime(std::move(runtime)),
        state(state),
        parker(std::move(parker)),
        live(std::move(live)),
        queue(std::move(queue)),
        idle(this->registry->idle, index),
        stats(state->work.worker_stats.get()[index]) {}

  const size_t index;
  const Shared<WorkerRegistry> registry;
  Ref runtime;  // keeps the record alive while the worker runs
  RuntimeState* const state;
  std::shared_ptr<Parker> parker;
  std::shared_ptr<LiveWorkers> live;
  LocalQueue<Task> queue;
  // This worker's side of the idle/search protocol.
  IdleSlot idle;
  // Tasks taken since the last fairness turn.
  uint32_t ticks = 0;
  // This worker's counts (the table is made before the pool starts), looked
  // up once rather than at every task.
  WorkerStats& stats;
};

// Every this many tasks a worker looks at the global queue and at the
// oldest task of its own queue before its newest: coroutines that keep
// waking each other on one worker would otherwise starve timers, readiness,
// signals and everything queued behind them for good. At the same turn it
// notices a shutdown even while it still has work, so coroutines that
// never stop queuing more work cannot keep the pool alive.
constexpr uint32_t FAIRNESS_INTERVAL = 61;

Task* find_task(Worker& w) {
  if (++w.ticks >= FAIRNESS_INTERVAL) {
    w.ticks = 0;
    if (w.state->work.workers_shutdown.load(std::memory_order_acquire)) return nullptr;
    if (Task* t = take_global(w.state->work, w.stats)) return t;
    for (;;) {
      StealResult<Task> r = w.registry->stealers[w.index].steal();
      if (r.success()) return r.item;
      if (r.empty()) break;
    }
  }
  if (Task* t = w.queue.pop()) return t;
  if (Task* t = take_global(w.state->work, w.stats)) return t;
  const auto& stealers = w.registry->stealers;
  for (size_t i = 0; i < stealers.size(); ++i) {
    if (i == w.index) continue;
    for (;;) {
      StealResult<Task> r = stealers[i].steal();
      if (r.success()) {
        bump_own(w.stats.steals);
        return r.item;
      }
      if (r.empty()) break;
    }
  }
  return nullptr;
}

// Inlined by hand: it runs once per task, and once it also counts the task
// the compiler no longer inlines it on its own; the call then costs more
// than the count.
[[gnu::always_inline]] inline void run_found(Worker& w, Task* task) {
  WorkerRegistry& reg = *w.registry;
  w.idle.found([&reg](size_t i) { HeldUnparks::unpark(reg.parkers[i]); });
  bump_own(w.stats.tasks_run);
  task->run(*w.state);
}

// Events taken per poll of the readiness set.
constexpr int kPollBatch = 64;
// A worker that keeps finding tasks looks at the readiness set after every
// this many, so that it is not left unwatched while no worker runs dry.
constexpr unsigned kPollEvery = 61;

void poll_now(Worker& w) {
  IoPolling& io = w.registry->io;
  if (!io.enabled() || io.loop_polls() || !io.try_take()) return;
  epoll_event events[kPollBatch];
  RuntimeState& rt = *w.state;
  const int n = io.fetch(rt.io_registry, events, kPollBatch, nullptr);
  deliver_on_worker(rt.work, rt.wake_fd, io, events, n);
  io.leave(/*watch=*/true);
}

void worker_loop(Worker& w) {
  RuntimeState& rt = *w.state;
  IoPolling& io = w.registry->io;
  BacklogSpread& spread = w.registry->spread;
  unsigned since_poll = 0;
  for (;;) {
    if (Task* task = find_task(w)) {
      run_found(w, task);
      if (spread.pending(w.index)) {
        // A lone task left is this worker's own next one: a peer woken for
        // it would find it gone.
        const size_t queued = w.queue.size();
        if (queued == 0) {
          spread.drained(w.index);
        } else if (queued > 1 && spread.due(w.index)) {
          wake_peer(rt.work);
        }
      }
      if (++since_poll == kPollEvery) {
        since_poll = 0;
        poll_now(w);
      }
      continue;
    }
    // Its queue ran dry: any backlog it had is gone. (Should the loop have
    // claimed it meanwhile, its wake finds nothing, as any late wake.)
    if (spread.pending(w.index)) spread.drained(w.index);
    if (rt.work.workers_shutdown.load(std::memory_order_acquire)) break;
    if (Task* task = w.idle.announce_then_recheck([&w] { return find_task(w); })) {
      run_found(w, task);
      continue;
    }
    if (rt.work.workers_shutdown.load(std::memory_order_acquire)) {
      w.idle.withdraw();
      break;
    }
    if (Task* task = w.idle.give_up_search([&w] { return take_global(w.state->work, w.stats); })) {
      bump_own(w.stats.tasks_run);
      task->run(rt);
      continue;
    }
    // Sleep: in a poll of the readiness set when no other worker polls it,
    // else on the parker. Either way an unpark ends the sleep.
    bump_own(w.stats.parks);
    epoll_event events[kPollBatch];
    int polled = -1;
    if (io.enabled() && !io.loop_polls() && io.try_take()) {
      polled = io.fetch(rt.io_registry, events, kPollBatch, w.parker.get());
    } else {
      PyThreadState* saved = PyEval_SaveThread();
      w.parker->park();
      PyEval_RestoreThread(saved);
    }
    w.idle.woke();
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
  w.idle.leave();
}

void* worker_main(void* arg) {
  std::unique_ptr<Worker> w(static_cast<Worker*>(arg));
  PyGILState_STATE gil = PyGILState_Ensure();
  current_worker = {&w->state->work, &w->queue, &w->stats, w->registry.get(), w->index};
  worker_loop(*w);
  current_worker = {};
  // A worker that noticed the shutdown while it still had work leaves it
  // here, while still attached: dropped without being run when the run
  // ends, handed to the global queue (which keeps its tasks for the next
  // pool) when the loop only stops to be restarted at once, after a signal
  // interrupted its wait: a coroutine queued here must not be lost then.
  RunQueues& queues = w->state->work;
  if (queues.keep_local_tasks.load(std::memory_order_relaxed)) {
    w->queue.drain([&queues](Task* t) { push_global(queues, t); });
  } else {
    w->queue.drain([](Task* t) { drop_task(t); });
  }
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

// Joinable, and joined by stop_workers: a worker still runs thread-local
// destructors (the global queue's reclamation records among them) after it
// has counted itself out, and the pool is only gone once those are done.
bool spawn_worker(Worker* worker, pthread_t* thread) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  int err = pthread_create(thread, &attr, worker_main, worker);
  pthread_attr_destroy(&attr);
  return err == 0;
}

}  // namespace

std::shared_ptr<LiveWorkers> start_workers(RuntimeState& rt, PyObject* runtime, IoPollFds io_fds,
                                           UniqueFd spread_timer) {
  const size_t n = rt.threads;
  if (!rt.work.worker_stats.ensure(n)) return nullptr;
  std::vector<LocalQueue<Task>> queues(n);
  std::vector<Stealer<Task>> stealers;
  std::vector<std::shared_ptr<Parker>> parkers;
  stealers.reserve(n);
  parkers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    stealers.push_back(queues[i].stealer());
    parkers.push_back(std::make_shared<Parker>(io_fds.kick_fd()));
  }
  auto registry = Shared<WorkerRegistry>::make(std::move(stealers), parkers, std::move(io_fds),
                                               std::move(spread_timer));
  rt.work.workers_shutdown.store(false, std::memory_order_release);
  rt.work.workers.store(registry);
  auto live = std::make_shared<LiveWorkers>(n);
  for (size_t i = 0; i < n; ++i) {
    auto* worker =
        new Worker(i, registry, Ref::borrow(runtime), &rt, parkers[i], live, std::move(queues[i]));
    pthread_t thread;
    if (!spawn_worker(worker, &thread)) {
      delete worker;
      {
        std::lock_guard<std::mutex> lock(live->mutex);
        live->count -= n - i;  // the workers that never started
      }
      stop_workers(rt.work, *live);
      return nullptr;
    }
    live->threads.push_back(thread);
  }
  return live;
}

void stop_workers(RunQueues& queues, LiveWorkers& live, bool keep_local_tasks) {
  // Relaxed: published by the seq_cst store below, which every worker loads
  // with acquire before it leaves.
  queues.keep_local_tasks.store(keep_local_tasks, std::memory_order_relaxed);
  queues.workers_shutdown.store(true, std::memory_order_seq_cst);
  if (Shared<WorkerRegistry> reg = queues.workers.load()) {
    for (const auto& parker : reg->parkers) parker->unpark();
  }
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(live.mutex);
    live.exited.wait(lock, [&live] { return live.count == 0; });
  }
  for (pthread_t thread : live.threads) pthread_join(thread, nullptr);
  live.threads.clear();
  PyEval_RestoreThread(saved);
  queues.workers.clear();
}

}  // namespace velmora
