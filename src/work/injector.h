// Global run queue: unbounded lock-free MPMC FIFO of opaque task pointers.
//
// Thin wrapper over xenium's ramalhete_queue (an array-of-nodes FAA queue).
// Emptied nodes go through epoch-based reclamation: the popper that unlinks
// a node cannot free it while another thread may still be reading it. Epochs
// are the cheapest xenium scheme for short, frequent critical sections like
// these, and under ThreadSanitizer xenium strengthens the accesses paired
// with its fences to acquire/release, so TSan sees the real synchronisation.
//
// The queue does not own the tasks: whoever owns the Injector must drain()
// it before destroying it, otherwise the tasks left inside are forgotten.
// Its own nodes are always freed: linked ones by the destructor, retired
// ones by the reclaimer once no thread can still see them.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

// The reclaimer uses standalone fences, which GCC flags under -fsanitize=thread
// (-Wtsan). See above for why that is noise here.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#define VELMORA_QUIET_TSAN_FENCES 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <xenium/ramalhete_queue.hpp>
#include <xenium/reclamation/generic_epoch_based.hpp>
#if defined(VELMORA_QUIET_TSAN_FENCES)
#pragma GCC diagnostic pop
#undef VELMORA_QUIET_TSAN_FENCES
#endif

namespace velmora {

template <class T>
class Injector {
 public:
  Injector() = default;
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // item must not be null. Never blocks; may allocate a node.
  void push(T* item) {
    assert(item != nullptr);
    // Counted before it goes in, so the count never falls below the number
    // of tasks inside (see pop). Seq_cst: ordered with the pusher's wake
    // and the idle workers' re-check (work/idle.h).
    pending_.fetch_add(1, std::memory_order_seq_cst);
    queue_.push(item);
  }

  // Oldest task, or nullptr when empty. A push that has not returned yet
  // may be missed.
  T* pop() {
    // Workers look here several times per task they run and mostly find
    // nothing; an empty try_pop costs an epoch guard and the queue's head
    // and tail (a few hundred instructions), one load of the count does
    // not. Zero means no push has started that no pop has ended.
    if (pending_.load(std::memory_order_seq_cst) <= 0) return nullptr;
    T* item = nullptr;
    if (!queue_.try_pop(item)) return nullptr;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  // Pops until empty, calling fn(T*) for each task. Returns the count.
  template <class Fn>
  std::size_t drain(Fn&& fn) {
    std::size_t n = 0;
    while (T* item = pop()) {
      fn(item);
      ++n;
    }
    return n;
  }

 private:
  using Reclaimer = xenium::reclamation::generic_epoch_based<>;
  xenium::ramalhete_queue<T*, xenium::policy::reclaimer<Reclaimer>> queue_;
  // Pushes started minus pops that took a task: never below the tasks inside.
  std::atomic<std::int64_t> pending_{0};
};

}  // namespace velmora
