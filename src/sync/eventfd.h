// Signalling an eventfd that a poll watches (the run loop's wake-up, the
// readiness set's kick): adds one to its counter. A saturated counter (never
// read) is reset and written once more; other errors are ignored, since the
// reader only needs the descriptor to be readable.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmora {

inline void signal_eventfd(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) == sizeof one || errno != EAGAIN) return;
  uint64_t drained;
  (void)!::read(fd, &drained, sizeof drained);
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace velmora
