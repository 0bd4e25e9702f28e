#include "work/local_queue.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// The races checked here hit windows of a few instructions, hence the high counts.
constexpr int kScale = testing::scale(128, 16);

TEST(LocalQueue, OwnerEndIsLifoStealEndIsFifo) {
  std::vector<int> v = {0, 1, 2, 3, 4};
  LocalQueue<int> q;
  Stealer<int> s = q.stealer();
  for (int& x : v) q.push(&x);
  EXPECT_EQ(q.size(), 5u);

  auto r = s.steal();
  ASSERT_TRUE(r.success());
  EXPECT_EQ(r.item, &v[0]);
  EXPECT_EQ(q.pop(), &v[4]);
  EXPECT_EQ(s.steal().item, &v[1]);
  EXPECT_EQ(q.pop(), &v[3]);
  EXPECT_EQ(q.pop(), &v[2]);
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_TRUE(s.steal().empty());
  EXPECT_TRUE(q.empty());

  // Usable again after running dry.
  q.push(&v[2]);
  EXPECT_EQ(s.steal().item, &v[2]);
  EXPECT_EQ(q.pop(), nullptr);
}

TEST(LocalQueue, GrowsCorrectlyAfterIndicesWrapped) {
  // Advance top/bottom to various ring offsets first, then fill far past
  // the initial capacity so the ring grows several times mid-ring.
  for (int offset : {0, 1, 37, 63, 64, 65, 1000, 4096 + 17}) {
    SCOPED_TRACE(offset);
    LocalQueue<int> q;
    Stealer<int> s = q.stealer();
    int dummy = 0;
    for (int i = 0; i < offset; ++i) {
      q.push(&dummy);
      if (i % 2) {
        ASSERT_EQ(s.steal().item, &dummy);
      } else {
        ASSERT_EQ(q.pop(), &dummy);
      }
    }
    constexpr int kN = 64 * 8 + 5;
    std::vector<int> v(kN);
    for (int i = 0; i < kN; ++i) q.push(&v[i]);
    ASSERT_EQ(q.size(), static_cast<size_t>(kN));
    // Front half by stealing (FIFO), back half by popping (LIFO).
    for (int i = 0; i < kN / 2; ++i) ASSERT_EQ(s.steal().item, &v[i]);
    for (int i = kN - 1; i >= kN / 2; --i) ASSERT_EQ(q.pop(), &v[i]);
    EXPECT_TRUE(s.steal().empty());
  }
}

TEST(LocalQueue, MatchesReferenceDequeUnderRandomOps) {
  // Random single-threaded mix biased towards growth, checked op by op.
  std::mt19937 rng(12345);
  std::vector<int> pool(1 << 14);
  LocalQueue<int> q;
  Stealer<int> s = q.stealer();
  std::deque<int*> ref;
  size_t next = 0;
  for (int step = 0; step < 200000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5) {
      int* p = &pool[next++ % pool.size()];
      q.push(p);
      ref.push_back(p);
    } else if (op < 7) {
      int* got = q.pop();
      int* want = ref.empty() ? nullptr : ref.back();
      ASSERT_EQ(got, want) << "step " << step;
      if (!ref.empty()) ref.pop_back();
    } else {
      auto r = s.steal();
      if (ref.empty()) {
        ASSERT_TRUE(r.empty()) << "step " << step;
      } else {
        ASSERT_TRUE(r.success()) << "step " << step;
        ASSERT_EQ(r.item, ref.front()) << "step " << step;
        ref.pop_front();
      }
    }
    ASSERT_EQ(q.size(), ref.size());
  }
  std::vector<int*> rest;
  q.drain([&](int* p) { rest.push_back(p); });
  ASSERT_EQ(rest.size(), ref.size());
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], ref[ref.size() - 1 - i]);
}

struct Task {
  uint64_t id = 0;
  uint64_t payload = 0;  // plain field: checks the task is published with it
  std::atomic<int> taken{0};
};

