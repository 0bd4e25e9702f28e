// The run loop's wake-up: an eventfd in its epoll instance, published while
// the loop runs. Any thread may wake the loop; without a running loop a wake
// does nothing.
#pragma once

#include "sync/eventfd.h"
#include "sync/shared.h"
#include "sync/shared_fd.h"
#include "sync/swap_cell.h"

namespace velmora {

class WakeFd {
 public:
  void publish(Shared<SharedFd> fd) { cell_.store(std::move(fd)); }
  void clear() { cell_.clear(); }

  // Ends a run-loop wait in progress (or makes the next one return at once).
  void wake() const {
    cell_.with([](SharedFd* fd) {
      if (fd != nullptr) signal_eventfd(fd->fd());
    });
  }

 private:
  SwapCell<SharedFd> cell_;
};

}  // namespace velmora
