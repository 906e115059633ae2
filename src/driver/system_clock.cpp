#include "driver/system_clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <cmath>

namespace {

Time monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return fromSeconds(ts.tv_sec) + ts.tv_nsec;
}

// One sleep; a signal that ends it early only makes the caller look at the
// clock again, so the interruption is not resumed.
void sleepRealMicros(std::int64_t micros) {
    if (micros <= 0) return;
    timespec request{};
    request.tv_sec = static_cast<time_t>(micros / 1'000'000);
    request.tv_nsec = static_cast<long>(micros % 1'000'000 * 1'000);
    nanosleep(&request, nullptr);
}

// One sleep until the monotonic clock reads `deadline`, to the nanosecond;
// a signal ends it early, as above.
void sleepRealUntil(Time deadline) {
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / fromSeconds(1));
    until.tv_nsec = static_cast<long>(deadline % fromSeconds(1));
    if (until.tv_nsec < 0) return;  // before the clock's origin: long past
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

void tightenTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

}  // namespace

SystemClock::SystemClock() { tightenTimerSlack(); }

Time SystemClock::now() { return monotonicNow(); }

void SystemClock::sleepMicros(std::int64_t micros) { sleepRealMicros(micros); }

void SystemClock::sleepUntil(Time deadline) { sleepRealUntil(deadline); }

ScaledClock::ScaledClock(double speed) : speed_(speed), realStart_(monotonicNow()) { tightenTimerSlack(); }

// The product is formed in long double (64-bit mantissa): for any elapsed
// time the process can see its error stays below a nanosecond, and as both
// the rounding and the truncation are monotonic, game time never runs
// backwards or skips.
Time ScaledClock::now() {
    const Time realElapsed = monotonicNow() - realStart_;
    const long double gameElapsed =
        static_cast<long double>(realElapsed) * static_cast<long double>(speed_);
    return realStart_ + static_cast<Time>(gameElapsed);
}

void ScaledClock::sleepMicros(std::int64_t micros) {
    const long double realMicros =
        static_cast<long double>(micros) / static_cast<long double>(speed_);
    sleepRealMicros(static_cast<std::int64_t>(realMicros));
}

// The real time at which game time reaches `deadline`, by the inverse of
// now(), rounded up so that the sleep does not end before it.
void ScaledClock::sleepUntil(Time deadline) {
    const long double realAhead =
        static_cast<long double>(deadline - realStart_) / static_cast<long double>(speed_);
    sleepRealUntil(realStart_ + static_cast<Time>(std::ceil(realAhead)));
}
