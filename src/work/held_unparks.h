// Unparks that the run loop asks for while it holds the interpreter, held
// back until it has let go of it (on builds with an interpreter lock).
//
// A worker woken while the loop is still attached wakes only to wait for the
// interpreter lock and sleeps again: two context switches per handed-over
// batch instead of one. The run loop therefore
// collects the parkers it claims while it dispatches and unparks them right
// after it detaches, before it waits for readiness again. The claim itself
// (the idle-flag CAS) still happens at once, so the wake protocol's
// exactly-once accounting is unchanged; only the system call moves.
//
// Scope: one thread (the loop's), native code only. It is lifted around
// anything that runs Python, which might wait for a worker it just woke.
#pragma once

#include <memory>
#include <new>
#include <vector>

#include "sync/fast_tls.h"
#include "work/parker.h"

namespace velmora {

class HeldUnparks {
 public:
  // The holder active on this thread, if any.
  static HeldUnparks* current() { return current_; }

  HeldUnparks() { parkers_.reserve(16); }

  // Unparks `parker` now, or later if this thread holds unparks back.
  static void unpark(const std::shared_ptr<Parker>& parker) {
    if (HeldUnparks* held = current_) {
      try {
        held->parkers_.push_back(parker.get());
        return;
      } catch (const std::bad_alloc&) {
        // Out of memory: wake it now rather than never.
      }
    }
    parker->unpark();
  }

  // Unparks everything held. The parkers belong to the registry the loop
  // itself published, which outlives every call until the loop stops it.
  void flush() {
    for (Parker* p : parkers_) p->unpark();
    parkers_.clear();
  }

  // Holds unparks back on this thread while in scope. What was held stays
  // held when it ends: the owner flushes once it has detached.
  class Scope {
   public:
    explicit Scope(HeldUnparks& held) : previous_(current_) { current_ = &held; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { current_ = previous_; }

   private:
    HeldUnparks* previous_;
  };

  // Lets unparks through at once while in scope (around Python calls),
  // after releasing what was held so far.
  class Lift {
   public:
    Lift() : held_(current_) {
      if (held_ != nullptr) held_->flush();
      current_ = nullptr;
    }
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;
    ~Lift() { current_ = held_; }

   private:
    HeldUnparks* held_;
  };

 private:
  static inline thread_local HeldUnparks* current_ VELMORA_FAST_TLS = nullptr;
  std::vector<Parker*> parkers_;
};

}  // namespace velmora
