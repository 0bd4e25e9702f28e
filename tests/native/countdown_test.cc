#include "events/countdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace velmora {
namespace {

using Fired = Countdown::Fired;

TEST(Countdown, TheLastFiringCompletes) {
  Countdown c(3);
  EXPECT_EQ(c.fire(), Fired::Counted);
  EXPECT_EQ(c.fire(), Fired::Counted);
  EXPECT_EQ(c.fire(), Fired::Completed);
  EXPECT_EQ(c.fire(), Fired::Ignored);
  EXPECT_FALSE(c.fail());
}

// A firing that raced past the abort check must not count down from zero:
// the count would wrap, and the next failure would end the wait a second time.
TEST(Countdown, ZeroIsFinalAfterAFailure) {
  Countdown c(2);
  EXPECT_TRUE(c.fail());
  EXPECT_EQ(c.fire(), Fired::Ignored);
  EXPECT_EQ(c.value(), 0u);
  EXPECT_FALSE(c.fail());
  c.give_back(2);
  EXPECT_EQ(c.value(), 0u);
}

TEST(Countdown, GiveBackNeverExceedsTheNumberOfEvents) {
  Countdown c(2);
  c.give_back(2);
  EXPECT_EQ(c.value(), 2u);
  EXPECT_EQ(c.fire(), Fired::Counted);
  c.give_back(2);
  EXPECT_EQ(c.value(), 2u);
}

// Firings, failures and give-backs from many threads: each round ends exactly
// once, by one completing firing or one winning failure.
TEST(Countdown, ExactlyOneEndUnderStress) {
  const int rounds = testing::scale(5000, 500);
  constexpr int kEvents = 4;
  testing::run_bounded("countdown stress", [&] {
    for (int round = 0; round < rounds; ++round) {
      Countdown c(kEvents);
      std::atomic<int> ends{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kEvents; ++t) {
        threads.emplace_back([&] {
          if (c.fire() == Fired::Completed) ends.fetch_add(1);
        });
      }
      threads.emplace_back([&] {
        if (round % 2 == 0 && c.fail()) ends.fetch_add(1);
        c.give_back(kEvents);
        if (round % 2 == 1 && c.fail()) ends.fetch_add(1);
      });
      for (auto& th : threads) th.join();
      ASSERT_EQ(ends.load(), 1) << "round " << round;
      ASSERT_EQ(c.value(), 0u) << "round " << round;
    }
  });
}

}  // namespace
}  // namespace velmora
