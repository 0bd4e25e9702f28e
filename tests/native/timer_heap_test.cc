/*
 * Checks a timer heap's pop order, due cut-off, pushes from inside the callback and full drain,
 * then the rounding and carry arithmetic that turns deadlines into wait times. Heap entries come
 * from make, and pop_ids or a direct pop_due call records what comes out. Deadlines and the
 * current time are 128-bit, so several cases use values that 64 bits cannot hold.
 */
#include "runtime/timer_heap.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace velmora {
namespace {

// Move-only because of the unique_ptr, so heap code that copied an entry would not compile.
struct Timer {
  u128 deadline;
  int id;
  std::unique_ptr<int> payload;  // entries only need to be movable
};

Timer make(u128 deadline, int id) { return Timer{deadline, id, std::make_unique<int>(id)}; }

std::vector<int> pop_ids(TimerHeap<Timer>& h, u128 now) {
  std::vector<int> ids;
  h.pop_due(now, [&](Timer&& t) {
    // make stores the id in the payload too, so a mismatch means entries were mixed up while being
    // moved.
    EXPECT_EQ(*t.payload, t.id);
    ids.push_back(t.id);
  });
  return ids;
}

TEST(TimerHeap, PopsInDeadlineOrderIncludingTies) {
  std::mt19937 rng(99);
  TimerHeap<Timer> h;
  std::vector<std::pair<u128, int>> want;
  for (int i = 0; i < 2000; ++i) {
    // Few distinct values, so many ties; some beyond 64 bits.
    u128 d = rng() % 50;
    // The low 64 bits of this offset are zero, so a comparison that dropped the high half would
    // mix these timers with the small ones.
    if (i % 7 == 0) d += u128{1} << 70;
    want.emplace_back(d, i);
    h.push(make(d, i));
  }
  EXPECT_EQ(h.size(), want.size());
  EXPECT_EQ(h.earliest(), std::min_element(want.begin(), want.end())->first);

  std::vector<std::pair<u128, int>> got;
  // The largest u128 as the time makes every timer due.
  h.pop_due(~u128{0}, [&](Timer&& t) { got.emplace_back(t.deadline, t.id); });
  ASSERT_EQ(got.size(), want.size());
  // Must run before the sort below, which would hide the pop order. Only deadlines are compared,
  // so ties may come out in any order.
  EXPECT_TRUE(
      std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }));
  // Same multiset: nothing lost or duplicated among equal deadlines.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.earliest(), std::nullopt);
}

TEST(TimerHeap, PopDueTakesExactlyDeadlinesAtOrBeforeNow) {
  TimerHeap<Timer> h;
  for (auto [d, id] : {std::pair{30, 4}, {10, 1}, {20, 2}, {20, 3}}) h.push(make(d, id));

  EXPECT_TRUE(pop_ids(h, 9).empty());
  EXPECT_EQ(pop_ids(h, 19), std::vector<int>{1});
  auto ties = pop_ids(h, 20);
  std::sort(ties.begin(), ties.end());
  EXPECT_EQ(ties, (std::vector<int>{2, 3}));
  EXPECT_EQ(h.earliest(), u128{30});
  EXPECT_TRUE(pop_ids(h, 29).empty());
  EXPECT_EQ(pop_ids(h, 30), std::vector<int>{4});
  EXPECT_TRUE(h.empty());
}

TEST(TimerHeap, CallbackMayPushNewTimers) {
  TimerHeap<Timer> h;
  h.push(make(5, 1));
  h.push(make(8, 2));
  std::vector<int> ids;
  // Timer 1 pops first and adds deadline 6, which goes ahead of the waiting 8, hence 1, 3, 2.
  h.pop_due(10, [&](Timer&& t) {
    ids.push_back(t.id);
    if (t.id == 1) {
      h.push(make(6, 3));   // already due: taken in this call
      h.push(make(50, 4));  // not due
    }
  });
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.earliest(), u128{50});
}

