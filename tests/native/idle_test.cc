#include "work/idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.h"
#include "work/parker.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A pool of worker threads that run the idle/search protocol exactly as the
// runtime's workers do (work/worker_pool.cc), over a queue that is just a
// count of pending tasks. A lost wake-up shows as a task that stays pending
// while every worker sleeps.
class Pool {
 public:
  explicit Pool(size_t n) : idle_(n) {
    for (size_t i = 0; i < n; ++i) parkers_.push_back(std::make_unique<Parker>());
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
  }

  ~Pool() { stop(); }

  // What schedule() does: push, then wake. The push is a seq_cst
  // read-modify-write here, which orders it before the wake's reads as the
  // runtime's fence does after its weaker pushes (a fence ThreadSanitizer
  // would not model).
  void push(WakeMode mode) {
    pending_.fetch_add(1, std::memory_order_seq_cst);
    idle_.wake_one(mode, unparker());
  }

  long consumed() const { return consumed_.load(std::memory_order_acquire); }
  const IdleWorkers& idle() const { return idle_; }

  // What stop_workers() does: raise the flag, unpark everyone, join.
  void stop() {
    if (stopped_.exchange(true)) return;
    shutdown_.store(true, std::memory_order_seq_cst);
    for (auto& p : parkers_) p->unpark();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Unparker {
    Pool* pool;
    void operator()(size_t i) const { pool->parkers_[i]->unpark(); }
  };
  Unparker unparker() { return Unparker{this}; }

  // One pending task, or null. Looking at an empty queue yields before it
  // answers, which widens the window in which a push can slip in between a
  // worker's last look and its announcement: the window the protocol closes.
  const int* take() {
    long n = pending_.load(std::memory_order_seq_cst);
    while (n > 0) {
      if (pending_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return &kTask;
    }
    std::this_thread::yield();
    return nullptr;
  }

  void run() { consumed_.fetch_add(1, std::memory_order_acq_rel); }

  bool shutting_down() const { return shutdown_.load(std::memory_order_acquire); }

  void worker_loop(size_t i) {
    IdleSlot slot(idle_, i);
    auto find = [this] { return take(); };
    for (;;) {
      if (find()) {
        slot.found(unparker());
        run();
        continue;
      }
      if (shutting_down()) break;
      if (slot.announce_then_recheck(find)) {
        slot.found(unparker());
        run();
        continue;
      }
      if (shutting_down()) {
        slot.withdraw();
        break;
      }
      if (slot.give_up_search(find)) {
        run();
        continue;
      }
      parkers_[i]->park();
      slot.woke();
      if (shutting_down()) return;
    }
    slot.leave();
  }

  static constexpr int kTask = 0;
  IdleWorkers idle_;
  std::vector<std::unique_ptr<Parker>> parkers_;
  std::vector<std::thread> threads_;
  std::atomic<long> pending_{0};
  std::atomic<long> consumed_{0};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> stopped_{false};
};

// Waits for `done` (polling); false if it has not happened within `limit`.
// A bound for a hang, not a speed check: a task left behind never runs.
template <class Done>
bool wait_for(Done&& done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One task at a time, each pushed just as the worker that ran the previous
// one goes back to sleep. Without the worker's second look after its
// announcement, a push that lands between its last look and the
// announcement reads `sleeping` as 0, wakes nobody, and the task stays
// queued for good.
TEST(Idle, TaskPushedAsTheWorkerGoesToSleepIsRun) {
  for (size_t workers : {1u, 2u}) {
    const long rounds = testing::scale(20000, 2000);
    Pool pool(workers);
    testing::run_bounded(
        "push as the worker sleeps",
        [&] {
          for (long r = 0; r < rounds; ++r) {
            pool.push(WakeMode::Normal);
            ASSERT_TRUE(wait_for([&] { return pool.consumed() == r + 1; }))
                << "task " << r << " never ran with " << workers
                << " worker(s): its push woke nobody while they went to sleep";
          }
        },
        120s);
    pool.stop();
  }
}

// Many pushers, normal and forced wakes, several workers. Every task runs,
// and once all is quiet every worker sleeps with its announcement counted
// once and no searching unit left over: a claim and a withdrawal that both
// took the same announcement, or a unit given back twice or never, leaves
// `sleeping` or `searching` off (a double decrement wraps around).
TEST(Idle, StressEveryTaskRunsAndTheCountsSettle) {
  constexpr size_t kWorkers = 4;
  constexpr int kPushers = 3;
  const long per_pusher = testing::scale(20000, 2000);
  Pool pool(kWorkers);
  testing::run_bounded(
      "idle stress",
      [&] {
        std::vector<std::thread> pushers;
        for (int p = 0; p < kPushers; ++p) {
          pushers.emplace_back([&pool, per_pusher] {
            for (long i = 0; i < per_pusher; ++i) {
              pool.push(i % 7 == 0 ? WakeMode::Forced : WakeMode::Normal);
            }
          });
        }
        for (auto& t : pushers) t.join();
        const long total = per_pusher * kPushers;
        ASSERT_TRUE(wait_for([&] { return pool.consumed() == total; }))
            << pool.consumed() << " of " << total << " tasks ran";
        ASSERT_TRUE(wait_for([&] {
          return pool.idle().sleeping() == kWorkers && pool.idle().searching() == 0;
        })) << "sleeping "
            << pool.idle().sleeping() << " (expected " << kWorkers << "), searching "
            << pool.idle().searching() << " (expected 0)";
      },
      120s);
  pool.stop();
}

}  // namespace
}  // namespace velmora
