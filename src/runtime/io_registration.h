// Registering descriptors with the running loop's epoll instance, and
// unregistering them on ScheduledIO.close.
#pragma once

#include <cstdint>

#include "io/schedule/io_state.h"
#include "sync/shared.h"

namespace velmora {

struct IoRegistry;
struct RunQueues;

// Registers `fd` edge-triggered for both directions and enters its new
// IoState in the registered runtime's registry. Empty with an exception set on failure.
Shared<IoState> register_io(int32_t fd);

// Adds `io`'s descriptor to the epoll instance `poll_fd`, edge-triggered for
// both directions, with the IoState's address as the token. False with errno
// set on failure.
bool add_to_poll(int poll_fd, const IoState& io);

// The open file `fd` names now; false with errno set when it names none.
bool file_of(int fd, FileId* out);

// Unregisters `io` and wakes whatever is armed on it. Does nothing when no
// runtime is registered or `io` is no longer registered.
void close_io(IoState& io);
// The same on a given registry, queuing the wake-ups on `queues`. `in_poll` false: the descriptor is known not
// to be in the running loop's epoll instance under this registration, so it
// is not removed from it by number (the number may be another's by now).
void close_io(IoRegistry& registry, RunQueues& queues, IoState& io, bool in_poll = true);

}  // namespace velmora
