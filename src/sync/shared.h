// Intrusive reference counting for native records shared between threads
// (descriptors, registries, readiness and wait states).
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace velmora {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  // Relaxed: taking a new share needs no ordering, the holder already has one.
  void acquire() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Acq_rel: the last releaser must see every write made through other shares
  // before it destroys the record.
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  mutable std::atomic<size_t> refs_{1};
};

// One share of a RefCounted record. Records that hold Python references must
// only be released while the thread is attached to the interpreter.
template <typename T>
class Shared {
 public:
  Shared() = default;
  static Shared adopt(T* p) { return Shared(p); }
  template <typename... Args>
  static Shared make(Args&&... args) {
    return Shared(new T(std::forward<Args>(args)...));
  }

  Shared(const Shared& o) : p_(o.p_) {
    if (p_) p_->acquire();
  }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Shared& operator=(Shared o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Shared() {
    if (p_) p_->release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the share without releasing it.
  T* leak() { return std::exchange(p_, nullptr); }
  void reset() { Shared().swap_with(*this); }

 private:
  explicit Shared(T* p) : p_(p) {}
  void swap_with(Shared& o) { std::swap(p_, o.p_); }
  T* p_ = nullptr;
};

}  // namespace velmora
