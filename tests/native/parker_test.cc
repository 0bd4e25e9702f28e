#include "work/parker.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr int kScale = testing::scale(32, 8);

using testing::run_bounded;

TEST(Parker, UnparkBeforeParkIsKept) {
  Parker p;
  run_bounded("unpark before park", [&] {
    p.unpark();
    p.park();
  });
}

TEST(Parker, SeveralUnparksCountOnce) {
  Parker p;
  p.unpark();
  p.unpark();
  p.unpark();
  p.park();  // consumes the single notification

  std::atomic<bool> returned{false};
  std::thread t([&] {
    p.park();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "second park consumed a notification that was never made";
  p.unpark();
  t.join();
  EXPECT_TRUE(returned.load());
}

// Two threads take turns, each waking the other and sleeping: any lost
// wakeup deadlocks. The shared counter is plain, so TSan also checks that
// unpark -> park carries happens-before.
TEST(Parker, StressPingPong) {
  constexpr int kRounds = 20000;  // bound by context switches, not CPU
  Parker ping, pong;
  long counter = 0;
  run_bounded("ping-pong", [&] {
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        pong.park();
        ASSERT_EQ(counter, 2L * i + 1);
        ++counter;
        ping.unpark();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(counter, 2L * i);
      ++counter;
      pong.unpark();
      ping.park();
    }
    other.join();
  });
  EXPECT_EQ(counter, 2L * kRounds);
}

// Many unparkers, one parker that sleeps whenever it has caught up: after
// the last increment's unpark, the parker must wake and see everything.
TEST(Parker, StressManyUnparkersNoLostWakeup) {
  constexpr int kUnparkers = 3;
  const int kEach = 5000 * kScale;
  Parker p;
  std::atomic<int> posted{0};
  run_bounded("many unparkers", [&] {
    std::vector<std::thread> ts;
    for (int k = 0; k < kUnparkers; ++k) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          posted.fetch_add(1, std::memory_order_relaxed);
          p.unpark();
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    int seen = 0;
    while (seen < kUnparkers * kEach) {
      p.park();
      seen = posted.load(std::memory_order_relaxed);
    }
    for (auto& t : ts) t.join();
  });
  EXPECT_EQ(posted.load(), kUnparkers * kEach);
}

// A parker that sleeps in a poll of an epoll instance watching its kick
// eventfd, as an idle worker sleeps in the readiness set.
class PollingParker {
 public:
  PollingParker()
      : epfd_(epoll_create1(EPOLL_CLOEXEC)),
        kick_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        parker_(kick_) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, kick_, &ev);
  }
  ~PollingParker() {
    close(epfd_);
    close(kick_);
  }
  // Sleeps until an unpark (or a spurious kick); true if it polled.
  bool park() {
    bool polled = false;
    parker_.park_polling([&] {
      epoll_event ev;
      while (epoll_wait(epfd_, &ev, 1, -1) < 0) {}
      polled = true;
    });
    return polled;
  }
  Parker& parker() { return parker_; }

 private:
  int epfd_;
  int kick_;
  Parker parker_;
};

TEST(Parker, UnparkEndsAPoll) {
  PollingParker p;
  std::atomic<bool> returned{false};
  run_bounded("unpark ends a poll", [&] {
    std::thread t([&] {
      EXPECT_TRUE(p.park());
      returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "the poll ended without an unpark";
    p.parker().unpark();
    t.join();
  });
  EXPECT_TRUE(returned.load());
}

TEST(Parker, UnparkBeforeAPollIsKeptAndSkipsIt) {
  PollingParker p;
  p.parker().unpark();
  run_bounded("unpark before poll", [&] { EXPECT_FALSE(p.park()); });
  // The notification was consumed: a plain park sleeps again.
  std::atomic<bool> returned{false};
  std::thread t([&] {
    p.parker().park();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  p.parker().unpark();
  t.join();
}

// Many unparkers against one thread that sleeps in polls and on the
// condition variable by turns: no unpark is lost either way (a stale kick
// may end a later poll early, which the loop tolerates as real callers do).
TEST(Parker, StressPollingAndParkingNoLostWakeup) {
  constexpr int kUnparkers = 3;
  const int kEach = 3000 * kScale;
  PollingParker p;
  std::atomic<int> posted{0};
  run_bounded("polling parker, many unparkers", [&] {
    std::vector<std::thread> ts;
    for (int k = 0; k < kUnparkers; ++k) {
      ts.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          posted.fetch_add(1, std::memory_order_relaxed);
          p.parker().unpark();
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    int seen = 0;
    for (int round = 0; seen < kUnparkers * kEach; ++round) {
      if (round % 2) {
        p.park();
      } else {
        p.parker().park();
      }
      seen = posted.load(std::memory_order_relaxed);
    }
    for (auto& t : ts) t.join();
  });
  EXPECT_EQ(posted.load(), kUnparkers * kEach);
}

}  // namespace
}  // namespace velmora
