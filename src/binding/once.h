// A process-wide, lazily created Python object. Threads that find the value
// missing wait on a PyMutex, which detaches them from the interpreter while
// they wait; the thread that wins creates the object while attached.
#pragma once

#include <atomic>

#include "binding/python.h"

namespace velmora {

class OnceObject {
 public:
  // Returns the borrowed object, creating it with `make` (which returns a new
  // reference or nullptr with an exception set) the first time.
  template <typename Make>
  PyObject* get(Make&& make) {
    // Acquire pairs with the release store below: a reader that sees the
    // pointer sees a fully built object.
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    PyMutex_Lock(&lock_);
    PyObject* v = value_.load(std::memory_order_relaxed);
    if (v == nullptr) {
      v = make();
      if (v != nullptr) value_.store(v, std::memory_order_release);
    }
    PyMutex_Unlock(&lock_);
    return v;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  PyMutex lock_{};
};

}  // namespace velmora
