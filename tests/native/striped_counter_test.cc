// StripedCounter: adds from many threads are never lost, whichever stripes
// the threads share, and a read while they run stays within what was added.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/striped_counter.h"

namespace velmora {
namespace {

TEST(StripedCounter, AddsFromManyThreadsAllCount) {
  // More threads than stripes: some threads share a stripe.
  constexpr int kThreads = 48;
  constexpr int kAdds = 20000;
  StripedCounter counter;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {}
      for (int i = 0; i < kAdds; ++i) counter.add(t % 2 == 0 ? 2 : -1);
    });
  }
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      const int64_t seen = counter.read();
      ASSERT_GE(seen, -int64_t{kThreads / 2} * kAdds);
      ASSERT_LE(seen, int64_t{kThreads / 2} * kAdds * 2);
    }
  });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(counter.read(), int64_t{kThreads / 2} * kAdds * 2 - int64_t{kThreads / 2} * kAdds);
}

TEST(StripedCounter, OneWriterCountReadsBackOnAnotherThread) {
  std::atomic<uint64_t> count{0};
  std::thread writer([&] {
    for (int i = 0; i < 100000; ++i) bump_own(count);
  });
  writer.join();
  EXPECT_EQ(count.load(), 100000u);
}

}  // namespace
}  // namespace velmora
