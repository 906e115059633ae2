#pragma once
// The real clocks: the machine's monotonic clock, and a scaled one that runs
// `speed` times faster than it (game time for the time-scaled server).

#include "game/clock.h"

// Both ask the kernel for the smallest timer slack, so a sleep ends as
// close to its deadline as the machine allows (the default slack lets the
// kernel wake a sleeper up to 50 microseconds late, on purpose).
class SystemClock : public Clock {
public:
    SystemClock();
    Time now() override;
    void sleepMicros(std::int64_t micros) override;
    void sleepUntil(Time deadline) override;  // one absolute sleep on the monotonic clock
};

class ScaledClock : public Clock {
public:
    explicit ScaledClock(double speed);
    Time now() override;  // game time: start + (real elapsed) * speed
    void sleepMicros(std::int64_t micros) override;  // game microseconds
    void sleepUntil(Time deadline) override;         // game time, one absolute sleep

private:
    double speed_;
    Time realStart_;
};
