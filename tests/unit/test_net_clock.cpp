/*
 * A frozen clock stands still until advanced and then moves by exactly that amount, in durations
 * and milliseconds alike; once released, it reads below the advanced time.
 */
#include <gtest/gtest.h>

#include "webkvd/net/clock.hpp"

using namespace std::chrono_literals;

TEST(NetClock, FrozenClockMovesOnlyWhenAdvancedAndReturnsToTheSystemClock) {
    net::freeze_clock();
    const auto t0 = net::now();
    EXPECT_EQ(net::now(), t0);
    net::advance_clock(25s);
    EXPECT_EQ(net::now() - t0, net::duration(25s));
    EXPECT_EQ(net::now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()).count(), 25000);
    net::release_clock();
    EXPECT_LT(net::now(), t0 + 25s);
}
