/*
 * Exercises both ends of the channel from make_channel: waits with and without a deadline,
 * closing, and values handed back when no receiver is left. Sender and Receiver handles can be
 * copied, and a side is gone only once its last copy is; the tests drop a handle by moving it into
 * a local of an inner block. Many values are unique_ptr, so the pointer itself shows who owns the
 * value after a call. Waits that a lost wake-up could hang run inside run_bounded.
 */
#include "blocking/channel.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScale = testing::scale(32, 8);

using testing::run_bounded;

TEST(Channel, DeadlineExpiresWhenNothingArrives) {
  auto [tx, rx] = make_channel<int>();
  const auto start = Clock::now();
  EXPECT_EQ(rx.recv_until(start + 30ms), std::nullopt);
  EXPECT_GE(Clock::now(), start + 30ms);  // did not return early
  // A deadline already in the past gives an empty result even though the sender is alive.
  EXPECT_EQ(rx.recv_until(start - 1s), std::nullopt);
}

TEST(Channel, QueuedValueBeatsAPassedDeadline) {
  auto [tx, rx] = make_channel<int>();
  // An empty result from send means the value was accepted; a refused value comes back inside the
  // optional.
  ASSERT_EQ(tx.send(7), std::nullopt);
  EXPECT_EQ(rx.recv_until(Clock::now() - 1s), 7);
}

TEST(Channel, ValueArrivingBeforeDeadlineWakesReceiver) {
  auto [tx, rx] = make_channel<int>();
  run_bounded("recv with deadline", [&] {
    std::thread t([&] {
      // Gives the receiver time to block, so that the send has to wake it. Should the send win the
      // race, the value is simply found in the queue and the test still passes.
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(tx.send(3), std::nullopt);
    });
    EXPECT_EQ(rx.recv_until(Clock::now() + 10s), 3);
    t.join();
  });
}

TEST(Channel, ClosingHandsOutQueuedValuesFirstThenNothing) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.send(std::make_unique<int>(i)), std::nullopt);
  { auto dropped = std::move(tx); }
  // Closed does not mean empty: the three values are still queued here.
  EXPECT_TRUE(rx.closed());
  for (int i = 0; i < 3; ++i) {
    auto v = rx.recv_until(std::nullopt);
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, i);
  }
  // Without a deadline, an empty result can only mean closed and drained.
  run_bounded("recv on closed channel",
              [&] { EXPECT_EQ(rx.recv_until(std::nullopt), std::nullopt); });
}

TEST(Channel, LastSenderLeavingWakesAllBlockedReceivers) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> tx2 = tx;
  run_bounded("close wakes receivers", [&] {
    std::vector<std::thread> rs;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      rs.emplace_back([&, r = rx]() mutable {
        EXPECT_EQ(r.recv_until(std::nullopt), std::nullopt);
        woke.fetch_add(1);
      });
    }
    // Lets the receivers block first. One that is late still passes, since it then finds the
    // channel closed.
    std::this_thread::sleep_for(20ms);
    { auto a = std::move(tx); }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke.load(), 0) << "woken while a sender copy was still alive";
    { auto b = std::move(tx2); }
    for (auto& t : rs) t.join();
    EXPECT_EQ(woke.load(), 4);
  });
}

TEST(Channel, SendGivesValueBackOnceNoReceiverLeft) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  // Held by pointer so that reset() can end this copy at a chosen point.
  auto rx2 = std::make_unique<Receiver<std::unique_ptr<int>>>(rx);
  { auto dropped = std::move(rx); }
  // One receiver copy still alive.
  EXPECT_EQ(tx.send(std::make_unique<int>(1)), std::nullopt);
  rx2.reset();

  auto value = std::make_unique<int>(42);
  int* raw = value.get();
  auto back = tx.send(std::move(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get(), raw);  // the very same object, not destroyed
}

