#include "work/recycled_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace velmora {
namespace {

// A block given back is handed out again on the same thread, and never
// while it is still in use.
TEST(RecycledBlocks, ABlockGivenBackIsReusedByItsThread) {
  void* a = take_recycled_block(40);
  void* b = take_recycled_block(kRecycledBlockSize);
  EXPECT_NE(a, b);
  give_recycled_block(a, 40);
  void* c = take_recycled_block(88);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(c, a);
#endif
  EXPECT_NE(c, b);
  give_recycled_block(b, kRecycledBlockSize);
  give_recycled_block(c, 88);
}

TEST(RecycledBlocks, LargerRecordsAreNotKept) {
  void* big = take_recycled_block(kRecycledBlockSize + 1);
  std::memset(big, 0xab, kRecycledBlockSize + 1);
  give_recycled_block(big, kRecycledBlockSize + 1);
}

// Records made on one thread and freed on another, as tasks and waits
// are: every block in use is distinct (none handed out twice) and what its
// maker wrote arrives intact; threads ending with full lists free them (the
// sanitizer builds see any fault there).
TEST(RecycledBlocks, BlocksMovingBetweenThreadsAreNeverSharedWhileInUse) {
  testing::run_bounded("recycled blocks", [] {
    constexpr int kThreads = 4;
    const int rounds = testing::scale(100000, 10000);
    std::mutex mu;
    std::deque<uint64_t*> handed;  // made by one thread, freed by the next taker
    std::set<void*> live;
    std::atomic<bool> fault{false};
    auto run = [&](uint64_t id) {
      for (int i = 0; i < rounds; ++i) {
        // A few in hand at once, so that lists fill and empty.
        const int burst = 1 + i % 5;
        for (int k = 0; k < burst; ++k) {
          auto* block = static_cast<uint64_t*>(take_recycled_block(kRecycledBlockSize));
          for (size_t w = 0; w < kRecycledBlockSize / 8; ++w) block[w] = (id << 32) | i;
          std::lock_guard<std::mutex> hold(mu);
          if (!live.insert(block).second) fault = true;
          handed.push_back(block);
        }
        for (int k = 0; k < burst; ++k) {
          uint64_t* block;
          {
            std::lock_guard<std::mutex> hold(mu);
            block = handed.front();  // at least `burst` are there: ours
            handed.pop_front();
            live.erase(block);
          }
          for (size_t w = 1; w < kRecycledBlockSize / 8; ++w) {
            if (block[w] != block[0]) fault = true;
          }
          give_recycled_block(block, kRecycledBlockSize);
        }
      }
    };
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
    for (auto& t : threads) t.join();
    EXPECT_FALSE(fault.load());
    EXPECT_TRUE(handed.empty());
  });
}

}  // namespace
}  // namespace velmora
