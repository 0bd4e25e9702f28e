// The descriptor registry of a runtime: every open ScheduledIO registration,
// the epoll instance they are registered with while the loop runs, and the
// closed ones waiting to be released by the holder of the poll role; with
// registering, closing, and the run loop's side (release, shutdown, carrying
// registrations over to the next run).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "binding/python.h"
#include "io/schedule/io_state.h"
#include "sync/concurrent_map.h"
#include "sync/shared.h"
#include "sync/shared_fd.h"
#include "sync/swap_cell.h"

namespace velmora {

struct RunQueues;

struct IoRegistry {
  IoRegistry() { release_list.reserve(8); }

  // Keyed by the IoState's token (its address).
  ConcurrentMap<uintptr_t, Shared<IoState>> entries{256};
  SwapCell<SharedFd> poll_fd;
  PyMutex release_lock{};
  std::vector<Shared<IoState>> release_list;  // guarded by release_lock
  std::atomic<bool> release_pending{false};
};

// Registers `fd` edge-triggered for both directions with the running loop's
// epoll instance and enters its new IoState in `registry`. Empty with an
// exception set on failure (the fault "runtime is not running" when no loop
// runs).
Shared<IoState> register_io(IoRegistry& registry, int32_t fd);

// Unregisters `io` and wakes whatever is armed on it, queuing the wake-ups on
// `queues`. Does nothing when `io` is no longer registered. `in_poll` false:
// the descriptor is known not to be in the running loop's epoll instance
// under this registration, so it is not removed from it by number (the
// number may be another's by now).
void close_io(IoRegistry& registry, RunQueues& queues, IoState& io, bool in_poll = true);

// Adds `io`'s descriptor to the epoll instance `poll_fd`, edge-triggered for
// both directions, with the IoState's address as the token. False with errno
// set on failure.
bool add_to_poll(int poll_fd, const IoState& io);

// The open file `fd` names now; false with errno set when it names none.
bool file_of(int fd, FileId* out);

// Releases the closed registrations queued by close_io.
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
