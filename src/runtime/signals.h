// The table from signal numbers to the Events they set.
#pragma once

#include <cstdint>

#include "binding/ref.h"

namespace velmora {

class RuntimeState;

// The Event registered for `number` (a new reference), or an empty Ref.
// Lock-free; may overlap _sig_add/_sig_rem on other threads.
Ref lookup_signal_event(RuntimeState& rt, uint8_t number);

}  // namespace velmora
