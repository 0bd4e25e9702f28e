// The run loop's wake-up: an eventfd in its epoll instance, published while
// the loop runs. Any thread may wake the loop; without a running loop a wake
// does nothing.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sync/shared.h"
#include "sync/shared_fd.h"
#include "sync/swap_cell.h"

namespace velmora {

class WakeFd {
 public:
  void publish(Shared<SharedFd> fd) { cell_.store(std::move(fd)); }
  void clear() { cell_.clear(); }

  // Ends a run-loop wait in progress (or makes the next one return at once).
  // Errors are ignored.
  void wake() const {
    cell_.with([](SharedFd* fd) {
      if (fd == nullptr) return;
      const uint64_t one = 1;
      if (::write(fd->fd(), &one, sizeof one) == sizeof one) return;
      if (errno != EAGAIN) return;
      // The counter is saturated: reset it and try once more.
      uint64_t drained;
      (void)!::read(fd->fd(), &drained, sizeof drained);
      (void)!::write(fd->fd(), &one, sizeof one);
    });
  }

 private:
  SwapCell<SharedFd> cell_;
};

}  // namespace velmora