// One owner pushing in bursts (growing the ring while stealers work) and
// popping, several stealers: every task must be taken exactly once.
TEST(LocalQueue, StressEveryTaskTakenExactlyOnce) {
  const int kTasks = 40000 * kScale;
  constexpr int kStealers = 3;
  std::vector<Task> tasks(static_cast<size_t>(kTasks));
  LocalQueue<Task> q;
  std::atomic<bool> done{false};
  std::atomic<int64_t> stolen{0}, retries{0};
  std::atomic<bool> bad_payload{false};

  auto take = [&](Task* t) {
    if (t->payload != t->id * 7 + 1) bad_payload = true;
    t->taken.fetch_add(1, std::memory_order_relaxed);
  };

  std::vector<std::thread> stealers;
  for (int k = 0; k < kStealers; ++k) {
    stealers.emplace_back([&, s = q.stealer()] {
      for (;;) {
        auto r = s.steal();
        if (r.success()) {
          take(r.item);
          stolen.fetch_add(1, std::memory_order_relaxed);
        } else if (r.retry()) {
          retries.fetch_add(1, std::memory_order_relaxed);
        } else if (done.load(std::memory_order_acquire)) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  std::mt19937 rng(7);
  int next = 0;
  int64_t popped = 0;
  while (next < kTasks) {
    // Bursts up to 300 cross the 64 -> 128 -> 256 -> 512 growth points.
    const int burst = std::min<int>(1 + static_cast<int>(rng() % 300), kTasks - next);
    for (int i = 0; i < burst; ++i) {
      Task& t = tasks[static_cast<size_t>(next)];
      t.id = static_cast<uint64_t>(next);
      t.payload = t.id * 7 + 1;
      q.push(&t);
      ++next;
    }
    const int pops = static_cast<int>(rng() % (burst + 1));
    for (int i = 0; i < pops; ++i) {
      Task* t = q.pop();
      if (!t) break;
      take(t);
      ++popped;
    }
  }
  popped += static_cast<int64_t>(q.drain([&](Task* t) { take(t); }));
  done.store(true, std::memory_order_release);
  for (auto& th : stealers) th.join();

  EXPECT_FALSE(bad_payload.load());
  EXPECT_EQ(popped + stolen.load(), kTasks);
  for (const Task& t : tasks) ASSERT_EQ(t.taken.load(), 1) << "task " << t.id;
  EXPECT_TRUE(q.empty());
}

// Every push is followed by a pop, so the owner and the stealer race for a
// single task each time (one stealer: on two cores it really runs alongside).
TEST(LocalQueue, StressLastTaskRace) {
  const int kTasks = 20000 * kScale;
  std::vector<Task> tasks(static_cast<size_t>(kTasks));
  LocalQueue<Task> q;
  std::atomic<bool> done{false};
  std::atomic<int64_t> stolen{0};

  std::thread stealer([&, s = q.stealer()] {
    while (!done.load(std::memory_order_acquire) || !s.empty()) {
      auto r = s.steal();
      if (r.success()) {
        r.item->taken.fetch_add(1, std::memory_order_relaxed);
        stolen.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  int64_t popped = 0;
  std::atomic<int> sink{0};
  for (int i = 0; i < kTasks; ++i) {
    q.push(&tasks[static_cast<size_t>(i)]);
    // Vary the gap so the stealer's CAS lands on every part of pop().
    for (int k = 0; k < i % 61; ++k) sink.store(k, std::memory_order_relaxed);
    if (Task* t = q.pop()) {
      t->taken.fetch_add(1, std::memory_order_relaxed);
      ++popped;
    }
  }
  popped += static_cast<int64_t>(
      q.drain([](Task* t) { t->taken.fetch_add(1, std::memory_order_relaxed); }));
  done.store(true, std::memory_order_release);
  stealer.join();

  EXPECT_EQ(popped + stolen.load(), kTasks);
  for (size_t i = 0; i < tasks.size(); ++i) ASSERT_EQ(tasks[i].taken.load(), 1) << "task " << i;
}

TEST(LocalQueue, StealerOutlivesOwner) {
  int x = 1;
  std::optional<Stealer<int>> s;
  {
    LocalQueue<int> q;
    q.push(&x);
    s.emplace(q.stealer());
  }
  EXPECT_EQ(s->steal().item, &x);
  EXPECT_TRUE(s->steal().empty());
}

}  // namespace
}  // namespace velmora
