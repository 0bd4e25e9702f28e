#include "sync/concurrent_map.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// Keys as the descriptor registry sees them: 128-byte aligned addresses.
uintptr_t key_of(size_t i) { return 0x7f0000000000ULL + i * 128; }

bool holds(const ConcurrentMap<uintptr_t, uint64_t>& map, uintptr_t key, uint64_t* value) {
  return map.find(key, [value](const uint64_t& v) { *value = v; });
}

// Inserters grow the table far past its first size while readers look up
// every key already published: each is found with its value, throughout and
// at the end, and the table ends with about one bucket per entry.
TEST(ConcurrentMap, GrowsOnInsertWhileReadersFindEveryEntry) {
  constexpr int kInserters = 4, kReaders = 2;
  const size_t kPer = 50000;
  ConcurrentMap<uintptr_t, uint64_t> map(256);
  std::vector<std::atomic<size_t>> published(kInserters);
  std::atomic<int> inserters_done{0};
  std::atomic<bool> missing{false};

  testing::run_bounded("grow", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kInserters; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kPer; ++i) {
          const size_t n = i * kInserters + static_cast<size_t>(t);
          map.insert(key_of(n), n);
          published[static_cast<size_t>(t)].store(i + 1, std::memory_order_release);
        }
        inserters_done.fetch_add(1);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        size_t probe = static_cast<size_t>(r);
        while (inserters_done.load() < kInserters) {
          const size_t t = probe % kInserters;
          const size_t upto = published[t].load(std::memory_order_acquire);
          if (upto != 0) {
            const size_t i = (probe * 7919) % upto;
            const size_t n = i * kInserters + t;
            uint64_t v = 0;
            if (!holds(map, key_of(n), &v) || v != n) missing.store(true);
          }
          ++probe;
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_FALSE(missing.load());
  const size_t total = kPer * kInserters;
  for (size_t n = 0; n < total; ++n) {
    uint64_t v = 0;
    ASSERT_TRUE(holds(map, key_of(n), &v)) << n;
    ASSERT_EQ(v, n);
  }
  EXPECT_GE(map.buckets(), total / 8);
  EXPECT_LE(map.buckets(), total * 2);
}

// Churn with a bounded live set: removals are counted as well as insertions,
// so the table does not grow past what the live entries need, and exactly
// the entries never removed remain.
TEST(ConcurrentMap, ChurnWithFewLiveEntriesDoesNotGrowTheTable) {
  constexpr int kThreads = 4;
  const size_t kRounds = 60000;
  constexpr size_t kLive = 200;  // per thread
  ConcurrentMap<uintptr_t, uint64_t> map(256);
  std::atomic<bool> lost{false};
  testing::run_bounded("churn", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const size_t base = static_cast<size_t>(t) * kRounds;
        for (size_t i = 0; i < kRounds; ++i) {
          map.insert(key_of(base + i), i);
          if (i >= kLive && !map.remove_deferred(key_of(base + i - kLive))) { lost.store(true); }
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  EXPECT_FALSE(lost.load());
  EXPECT_LE(map.buckets(), 2048u);
  for (int t = 0; t < kThreads; ++t) {
    const size_t base = static_cast<size_t>(t) * kRounds;
    uint64_t v;
    for (size_t i = kRounds - kLive; i < kRounds; ++i) {
      ASSERT_TRUE(holds(map, key_of(base + i), &v));
    }
    ASSERT_FALSE(holds(map, key_of(base + kRounds - kLive - 1), &v));
  }
  EXPECT_EQ(map.take_all().size(), kThreads * kLive);
}

}  // namespace
}  // namespace velmora
