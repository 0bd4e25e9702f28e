// The runtime clock: whole microseconds on the monotonic clock since the
// Runtime's start instant, as an unsigned 128-bit count; and the epoll
// timeout that waits for a deadline on it.
#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace velmora {

// (__extension__ keeps -Wpedantic quiet about __int128.)
__extension__ typedef unsigned __int128 u128;

inline timespec monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

// The monotonic clock in nanoseconds.
inline int64_t monotonic_ns() {
  const timespec ts = monotonic_now();
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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

// `t` plus `ms` milliseconds.
inline timespec plus_ms(timespec t, std::int32_t ms) {
  t.tv_sec += ms / 1'000;
  t.tv_nsec += static_cast<long>(ms % 1'000) * 1'000'000;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000;
  }
  return t;
}

// The time from `now` to `end`; zero when `end` has passed.
inline timespec time_until(const timespec& end, const timespec& now) {
  timespec left{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1'000'000'000;
    left.tv_sec -= 1;
  }
  if (left.tv_sec < 0) return timespec{0, 0};
  return left;
}

// Milliseconds from now until deadline, rounded up so epoll never wakes
// before the deadline; 0 if it has passed, capped at INT32_MAX.
inline std::int32_t epoll_timeout_ms(u128 deadline, u128 now) noexcept {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::int32_t>::max();

  const u128 diff = deadline > now ? deadline - now : 0;
  const std::uint64_t remaining_us = diff > kMax64 ? kMax64 : static_cast<std::uint64_t>(diff);

  std::uint64_t seconds = remaining_us / 1'000'000;
  std::uint64_t rest_ns = (remaining_us % 1'000'000) * 1'000 + 999'999;
  if (rest_ns >= 1'000'000'000) {
    seconds += 1;
    rest_ns -= 1'000'000'000;
  }
  // seconds <= 2^64 / 1e6, so seconds * 1000 cannot overflow.
  const std::uint64_t ms = seconds * 1'000 + rest_ns / 1'000'000;
  return static_cast<std::int32_t>(ms > kMax32 ? kMax32 : ms);
}

}  // namespace velmora
