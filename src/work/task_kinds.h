// The six kinds of work the pool runs.
#pragma once

#include "binding/ref.h"
#include "events/wait_state.h"
#include "sync/shared.h"
#include "work/coroutine.h"
#include "work/recycled_blocks.h"
#include "work/task.h"

namespace velmora {

// Calls a Python callable with no arguments; failures are reported as unraisable.
class CallbackTask final : public Task {
 public:
  explicit CallbackTask(Ref callback) : callback_(std::move(callback)) {}
  void run(RuntimeState& rt) override;

 private:
  Ref callback_;
};

// Sets an Event exactly as Event.set() does.
class SetEventTask final : public Task {
 public:
  explicit SetEventTask(Ref event) : event_(std::move(event)) {}
  void run(RuntimeState& rt) override;

 private:
  Ref event_;
};

// Wakes what an arm put in a descriptor's slot (an Event or an IoWait),
// taken by readiness or close on a thread that does not resume coroutines.
class WakeArmedTask final : public Task {
 public:
  explicit WakeArmedTask(Ref armed) : armed_(std::move(armed)) {}
  void run(RuntimeState& rt) override;

 private:
  Ref armed_;
};

// One coroutine step by send.
class SendTask final : public Task {
 public:
  SendTask(Coroutine coro, Ref value) : coro_(std::move(coro)), value_(std::move(value)) {}
  VELMORA_RECYCLED_BLOCKS
  void run(RuntimeState& rt) override;

 private:
  Coroutine coro_;
  Ref value_;
};

// One coroutine step by throw.
class ThrowTask final : public Task {
 public:
  ThrowTask(Coroutine coro, Ref exception)
      : coro_(std::move(coro)), exception_(std::move(exception)) {}
  VELMORA_RECYCLED_BLOCKS
  void run(RuntimeState& rt) override;

 private:
  Coroutine coro_;
  Ref exception_;
};

// Fires a timed wait's state with index 0 once its deadline has passed.
class TimerFireTask final : public Task {
 public:
  explicit TimerFireTask(Shared<WaitState> wait) : wait_(std::move(wait)) {}
  void run(RuntimeState& rt) override;

 private:
  Shared<WaitState> wait_;
};

struct RunQueues;

// Queues a ThrowTask of `exception` (an exception instance) with `schedule`.
void throw_into(RunQueues& queues, Coroutine coro, Ref exception);

}  // namespace velmora
