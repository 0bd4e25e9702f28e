#include "work/parker.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
