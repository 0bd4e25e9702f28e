// Arming a direction of a registration: one-shot, and answered at once when
// the direction is already ready (or the registration is closed).
#pragma once

#include <cstddef>
#include <optional>

#include "binding/ref.h"
#include "io/schedule/direction.h"

namespace velmora {

// None when the direction is ready (the tick is recorded), else a Waiter over
// a fresh Event placed in the direction's event slot; an Event armed there
// before is set. New reference, or nullptr with an exception set.
PyObject* arm_event(IoState& io, const Direction& dir, std::optional<size_t> timeout);

// arm_event with an Event of the caller's (which it keeps using): true when
// the direction is ready (the tick is recorded, `event` is not kept), else
// false with `event` in the slot.
bool arm_with_event(IoState& io, const Direction& dir, PyObject* event);

// True when the direction is ready (`cb` is not kept, the tick is recorded),
// else False with `cb` placed in the direction's callback slot; a callback
// armed there before is queued to run once on a worker.
bool arm_callback(IoState& io, const Direction& dir, PyObject* cb);

}  // namespace velmora
