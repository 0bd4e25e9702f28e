// Taking readiness back once the Python layer has done its I/O.
#pragma once

#include "io/schedule/direction.h"

namespace velmora {

// Clears the direction's readiness bits; true if any was set.
bool consume(IoState& io, const Direction& dir);

// Clears the direction's readiness bits unless an event arrived after the
// readiness was last reported by an arm.
void clear(IoState& io, const Direction& dir);

}  // namespace velmora
