// The table from signal numbers to the Events they set.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/ref.h"
#include "sync/concurrent_map.h"

namespace velmora {

// The signals' part of a runtime.
struct SignalTable {
  ConcurrentMap<uint8_t, Ref> signal_events{64};
  // Set when the loop queued an Event's set for a signal; an interrupted
  // wait with none since the last one ends _run.
  std::atomic<bool> signal_dispatched{false};
};

// The Event registered for `number` (a new reference), or an empty Ref.
// Lock-free; may overlap _sig_add/_sig_rem on other threads.
Ref lookup_signal_event(SignalTable& table, uint8_t number);

}  // namespace velmora
