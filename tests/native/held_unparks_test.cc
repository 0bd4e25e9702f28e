#include "work/held_unparks.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;

// True if `parker` holds a notification right now (consumed by the check).
bool notified(Parker& parker) {
  std::atomic<bool> returned{false};
  std::thread t([&] {
    parker.park();
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  const bool got = returned.load();
  if (!got) parker.unpark();  // let the probe end
  t.join();
  return got;
}

TEST(HeldUnparks, PassesThroughWithoutAHolder) {
  auto parker = std::make_shared<Parker>();
  HeldUnparks::unpark(parker);
  EXPECT_TRUE(notified(*parker));
}

TEST(HeldUnparks, HoldsUntilFlushedAndOnlyOnThisThread) {
  auto held_parker = std::make_shared<Parker>();
  auto other_parker = std::make_shared<Parker>();
  HeldUnparks held;
  {
    HeldUnparks::Scope hold(held);
    HeldUnparks::unpark(held_parker);
    // Another thread is not affected by this thread's holder.
    std::thread([&] { HeldUnparks::unpark(other_parker); }).join();
  }
  EXPECT_EQ(HeldUnparks::current(), nullptr);
  EXPECT_TRUE(notified(*other_parker));
  EXPECT_FALSE(notified(*held_parker)) << "a held unpark went through before the flush";
  held.flush();
  EXPECT_TRUE(notified(*held_parker));
}

TEST(HeldUnparks, LiftFlushesAndLetsThrough) {
  auto before = std::make_shared<Parker>();
  auto during = std::make_shared<Parker>();
  auto after = std::make_shared<Parker>();
  HeldUnparks held;
  HeldUnparks::Scope hold(held);
  HeldUnparks::unpark(before);
  {
    HeldUnparks::Lift lift;
    EXPECT_TRUE(notified(*before)) << "the lift did not release what was held";
    HeldUnparks::unpark(during);
    EXPECT_TRUE(notified(*during));
  }
  EXPECT_EQ(HeldUnparks::current(), &held);
  HeldUnparks::unpark(after);
  EXPECT_FALSE(notified(*after));
  held.flush();
  EXPECT_TRUE(notified(*after));
}

// A loop thread that hands work over in held batches and a worker that
// sleeps whenever it has none: no wake-up is lost across the hold-then-flush
// cycles (a lost one leaves the worker asleep with work queued), and the
// worker ends having seen every item.
TEST(HeldUnparks, StressBatchesAreNeverStranded) {
  constexpr int kBatches = testing::scale(20000, 3000);
  auto parker = std::make_shared<Parker>();
  std::atomic<long> queued{0};
  std::atomic<long> taken{0};
  std::atomic<bool> done{false};
  run_bounded("held batches", [&] {
    std::thread worker([&] {
      for (;;) {
        // `done` first: once it is seen, every item is counted.
        const bool finished = done.load(std::memory_order_acquire);
        const long q = queued.load(std::memory_order_acquire);
        if (taken.load(std::memory_order_relaxed) < q) {
          taken.store(q, std::memory_order_relaxed);
          continue;
        }
        if (finished) return;
        parker->park();
      }
    });
    HeldUnparks held;
    for (int b = 0; b < kBatches; ++b) {
      {
        HeldUnparks::Scope hold(held);
        for (int i = 0; i < 1 + b % 3; ++i) {
          queued.fetch_add(1, std::memory_order_release);
          HeldUnparks::unpark(parker);
        }
      }
      held.flush();
    }
    done.store(true, std::memory_order_release);
    parker->unpark();
    worker.join();
  });
  EXPECT_EQ(taken.load(), queued.load());
}

}  // namespace
}  // namespace velmora
