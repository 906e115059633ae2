#pragma once
// The clock the event loop runs against. The game core sees only this
// interface, so tests drive it in virtual time and never sleep.

#include <cstdint>

#include "base/time.h"

class Clock {
public:
    virtual ~Clock() = default;
    // Current time in nanoseconds; only differences matter.
    virtual Time now() = 0;
    // Sleeps about this many microseconds; may wake early.
    virtual void sleepMicros(std::int64_t micros) = 0;
};
