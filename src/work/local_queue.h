// Per-worker work-stealing deque of opaque task pointers.
//
// The owning worker pushes and pops at the back (LIFO, cache-warm); other
// workers steal one task at a time from the front (oldest first).
//
// Hand-written Chase-Lev deque following Le, Pop, Cohen, Zappa Nardelli,
// "Correct and Efficient Work-Stealing for Weak Memory Models" (PPoPP 2013).
// Debian's xenium 0.0.2 chase_work_stealing_deque hands out wrong entries
// once it grows after its indices have wrapped around the ring, and no other
// Debian library provides a work-stealing deque.
//
// Memory orders. The paper uses relaxed accesses plus standalone fences; we
// put the ordering on the accesses themselves instead. On x86-64 and AArch64
// this costs the same (a seq_cst store is the full barrier the fence was),
// and ThreadSanitizer models ordered accesses but not standalone fences, so
// the TSan build checks the real synchronisation rather than a lookalike.
//  * bottom is only written by the owner. Every write of it is at least
//    release, so a stealer that acquires any value of bottom also sees the
//    slot writes (and the tasks' contents) that preceded it.
//  * pop() decrements bottom and then reads top, steal() reads top and then
//    bottom: a store->load pattern (Dekker) that needs seq_cst on both sides
//    so the owner and a stealer cannot both take the last task.
//  * top only moves forward, by seq_cst CAS, which is what arbitrates
//    between the owner and stealers for the last task and among stealers.
//  * slots are atomics accessed relaxed: a stealer may read a slot that the
//    owner is rewriting, but it then loses the CAS on top and discards it.
//  * the buffer pointer is published with release after copying the live
//    tasks into it and read with acquire by stealers.
//
// Indices are signed 64-bit and never wrap in practice (2^63 pushes); the
// ring position is index & (capacity - 1).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

enum class StealStatus : std::uint8_t {
  Empty,    // nothing to steal
  Success,  // item holds the stolen task
  Retry,    // lost a race with the owner or another stealer; may try again
};

template <class T>
struct StealResult {
  StealStatus status = StealStatus::Empty;
  T* item = nullptr;  // non-null iff status == Success

  bool success() const noexcept { return status == StealStatus::Success; }
  bool empty() const noexcept { return status == StealStatus::Empty; }
  bool retry() const noexcept { return status == StealStatus::Retry; }
};

namespace detail {

template <class T>
class DequeBuffer {
 public:
  explicit DequeBuffer(std::int64_t capacity)
      : mask_(capacity - 1), slots_(new std::atomic<T*>[static_cast<std::size_t>(capacity)]) {
    assert(capacity > 0 && (capacity & (capacity - 1)) == 0);
  }

  std::int64_t capacity() const noexcept { return mask_ + 1; }

  T* get(std::int64_t i) const noexcept {
    return slots_[static_cast<std::size_t>(i & mask_)].load(std::memory_order_relaxed);
  }
  void put(std::int64_t i, T* item) noexcept {
    slots_[static_cast<std::size_t>(i & mask_)].store(item, std::memory_order_relaxed);
  }

 private:
  std::int64_t mask_;
  std::unique_ptr<std::atomic<T*>[]> slots_;
};

template <class T>
class DequeCore {
 public:
  static constexpr std::int64_t kInitialCapacity = 64;

  DequeCore() {
    auto first = std::make_unique<DequeBuffer<T>>(kInitialCapacity);
    buffer_.store(first.get(), std::memory_order_relaxed);
    buffers_.push_back(std::move(first));
  }
  DequeCore(const DequeCore&) = delete;
  DequeCore& operator=(const DequeCore&) = delete;

  // Owner only.
  void push(T* item) {
    assert(item != nullptr);
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    // acquire: pairs with stealers' CAS so the slots they vacated are
    // not reused before they finished reading them.
    const std::int64_t t = top_.load(std::memory_order_acquire);
    DequeBuffer<T>* buf = buffer_.load(std::memory_order_relaxed);
    if (b - t > buf->capacity() - 1) { buf = grow(buf, t, b); }
    buf->put(b, item);
    // release: publishes the slot write (and the task) to stealers.
    bottom_.store(b + 1, std::memory_order_release);
  }

