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
    // Sleeps until now() reads about `deadline`; may wake early. By default
    // the remaining time in whole microseconds, truncated, with sleepMicros;
    // a real clock sleeps to the deadline itself, so no time passes between
    // reading the clock and asking for the sleep.
    virtual void sleepUntil(Time deadline) { sleepMicros(toMicros(deadline - now())); }
};
