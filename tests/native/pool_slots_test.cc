#include "blocking/pool_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "blocking/channel.h"
#include "test_support.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

TEST(PoolSlots, FirstJobStartsAThreadAndTheLimitHolds) {
  std::atomic<size_t> alive{0};
  std::atomic<ssize_t> demand{0};
  PoolSlots slots{alive, demand, 2};
  EXPECT_TRUE(slots.reserve_thread_for_job());
  EXPECT_TRUE(slots.reserve_thread_for_job());
  EXPECT_FALSE(slots.reserve_thread_for_job());  // both slots taken
  EXPECT_EQ(alive.load(), 2u);
}

TEST(PoolSlots, AWaitingThreadTakesTheJobInsteadOfANewOne) {
  std::atomic<size_t> alive{1};
  std::atomic<ssize_t> demand{0};
  PoolSlots slots{alive, demand, 4};
  slots.begin_wait();
  EXPECT_FALSE(slots.reserve_thread_for_job());
  EXPECT_EQ(alive.load(), 1u);
}

// The interleaving the retire check exists for: the thread's wait ends empty,
// then a submitter queues a job while still counting the thread as alive and
// starts none. The retiring thread must see the job and stay.
TEST(PoolSlots, ARetiringThreadStaysForAJobQueuedBehindItsBack) {
  std::atomic<size_t> alive{0};
  std::atomic<ssize_t> demand{0};
  PoolSlots slots{alive, demand, 1};
  ASSERT_TRUE(slots.reserve_thread_for_job());   // the thread, for a first job
  slots.begin_wait();                            // ...done; it waits again
  slots.end_wait();                              // the wait ends empty
  bool queued = true;                            // a submitter queues now
  EXPECT_FALSE(slots.reserve_thread_for_job());  // it sees the slot taken
  EXPECT_TRUE(slots.stay_for_late_job([&] { return queued; }));
  EXPECT_EQ(alive.load(), 1u);
}

TEST(PoolSlots, ARetiringThreadLeavesWhenNoJobCameOrOthersHaveTheSlots) {
  std::atomic<size_t> alive{1};
  std::atomic<ssize_t> demand{0};
  PoolSlots slots{alive, demand, 1};
  EXPECT_FALSE(slots.stay_for_late_job([] { return false; }));
  EXPECT_EQ(alive.load(), 0u);

  // Its slot went to a thread started meanwhile: that one takes the job.
  alive = 2;  // this thread and one over the limit's worth of others
  EXPECT_FALSE(slots.stay_for_late_job([] { return true; }));
  EXPECT_EQ(alive.load(), 1u);
}

// A pool of plain threads run by the same decisions, with an idle timeout of
// zero so that a thread retires whenever the queue is momentarily empty. The
// submitter queues a job just as the previous one finished, racing the thread's
// retirement, and waits for it: a job that no thread will ever run shows as a
// wait that does not end. (The retire check above is what keeps it from
// happening; without it this fails within a few jobs.)
TEST(PoolSlots, NoJobIsStrandedByARetiringThreadUnderStress) {
  const int jobs = testing::scale(5000, 1000);

  testing::run_bounded("pool slots stress", [&] {
    std::atomic<size_t> alive{0};
    std::atomic<ssize_t> demand{0};
    std::atomic<int> ran{0};
    PoolSlots slots{alive, demand, 1};
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;

    auto pool_thread = [&slots, &ran, rx = rx]() mutable {
      for (;;) {
        slots.begin_wait();
        std::optional<int> job = rx.recv_until(Clock::now());
        slots.end_wait();
        if (!job) {
          // Stands for the thread being preempted right here: the submitter's
          // next job lands in this window, while the thread still counts.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (!slots.stay_for_late_job([&] { return rx.has_pending(); })) return;
          continue;
        }
        ran.fetch_add(1, std::memory_order_release);
      }
    };

    int stranded = -1;
    for (int i = 0; i < jobs && stranded < 0; ++i) {
      ASSERT_EQ(tx.send(i), std::nullopt);
      if (slots.reserve_thread_for_job()) threads.emplace_back(pool_thread);
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (ran.load(std::memory_order_acquire) <= i) {
        if (Clock::now() > deadline) {
          stranded = i;
          break;
        }
        std::this_thread::yield();
      }
    }
    EXPECT_EQ(stranded, -1) << "a queued job was left with no thread to run it";
    EXPECT_LE(alive.load(), 1u);

    // Close the channel so that a thread still looping sees it empty and leaves.
    { auto closing = std::move(tx); }
    for (auto& t : threads) t.join();
  });
}

}  // namespace
}  // namespace velmora
