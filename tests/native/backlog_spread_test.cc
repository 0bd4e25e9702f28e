#include "work/backlog_spread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>

#include "test_support.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;
using testing::scale;

UniqueFd new_timer() { return UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)); }

bool fires_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(BacklogSpread, TheWorkerWakesAPeerOnlyForABacklogThatOutlivesTheDelay) {
  BacklogSpread spread(2, UniqueFd());
  EXPECT_FALSE(spread.pending(0));
  EXPECT_FALSE(spread.due(0)) << "no backlog";
  EXPECT_TRUE(spread.put_off(0));
  EXPECT_TRUE(spread.pending(0));
  EXPECT_FALSE(spread.pending(1)) << "another worker's slot";
  EXPECT_FALSE(spread.put_off(0)) << "a pending backlog keeps its start";
  EXPECT_FALSE(spread.due(0)) << "younger than the delay";
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kSpreadAfterNs));
  EXPECT_FALSE(spread.due(1)) << "another worker's slot";
  EXPECT_TRUE(spread.due(0));
  EXPECT_FALSE(spread.pending(0));
  EXPECT_FALSE(spread.due(0)) << "one wake per backlog";

  EXPECT_TRUE(spread.put_off(0));
  std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kSpreadAfterNs));
  spread.drained(0);
  EXPECT_FALSE(spread.pending(0)) << "an empty queue settles it without a wake";
  EXPECT_FALSE(spread.due(0));
  EXPECT_TRUE(spread.put_off(0)) << "and the next batch starts a new one";
}

TEST(BacklogSpread, TheTimerClaimsABacklogWhoseWorkerIsHeldAndComesBackForYoungerOnes) {
  BacklogSpread spread(2, new_timer());
  ASSERT_GE(spread.timer_fd(), 0);
  EXPECT_FALSE(fires_within(spread.timer_fd(), 0));
  ASSERT_TRUE(spread.put_off(0));
  ASSERT_TRUE(fires_within(spread.timer_fd(), 1000)) << "putting a wake off arms the timer";
  std::this_thread::sleep_for(1ms);  // worker 1's backlog is still young when it fires
  ASSERT_TRUE(spread.put_off(1));
  EXPECT_EQ(spread.expired(), 1u);
  EXPECT_FALSE(spread.due(0)) << "claimed by the loop: the worker wakes nobody";
  EXPECT_TRUE(fires_within(spread.timer_fd(), 1000)) << "re-armed for the younger backlog";
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSpreadNetAfterNs));
  EXPECT_EQ(spread.expired(), 1u);
  EXPECT_EQ(spread.expired(), 0u);
  EXPECT_FALSE(fires_within(spread.timer_fd(), 5)) << "nothing pending: not re-armed";
}

// Workers keep putting wakes off and checking them while a loop thread
// claims whatever the timer finds old: every backlog is ended exactly once,
// by its worker's wake or by the loop's claim, and the timer never stops
// coming while backlogs are pending.
TEST(BacklogSpread, EveryBacklogEndsInExactlyOneWake) {
  constexpr size_t kWorkers = 4;
  const int rounds = scale(3000, 300);
  BacklogSpread spread(kWorkers, new_timer());
  std::atomic<long> started{0}, worker_wakes{0}, loop_claims{0};
  std::atomic<bool> stop{false};
  run_bounded("backlog spread", [&] {
    std::thread loop([&] {
      while (!stop.load()) {
        if (fires_within(spread.timer_fd(), 10)) loop_claims += static_cast<long>(spread.expired());
      }
    });
    std::vector<std::thread> workers;
    for (size_t i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        for (int r = 0; r < rounds; ++r) {
          if (spread.put_off(i)) ++started;
          // Now and then a step holds the worker past the net's time.
          if (r % 97 == 0) std::this_thread::sleep_for(1500us);
          // Some rounds check past the worker's delay.
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(r % 7 * 20);
          do {
            if (spread.due(i)) ++worker_wakes;
          } while (std::chrono::steady_clock::now() < until);
        }
      });
    }
    for (auto& t : workers) t.join();
    // What is left pending is old enough for the loop within the net's time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kSpreadNetAfterNs));
    stop = true;
    loop.join();
    loop_claims += static_cast<long>(spread.expired());
  });
  EXPECT_EQ(started.load(), worker_wakes.load() + loop_claims.load());
  EXPECT_GT(worker_wakes.load(), 0);
  EXPECT_GT(loop_claims.load(), 0);
}

}  // namespace
}  // namespace velmora
