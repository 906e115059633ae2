#include "driver/system_clock.h"

#include <gtest/gtest.h>

#include <initializer_list>

// These run against the real clock, so they allow generous slack for a busy
// machine; they catch a wrong unit or a missing scale factor, not jitter.

TEST(SystemClock, SleepLastsAtLeastTheRequestAndTimeNeverGoesBack) {
    SystemClock clock;
    const Time before = clock.now();
    clock.sleepMicros(20'000);
    const Time after = clock.now();
    EXPECT_GE(after - before, fromMillis(20));
    EXPECT_LT(after - before, fromSeconds(1));

    Time last = clock.now();
    for (int i = 0; i < 10'000; ++i) {
        const Time reading = clock.now();
        ASSERT_GE(reading, last);
        last = reading;
    }
}

TEST(SystemClock, NonPositiveSleepReturnsAtOnce) {
    SystemClock clock;
    const Time before = clock.now();
    clock.sleepMicros(0);
    clock.sleepMicros(-5'000'000);
    EXPECT_LT(clock.now() - before, fromMillis(500));
}

TEST(ScaledClock, GameTimeRunsSpeedTimesFaster) {
    for (const double speed : {4.0, 0.5}) {
        SCOPED_TRACE(speed);
        SystemClock real;
        ScaledClock game(speed);
        const Time realBefore = real.now();
        const Time gameBefore = game.now();
        real.sleepMicros(50'000);
        const Time gameAfter = game.now();
        const Time realAfter = real.now();
        const double ratio =
            static_cast<double>(gameAfter - gameBefore) / static_cast<double>(realAfter - realBefore);
        EXPECT_GT(ratio, speed * 0.8);
        EXPECT_LT(ratio, speed * 1.2);
    }
}

TEST(ScaledClock, SleepIsInGameMicroseconds) {
    SystemClock real;
    ScaledClock game(10.0);
    const Time realBefore = real.now();
    const Time gameBefore = game.now();
    game.sleepMicros(1'000'000);  // one game second: a tenth of a real one
    const Time realElapsed = real.now() - realBefore;
    EXPECT_GE(realElapsed, fromMillis(100));
    EXPECT_LT(realElapsed, fromMillis(500));
    EXPECT_GE(game.now() - gameBefore, fromSeconds(1));
}

TEST(ScaledClock, GameTimeNeverGoesBack) {
    ScaledClock game(3.7);
    Time last = game.now();
    for (int i = 0; i < 10'000; ++i) {
        const Time reading = game.now();
        ASSERT_GE(reading, last);
        last = reading;
    }
}

// A sleep to a deadline never ends before it (barring a signal), on either
// clock, and ends within the slack; one already past returns at once.
TEST(Clocks, SleepUntilEndsAtTheDeadlineNotBefore) {
    SystemClock real;
    ScaledClock fast(10.0);
    ScaledClock slow(0.5);
    for (Clock* clock : std::initializer_list<Clock*>{&real, &fast, &slow}) {
        const Time realBefore = real.now();
        const Time deadline = clock->now() + fromMillis(20) + 123;  // not whole microseconds
        clock->sleepUntil(deadline);
        EXPECT_GE(clock->now(), deadline);
        EXPECT_LT(real.now() - realBefore, fromSeconds(1));

        const Time pastBefore = real.now();
        clock->sleepUntil(clock->now() - fromSeconds(5));
        EXPECT_LT(real.now() - pastBefore, fromMillis(500));
    }
}