TEST(Channel, TrySendQueuesOrLeavesTheValueUntouched) {
  using Result = Sender<std::unique_ptr<int>>::SendResult;
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  auto value = std::make_unique<int>(1);
  EXPECT_EQ(tx.try_send(value), Result::Queued);
  EXPECT_EQ(value, nullptr);  // moved into the queue
  // The value is already queued, so a deadline of now is enough.
  EXPECT_EQ(**rx.recv_until(Clock::now()), 1);

  { auto dropped = std::move(rx); }
  value = std::make_unique<int>(2);
  int* raw = value.get();
  EXPECT_EQ(tx.try_send(value), Result::Disconnected);
  EXPECT_EQ(value.get(), raw);  // still ours, not destroyed
}

TEST(Channel, DrainTakesEverythingInOrder) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.send(std::make_unique<int>(i)), std::nullopt);
  auto all = rx.drain();
  ASSERT_EQ(all.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*all[static_cast<size_t>(i)], i);
  EXPECT_TRUE(rx.drain().empty());
  // The sender is still alive, so this is an expired deadline and not a closed channel.
  EXPECT_EQ(rx.recv_until(Clock::now()), std::nullopt);
}

TEST(Channel, HasPendingReportsQueuedValuesWithoutTakingThem) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.has_pending());
  ASSERT_EQ(tx.send(7), std::nullopt);
  EXPECT_TRUE(rx.has_pending());
  EXPECT_TRUE(rx.has_pending());
  EXPECT_EQ(rx.recv_until(Clock::now()), 7);
  EXPECT_FALSE(rx.has_pending());
}

// Several sender and receiver copies at once; receivers run until the
// channel closes. Every value is received exactly once and each receiver
// sees any one sender's values in send order. Odd senders try first and
// wait for the lock only when it is busy, as the blocking pool does.
TEST(Channel, StressMpmcExactlyOnce) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 3;
  const int kPerSender = 4000 * kScale;
  // Ids are s * kPerSender + i, so dividing by kPerSender gives the sender back: with kPerSender
  // at 32000, id 64005 is value 5 of sender 2.
  const int kTotal = kSenders * kPerSender;
  std::vector<std::atomic<int>> seen(static_cast<size_t>(kTotal));
  std::atomic<int> received{0};
  std::atomic<bool> bad_order{false};

  run_bounded("mpmc stress", [&] {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    std::vector<std::thread> ts;
    for (int r = 0; r < kReceivers; ++r) {
      ts.emplace_back([&, rx = rx]() mutable {
        // Starts at -1 so that id 0, the first of sender 0, counts as an increase.
        std::vector<int> last(kSenders, -1);
        // Alternate bounded and unbounded waits.
        int n = 0;
        for (;;) {
          const bool unbounded = n++ % 2 == 0;
          auto v = unbounded ? rx.recv_until(std::nullopt) : rx.recv_until(Clock::now() + 1ms);
          if (!v) {
            if (unbounded) break;  // closed and empty
            // A bounded wait may just have timed out, so the unbounded wait of the next turn
            // decides whether the channel is closed.
            continue;
          }
          const int id = **v;
          const int s = id / kPerSender;
          if (id <= last[static_cast<size_t>(s)]) bad_order = true;
          last[static_cast<size_t>(s)] = id;
          seen[static_cast<size_t>(id)].fetch_add(1, std::memory_order_relaxed);
          received.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    { auto unused = std::move(rx); }
    for (int s = 0; s < kSenders; ++s) {
      ts.emplace_back([&, s, tx = tx] {
        using Result = Sender<std::unique_ptr<int>>::SendResult;
        for (int i = 0; i < kPerSender; ++i) {
          auto value = std::make_unique<int>(s * kPerSender + i);
          if (s % 2 == 1) {
            Result r = tx.try_send(value);
            // Receivers leave only after the channel closes, which cannot happen while this thread
            // holds its sender copy.
            EXPECT_NE(r, Result::Disconnected);
            if (r == Result::Queued) continue;
          }
          EXPECT_EQ(tx.send(std::move(value)), std::nullopt);
        }
      });
    }
    { auto unused = std::move(tx); }
    // Both original handles are gone by now. A sender kept here would hold the channel open, and
    // the receivers' unbounded waits would never end.
    for (auto& t : ts) t.join();
  });

  EXPECT_FALSE(bad_order.load());
  EXPECT_EQ(received.load(), kTotal);
  // The total alone could hide one value lost and another received twice, so each is checked by
  // itself.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

}  // namespace
}  // namespace velmora