  // Owner only.
  T* pop() noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    DequeBuffer<T>* buf = buffer_.load(std::memory_order_relaxed);
    // seq_cst store then seq_cst load of top: see the header comment.
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    T* item = buf->get(b);
    if (t == b) {
      // Last task: race stealers for it on top.
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        item = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return item;
  }

  // Any thread.
  StealResult<T> steal() noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) { return {StealStatus::Empty, nullptr}; }
    // acquire: pairs with the release store in grow() so a new buffer is
    // seen with its copied contents.
    DequeBuffer<T>* buf = buffer_.load(std::memory_order_acquire);
    T* item = buf->get(t);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return {StealStatus::Retry, nullptr};
    }
    return {StealStatus::Success, item};
  }

  std::size_t size() const noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_relaxed);
    return b > t ? static_cast<std::size_t>(b - t) : 0;
  }

 private:
  DequeBuffer<T>* grow(DequeBuffer<T>* old, std::int64_t t, std::int64_t b) {
    auto bigger = std::make_unique<DequeBuffer<T>>(old->capacity() * 2);
    for (std::int64_t i = t; i < b; ++i) { bigger->put(i, old->get(i)); }
    DequeBuffer<T>* raw = bigger.get();
    // A stealer may have loaded the old buffer pointer and still be about
    // to read from it; there is no cheap way to know when it is done, so
    // old buffers are kept until the deque dies. Their total size is
    // below the current buffer's, so this at most doubles the footprint.
    buffers_.push_back(std::move(bigger));
    buffer_.store(raw, std::memory_order_release);
    return raw;
  }

  // top and bottom on separate cache lines: stealers hammer top, the owner
  // bottom.
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::atomic<DequeBuffer<T>*> buffer_{nullptr};
  std::vector<std::unique_ptr<DequeBuffer<T>>> buffers_;  // owner only; current + retired
};

}  // namespace detail

template <class T>
class Stealer;

// Owner handle: exactly one thread may use it at a time. Move-only.
// The deque does not own the tasks: drain() whatever is left before dropping
// the last handle, or it is forgotten.
template <class T>
class LocalQueue {
 public:
  LocalQueue() : core_(std::make_shared<detail::DequeCore<T>>()) {}
  LocalQueue(LocalQueue&&) noexcept = default;
  LocalQueue& operator=(LocalQueue&&) noexcept = default;
  LocalQueue(const LocalQueue&) = delete;
  LocalQueue& operator=(const LocalQueue&) = delete;

  // item must not be null. May allocate (when the ring grows).
  void push(T* item) { core_->push(item); }

  // Newest task, or nullptr when empty.
  T* pop() noexcept { return core_->pop(); }

  // Pops until empty, calling fn(T*) for each task. Returns the count.
  template <class Fn>
  std::size_t drain(Fn&& fn) {
    std::size_t n = 0;
    while (T* item = core_->pop()) {
      fn(item);
      ++n;
    }
    return n;
  }

  // Approximate while stealers run.
  std::size_t size() const noexcept { return core_->size(); }
  bool empty() const noexcept { return core_->size() == 0; }

  Stealer<T> stealer() const noexcept { return Stealer<T>(core_); }

 private:
  std::shared_ptr<detail::DequeCore<T>> core_;
};

// Steal handle: copyable, usable from any thread, keeps the deque alive.
template <class T>
class Stealer {
 public:
  // Oldest task, Empty, or Retry when it lost a race.
  StealResult<T> steal() const noexcept { return core_->steal(); }

  // Approximate.
  std::size_t size() const noexcept { return core_->size(); }
  bool empty() const noexcept { return core_->size() == 0; }

 private:
  friend class LocalQueue<T>;
  explicit Stealer(std::shared_ptr<detail::DequeCore<T>> core) noexcept : core_(std::move(core)) {}

  std::shared_ptr<detail::DequeCore<T>> core_;
};

}  // namespace velmora
