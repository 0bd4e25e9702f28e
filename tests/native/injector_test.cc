#include "work/injector.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora {
namespace {

constexpr int kScale = testing::scale(32, 8);

TEST(Injector, FifoAcrossNodeBoundaries) {
  // Far more than one internal node (512 entries) so node hand-over and
  // reclamation are exercised.
  std::vector<int> v(3000);
  Injector<int> q;
  EXPECT_EQ(q.pop(), nullptr);
  for (int& x : v) q.push(&x);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(q.pop(), &v[i]);
  std::vector<int*> rest;
  EXPECT_EQ(q.drain([&](int* p) { rest.push_back(p); }), 2000u);
  ASSERT_EQ(rest.size(), 2000u);
  for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i], &v[1000 + i]);
  EXPECT_EQ(q.pop(), nullptr);
  // Refills after running dry.
  q.push(&v[0]);
  EXPECT_EQ(q.pop(), &v[0]);
  EXPECT_EQ(q.pop(), nullptr);
}

struct Item {
  uint32_t producer = 0;
  uint32_t seq = 0;
  uint64_t payload = 0;  // plain field: checks the item is published with it
  std::atomic<int> taken{0};
};

// Producers and consumers at once: every item taken exactly once, and each
// consumer sees any one producer's items in push order.
TEST(Injector, StressMpmcExactlyOnceAndPerProducerOrder) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  const int kPerProducer = 15000 * kScale;
  const int kTotal = kProducers * kPerProducer;
  std::vector<Item> items(static_cast<size_t>(kTotal));
  Injector<Item> q;
  std::atomic<int> consumed{0}, producers_done{0};
  std::atomic<bool> bad_payload{false}, bad_order{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item& it = items[static_cast<size_t>(p * kPerProducer + i)];
        it.producer = static_cast<uint32_t>(p);
        it.seq = static_cast<uint32_t>(i);
        it.payload = uint64_t{it.seq} * 31 + 5;
        q.push(&it);
      }
      producers_done.fetch_add(1, std::memory_order_release);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      std::vector<int64_t> last(kProducers, -1);
      for (;;) {
        Item* it = q.pop();
        if (!it) {
          // Once every push has returned, empty means empty.
          if (producers_done.load(std::memory_order_acquire) < kProducers) {
            std::this_thread::yield();
            continue;
          }
          if (!(it = q.pop())) break;
        }
        if (it->payload != uint64_t{it->seq} * 31 + 5) bad_payload = true;
        if (int64_t{it->seq} <= last[it->producer]) bad_order = true;
        last[it->producer] = it->seq;
        it->taken.fetch_add(1, std::memory_order_relaxed);
        consumed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(bad_payload.load());
  EXPECT_FALSE(bad_order.load());
  EXPECT_EQ(consumed.load(), kTotal);
  EXPECT_EQ(q.pop(), nullptr);
  for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].taken.load(), 1) << "item " << i;
}

// Pop skips the queue while its count says no push is pending: a push that
// has returned must never be skipped, whatever pops and pushes overlap it.
TEST(Injector, StressAPushThatReturnedIsNeverMissed) {
  constexpr int kProducers = 3;
  const int kPerProducer = 20000 * kScale;
  Injector<int> q;
  int token = 0;
  std::atomic<int64_t> returned{0};
  std::atomic<bool> missed{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        q.push(&token);
        returned.fetch_add(1, std::memory_order_seq_cst);
      }
    });
  }
  // The only consumer: whenever more pushes have returned than it has
  // taken, a pop must find a task.
  int64_t taken = 0;
  const int64_t total = int64_t{kProducers} * kPerProducer;
  while (taken < total) {
    const int64_t ready = returned.load(std::memory_order_seq_cst);
    if (q.pop() != nullptr) {
      ++taken;
    } else if (ready > taken) {
      missed = true;
      break;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(missed.load());
}

}  // namespace
}  // namespace velmora
