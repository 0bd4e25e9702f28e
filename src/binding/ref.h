// Owned Python references.
#pragma once

#include <utility>

#include "binding/python.h"

namespace velmora {

// Owns one strong reference (or none). Dropping a Ref releases it, so a Ref
// may only be dropped while the thread is attached to the interpreter (see
// the destructor for the one exception).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  static Ref none() { return borrow(Py_None); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = obj_;
      obj_ = other.obj_;
      other.obj_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  // A thread that attaches again while the interpreter finalizes is ended by
  // CPython with pthread_exit, whose forced unwinding runs destructors with
  // no thread state: the reference is then left to the exiting process. The
  // thread state is looked for only once finalization has begun (which that
  // thread has seen before it is ended): the lookup goes through the
  // interpreter's thread-local, at several times the cost of the check.
  ~Ref() {
    if (obj_ != nullptr && !thread_being_ended()) Py_DECREF(obj_);
  }

  // True on a thread that CPython ends during finalization (see above).
  static bool thread_being_ended() {
    return Py_IsFinalizing() && PyThreadState_GetUnchecked() == nullptr;
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to Python).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  Ref clone() const { return borrow(obj_); }
  void reset() { Py_CLEAR(obj_); }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace velmora
