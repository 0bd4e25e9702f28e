// The record of one suspended coroutine wait, shared by the Event
// registrations, the timer entry and the owning checkpoint.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "binding/ref.h"
#include "events/abort_cell.h"
#include "events/countdown.h"
#include "events/result_store.h"
#include "sync/shared.h"
#include "work/coroutine.h"
#include "work/recycled_blocks.h"

namespace velmora {

class WaitState final : public RefCounted {
 public:
  WaitState(size_t n_events, Shared<AbortCell> abort_cell, Coroutine coro, Ref runtime = Ref())
      : multi(n_events >= 2),
        results(multi ? std::make_unique<ResultStore>(n_events) : nullptr),
        remaining(n_events),
        abort_cell(std::move(abort_cell)),
        coro(std::move(coro)),
        runtime(std::move(runtime)) {}
  VELMORA_RECYCLED_BLOCKS

  const bool multi;
  const std::unique_ptr<ResultStore> results;  // only when multi
  Countdown remaining;                         // only when multi
  const Shared<AbortCell> abort_cell;
  // The suspended coroutine; its owner, if any, is a checkpoint Waiter.
  // The one resumption (fire or fail, after winning the exactly-once
  // decision) moves it into its step: nothing reads it afterwards, and the
  // wait no longer keeps the coroutine alive.
  Coroutine coro;
  // The Runtime whose workers run the coroutine: an abort of the owner
  // queues its CancelledError step there, and a wake of an IoWait its
  // resumption. Set for every wait start_wait begins.
  const Ref runtime;
  std::atomic<bool> fired{false};  // resumption guard when not multi

 private:
  ~WaitState() override = default;
};

}  // namespace velmora
