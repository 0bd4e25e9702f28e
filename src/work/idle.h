// The idle/search protocol: which workers sleep, and how a push wakes at most
// one of them without ever leaving a task queued while every worker sleeps.
//
// Three pieces of shared state:
//   idle[i]    true from worker i's announcement that it is about to sleep
//              until the worker withdraws it or a waker claims it: one CAS
//              true->false each, so exactly one of them takes it back;
//   sleeping   announcements not yet withdrawn or claimed;
//   searching  units of "someone is looking for work": a waker takes one
//              before it claims a worker and hands it to the worker it
//              unparks, which gives it back once it has found a task or
//              given up. While one is out, a normal wake leaves the work to
//              that searcher, who passes the search on if it finds work.
//
// The lost wake-up this prevents: a pusher that reads `sleeping` before a
// worker's announcement is visible wakes nobody, while that worker, which
// looked at the queues before the push, goes to sleep. Both sides therefore
// write, then read the other's variable, all sequentially consistent (a
// store->load pattern): the pusher pushes, fences and reads `sleeping`; the
// worker announces, then looks at the queues again before it sleeps. One of
// them sees the other: either the pusher sees the announcement and wakes the
// worker, or the worker's second look finds the task.
//
// Kept apart from the pool's threads and Python so that it can be tested on
// its own: `unpark(i)` is how a waker wakes worker i.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace velmora {

enum class WakeMode {
  Normal,  // nobody when a worker is already searching
  Forced,  // one more worker even then
};

class IdleWorkers {
 public:
  explicit IdleWorkers(size_t n) : idle_(new std::atomic<bool>[n]), size_(n) {
    for (size_t i = 0; i < n; ++i) idle_[i].store(false);
  }
  IdleWorkers(const IdleWorkers&) = delete;
  IdleWorkers& operator=(const IdleWorkers&) = delete;

  size_t size() const { return size_; }
  size_t sleeping() const { return sleeping_.load(std::memory_order_seq_cst); }
  size_t searching() const { return searching_.load(std::memory_order_seq_cst); }

  // Waker side, after its push and a seq_cst fence: wakes one sleeping worker,
  // unless none sleeps or (Normal) one is already searching.
  template <class Unpark>
  void wake_one(WakeMode mode, Unpark&& unpark) {
    if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
    if (mode == WakeMode::Normal) {
      size_t expected = 0;
      // Someone already searches: it will pass the search on if it finds work.
      if (!searching_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return;
    } else {
      searching_.fetch_add(1, std::memory_order_seq_cst);
    }
    claim_and_unpark(unpark);
  }

  // With a searching unit taken: claims the lowest-index idle worker and
  // unparks it, handing it the unit; when none can be claimed, gives the
  // unit back.
  template <class Unpark>
  void claim_and_unpark(Unpark&& unpark) {
    for (size_t i = 0; i < size_; ++i) {
      bool expected = true;
      if (idle_[i].compare_exchange_strong(expected, false, std::memory_order_seq_cst)) {
        // Lowered by the claimer, so that `sleeping` counts only workers
        // nobody is waking yet.
        sleeping_.fetch_sub(1, std::memory_order_seq_cst);
        unpark(i);
        return;
      }
    }
    searching_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Worker side. Announces worker `i` idle: the flag first, then the count,
  // so that a waker that sees the count finds a flag to claim.
  void announce(size_t i) {
    idle_[i].store(true, std::memory_order_seq_cst);
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
  }

  // Takes worker `i`'s announcement back; true when the worker did. False:
  // a waker claimed it first, lowered `sleeping` and handed it a searching
  // unit.
  bool withdraw(size_t i) {
    bool expected = true;
    if (idle_[i].compare_exchange_strong(expected, false, std::memory_order_seq_cst)) {
      sleeping_.fetch_sub(1, std::memory_order_seq_cst);
      return true;
    }
    return false;
  }

  // A woken worker found a task: it stops searching and, if it was the last
  // searcher while others sleep, wakes one more so that work keeps spreading
  // (it found one task; more may be queued behind it).
  template <class Unpark>
  void end_search(Unpark&& unpark) {
    if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        sleeping_.load(std::memory_order_seq_cst) != 0) {
      size_t expected = 0;
      if (searching_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
        claim_and_unpark(unpark);
      }
    }
  }

  // Gives a searching unit back without waking anyone.
  void give_back_search() { searching_.fetch_sub(1, std::memory_order_seq_cst); }

 private:
  const std::unique_ptr<std::atomic<bool>[]> idle_;
  const size_t size_;
  std::atomic<size_t> sleeping_{0};
  std::atomic<size_t> searching_{0};
};

// One worker's side of the protocol, in the order its loop takes the steps.
// It remembers whether the worker was woken by a claim, that is whether it
// holds a searching unit. Owned by the worker's thread.
class IdleSlot {
 public:
  IdleSlot(IdleWorkers& workers, size_t index) : workers_(workers), index_(index) {}

  // The worker found a task and is about to run it: a woken worker ends its
  // search first, so that another can be woken for the work behind it.
  template <class Unpark>
  void found(Unpark&& unpark) {
    if (woken_) workers_.end_search(unpark);
    woken_ = false;
  }

  // The worker found nothing and would sleep. Announce, then look again with
  // `find` (see the header comment: without this second look a task pushed
  // just before the announcement would wait until some other push). Returns
  // what `find` found, the announcement then taken back, or null: announced,
  // go on towards sleep.
  template <class Find>
  auto announce_then_recheck(Find&& find) -> decltype(find()) {
    workers_.announce(index_);
    auto task = find();
    // A claim that landed meanwhile handed us a unit for a search we no longer
    // need: give it back (a pending woken_ unit is ended by `found`).
    if (task && !workers_.withdraw(index_)) workers_.give_back_search();
    return task;
  }

  // Announced and about to sleep. A woken worker that found nothing gives its
  // unit back, so that the next push can wake someone, and then takes one
  // last look at `find` (the global queue) for what was pushed while it held
  // the unit: those pushes woke nobody. Returns that task, the announcement
  // taken back, or null: go to sleep.
  template <class Find>
  auto give_up_search(Find&& find) -> decltype(find()) {
    if (!woken_) return nullptr;
    workers_.give_back_search();
    woken_ = false;
    auto task = find();
    if (task && !workers_.withdraw(index_)) workers_.give_back_search();
    return task;
  }

  // The worker's sleep ended: it takes its announcement back. A failed
  // withdrawal means a waker claimed it and it now holds a searching unit.
  void woke() { woken_ = !workers_.withdraw(index_); }

  // Announced, but stopping instead of sleeping.
  void withdraw() { workers_.withdraw(index_); }

  // The worker leaves its loop (not after a sleep that ended in shutdown:
  // there the unit is kept, nobody searches any more).
  void leave() {
    if (woken_) workers_.give_back_search();
    woken_ = false;
  }

 private:
  IdleWorkers& workers_;
  const size_t index_;
  bool woken_ = false;
};

class WorkerRegistry;

// Wakes one parked worker of a running pool (see IdleWorkers::wake_one); the
// caller has pushed its task and issued a seq_cst fence.
void wake_idle_worker(WorkerRegistry& reg, WakeMode mode);

}  // namespace velmora
