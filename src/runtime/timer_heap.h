// Binary min-heap of timers keyed on entry.deadline alone.
//
// Entry is any movable type with a `u128 deadline` member. Ties are not
// ordered among themselves. Not thread-safe: the owner holds its lock.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace velmora {

template <class Entry>
class TimerHeap {
 public:
  TimerHeap() { heap_.reserve(kInitialReserve); }

  void push(Entry&& entry) {
    heap_.push_back(std::move(entry));
    sift_up(heap_.size() - 1);
  }

  // Removes every entry with deadline <= now, earliest first, calling
  // fn(Entry&&) for each. The heap is consistent during each call, so fn
  // may push; an entry it pushes that is already due is taken in this same
  // call. Returns the count.
  template <class Fn>
  std::size_t pop_due(u128 now, Fn&& fn) {
    std::size_t n = 0;
    while (!heap_.empty() && heap_.front().deadline <= now) {
      Entry due = std::move(heap_.front());
      if (heap_.size() > 1) { heap_.front() = std::move(heap_.back()); }
      heap_.pop_back();
      if (!heap_.empty()) { sift_down(0); }
      fn(std::move(due));
      ++n;
    }
    return n;
  }

  std::optional<u128> earliest() const {
    if (heap_.empty()) { return std::nullopt; }
    return heap_.front().deadline;
  }

  std::size_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }

  // Every entry, in no particular order; the heap is left empty.
  std::vector<Entry> take_all() {
    std::vector<Entry> out;
    out.swap(heap_);
    heap_.reserve(kInitialReserve);
    return out;
  }

 private:
  static constexpr std::size_t kInitialReserve = 32;

  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(heap_[i].deadline < heap_[parent].deadline)) { break; }
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  void sift_down(std::size_t i) {
    const std::size_t n = heap_.size();
    for (;;) {
      const std::size_t left = 2 * i + 1;
      if (left >= n) { break; }
      std::size_t smallest = left;
      const std::size_t right = left + 1;
      if (right < n && heap_[right].deadline < heap_[left].deadline) { smallest = right; }
      if (!(heap_[smallest].deadline < heap_[i].deadline)) { break; }
      std::swap(heap_[i], heap_[smallest]);
      i = smallest;
    }
  }

  std::vector<Entry> heap_;
};

}  // namespace velmora
