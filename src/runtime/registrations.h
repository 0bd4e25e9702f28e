// The run loop's side of descriptor registrations.
#pragma once

#include <vector>

#include "io/schedule/io_state.h"
#include "sync/shared.h"

namespace velmora {

struct IoRegistry;
struct RunQueues;

// Releases the closed registrations queued by ScheduledIO.close.
void release_closed_registrations(IoRegistry& registry);

// At shutdown: unregisters every descriptor, marks it closed and releases
// its armed Events and callbacks without setting or calling them.
void close_registrations_at_shutdown(IoRegistry& registry, int poll_fd);

// At start-up, before the poll descriptor is published: the registrations
// still in the registry, kept over a run that a signal ended.
std::vector<Shared<IoState>> kept_registrations(IoRegistry& registry);

// After the poll descriptor is published: registers the `kept` descriptors
// with it. One that cannot be registered any more, or whose number names
// another open file by now (closed behind our back), is closed as
// ScheduledIO.close does, waking its waiters through `queues`. One that
// ScheduledIO.close takes out of the registry meanwhile ends up out of the
// poll descriptor too.
void carry_registrations_over(IoRegistry& registry, RunQueues& queues, int poll_fd,
                              std::vector<Shared<IoState>> kept);

}  // namespace velmora
