// The runtime clock: whole microseconds on the monotonic clock since the
// Runtime's start instant, as an unsigned 128-bit count.
#pragma once

#include <time.h>

#include <cstdint>

namespace velmora {

__extension__ typedef unsigned __int128 u128;

inline timespec monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// Microseconds from `origin` to `now`; 0 when `now` is earlier.
inline u128 micros_since(const timespec& origin, const timespec& now) {
  int64_t secs = now.tv_sec - origin.tv_sec;
  int64_t nanos = now.tv_nsec - origin.tv_nsec;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  if (secs < 0) return 0;
  return static_cast<u128>(secs) * 1'000'000u + static_cast<u128>(nanos / 1'000);
}

}  // namespace velmora
