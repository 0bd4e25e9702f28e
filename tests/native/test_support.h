// Shared by the native stress tests: iteration scaling under ThreadSanitizer
// and a bound that turns a hang (a lost wake-up) into a prompt failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace velmora::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderTsan = true;
#else
inline constexpr bool kUnderTsan = false;
#endif

// Stress iteration multiplier: `plain` normally, `tsan` under ThreadSanitizer
// (which runs far slower).
constexpr int scale(int plain, int tsan) { return kUnderTsan ? tsan : plain; }

// Runs `body` and aborts with `what` if it has not finished within `limit`,
// instead of waiting for the suite's outer timeout.
template <class Fn>
void run_bounded(const char* what, Fn&& body,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = std::async(std::launch::async, std::forward<Fn>(body));
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after %llds (lost wake-up?)\n", what,
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  fut.get();
}

}  // namespace velmora::testing
