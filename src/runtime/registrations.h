// The run loop's side of descriptor registrations.
#pragma once

#include <vector>

#include "io/schedule/io_state.h"
#include "sync/shared.h"

namespace velmora {

class RuntimeState;

// Releases the closed registrations queued by ScheduledIO.close.
void release_closed_registrations(RuntimeState& rt);

// At shutdown: unregisters every descriptor, marks it closed and releases
// its armed Events and callbacks without setting or calling them.
void close_registrations_at_shutdown(RuntimeState& rt, int poll_fd);

// At start-up, before the poll descriptor is published: the registrations
// still in io_registry, kept over a run that a signal ended.
std::vector<Shared<IoState>> kept_registrations(RuntimeState& rt);

// After the poll descriptor is published: registers the `kept` descriptors
// with it. One that cannot be registered any more, or whose number names
// another open file by now (closed behind our back), is closed as
// ScheduledIO.close does, waking its waiters. One that ScheduledIO.close
// takes out of io_registry meanwhile ends up out of the poll descriptor too.
void carry_registrations_over(RuntimeState& rt, int poll_fd,
                              std::vector<Shared<IoState>> kept);

}  // namespace velmora