TEST(TimerHeap, TakeAllEmptiesTheHeap) {
  TimerHeap<Timer> h;
  // Deadlines fall from 100 to 61, so each push becomes the new earliest.
  for (int i = 0; i < 40; ++i) h.push(make(static_cast<u128>(100 - i), i));
  auto all = h.take_all();
  EXPECT_EQ(all.size(), 40u);
  EXPECT_TRUE(h.empty());
  std::vector<int> ids;
  for (auto& t : all) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ids[static_cast<size_t>(i)], i);
  h.push(make(1, 0));  // reusable
  EXPECT_EQ(pop_ids(h, 1), std::vector<int>{0});
}

TEST(EpollTimeout, RoundsUpToMillisecondsAndSaturates) {
  const u128 now = u128{1} << 80;  // the clock need not fit in 64 bits
  struct Case {
    u128 remaining_us;
    int32_t want;
  };
  // A partial millisecond rounds up, as 1001 us gives 2, so a wait does not end before its
  // deadline. Larger results stop at the int32_t maximum.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {999, 1},
      {1000, 1},
      {1001, 2},
      {999'999, 1000},
      {1'000'000, 1000},
      {1'000'001, 1001},
      {u128{2'147'483'647} * 1000, 2'147'483'647},
      {u128{2'147'483'647} * 1000 + 1, 2'147'483'647},
      {~u128{0} >> 64, 2'147'483'647},       // UINT64_MAX us
      {(u128{1} << 64) + 5, 2'147'483'647},  // does not fit 64 bits
  };
  for (const Case& c : cases) {
    // The cast keeps the low 64 bits, so the last case is traced as 5.
    SCOPED_TRACE(static_cast<unsigned long long>(c.remaining_us));
    EXPECT_EQ(epoll_timeout_ms(now + c.remaining_us, now), c.want);
  }
  // Deadline in the past.
  EXPECT_EQ(epoll_timeout_ms(now - 1, now), 0);
  // Unsigned subtraction would wrap to a huge wait here, so a past deadline has to be told apart
  // first.
  EXPECT_EQ(epoll_timeout_ms(0, now), 0);
}

TEST(WaitEnd, AddsMillisecondsAndMeasuresWhatIsLeft) {
  struct Case {
    timespec start;
    int32_t ms;
    timespec end;
  };
  const Case cases[] = {
      {{5, 0}, 0, {5, 0}},
      {{5, 999'999'999}, 1, {6, 999'999}},    // carries into the seconds
      {{5, 400'000'000}, 600, {6, 0}},        // exactly onto the next second
      {{5, 1}, 2'500, {7, 500'000'001}},
      {{5, 0}, 2'147'483'647, {2'147'488, 647'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    const timespec end = plus_ms(c.start, c.ms);
    EXPECT_EQ(end.tv_sec, c.end.tv_sec);
    EXPECT_EQ(end.tv_nsec, c.end.tv_nsec);
    const timespec left = time_until(end, c.start);
    // Compared as 64-bit nanoseconds, since the largest case is about 2.1e15.
    EXPECT_EQ(static_cast<int64_t>(left.tv_sec) * 1'000'000'000 + left.tv_nsec,
              static_cast<int64_t>(c.ms) * 1'000'000);
  }
  // A wake part-way through leaves the rest; one past the end leaves none.
  const timespec end{10, 100};
  // 100 - 200 ns is negative, so one second is borrowed: 0 s and 999,999,900 ns.
  const timespec left = time_until(end, timespec{9, 200});
  EXPECT_EQ(left.tv_sec, 0);
  EXPECT_EQ(left.tv_nsec, 999'999'900);
  // One nanosecond late, late with a smaller tv_nsec, and exactly on time.
  for (const timespec after : {timespec{10, 101}, timespec{11, 0}, end}) {
    const timespec none = time_until(end, after);
    EXPECT_EQ(none.tv_sec, 0);
    EXPECT_EQ(none.tv_nsec, 0);
  }
}

}  // namespace
}  // namespace velmora
