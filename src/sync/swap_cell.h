// Swap cell: an atomically replaceable shared reference. Readers never lock
// or block; a replaced holder is released only after every reader that could
// still see it has finished.
#pragma once

#include <atomic>

#include "sync/rcu.h"
#include "sync/shared.h"

namespace velmora {

template <typename T>
class SwapCell {
 public:
  SwapCell() = default;
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;
  // No reader can exist once the owner is being destroyed.
  ~SwapCell() {
    if (T* p = ptr_.load(std::memory_order_relaxed)) p->release();
  }

  // A counted share of the current holder (empty when the cell is empty).
  Shared<T> load() const {
    RcuReadGuard guard;
    T* p = ptr_.load(std::memory_order_acquire);
    if (p) p->acquire();
    return Shared<T>::adopt(p);
  }

  // Calls fn(T* or nullptr) inside a read-side section without touching the
  // reference count: the hot path for readers that only peek.
  template <typename F>
  decltype(auto) with(F&& fn) const {
    RcuReadGuard guard;
    return fn(ptr_.load(std::memory_order_acquire));
  }

  // Publishes `value` and returns the previous holder once no reader can see
  // it any more. Acq_rel: release publishes the new holder's contents, acquire
  // lets the caller use the old one.
  Shared<T> swap(Shared<T> value) {
    T* old = ptr_.exchange(value.leak(), std::memory_order_acq_rel);
    if (old) rcu_wait_for_readers();
    return Shared<T>::adopt(old);
  }

  void store(Shared<T> value) { swap(std::move(value)); }
  void clear() { swap(Shared<T>()); }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace velmora
