// Arming a direction of a registration: one-shot, and answered at once when
// the direction is already ready (or the registration is closed).
#pragma once

#include <cstddef>
#include <optional>

#include "binding/ref.h"
#include "io/schedule/direction.h"

namespace velmora {

// None when the direction is ready (the tick is recorded), else a Waiter over
// a fresh Event placed in the direction's wake slot; whatever was armed there
// before is woken. New reference, or nullptr with an exception set.
PyObject* arm_event(IoState& io, const Direction& dir, std::optional<size_t> timeout);

// Arms `wake` itself (an IoWait, which its owner keeps using): true when the
// direction is ready (the tick is recorded, `wake` is not kept), else false
// with `wake` in the slot.
bool arm_wake(IoState& io, const Direction& dir, PyObject* wake);

// True when the direction is ready (`cb` is not kept, the tick is recorded),
// else False with `cb` placed in the direction's callback slot; a callback
// armed there before is queued to run once on a worker.
bool arm_callback(IoState& io, const Direction& dir, PyObject* cb);

}  // namespace velmora
