// The five kinds of work the pool runs.
#pragma once

#include "binding/ref.h"
#include "events/wait_state.h"
#include "sync/shared.h"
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

// One coroutine step by send. `context` and `owner` may be empty.
class SendTask final : public Task {
 public:
  SendTask(Ref coroutine, Ref context, Ref value, Ref owner)
      : coroutine_(std::move(coroutine)),
        context_(std::move(context)),
        value_(std::move(value)),
        owner_(std::move(owner)) {}
  void run(RuntimeState& rt) override;

 private:
  Ref coroutine_;
  Ref context_;
  Ref value_;
  Ref owner_;
};

// One coroutine step by throw.
class ThrowTask final : public Task {
 public:
  ThrowTask(Ref coroutine, Ref context, Ref exception, Ref owner)
      : coroutine_(std::move(coroutine)),
        context_(std::move(context)),
        exception_(std::move(exception)),
        owner_(std::move(owner)) {}
  void run(RuntimeState& rt) override;

 private:
  Ref coroutine_;
  Ref context_;
  Ref exception_;
  Ref owner_;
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
void throw_into(RunQueues& queues, Ref coroutine, Ref context, Ref owner, Ref exception);

}  // namespace velmora
