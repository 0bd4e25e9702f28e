// The descriptor registry of a runtime: every open ScheduledIO registration,
// the epoll instance they are registered with while the loop runs, and the
// closed ones waiting to be released by the holder of the poll role.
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

struct IoRegistry {
  IoRegistry() { release_list.reserve(8); }

  // Keyed by the IoState's token (its address).
  ConcurrentMap<uintptr_t, Shared<IoState>> entries{256};
  SwapCell<SharedFd> poll_fd;
  PyMutex release_lock{};
  std::vector<Shared<IoState>> release_list;  // guarded by release_lock
  std::atomic<bool> release_pending{false};
};

}  // namespace velmora
