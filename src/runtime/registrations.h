// The run loop's side of descriptor registrations.
#pragma once

namespace velmora {

class RuntimeState;

// Releases the closed registrations queued by ScheduledIO.close.
void release_closed_registrations(RuntimeState& rt);

// At shutdown: unregisters every descriptor, marks it closed and releases
// its armed Events and callbacks without setting or calling them.
void close_registrations_at_shutdown(RuntimeState& rt, int poll_fd);

}  // namespace velmora
