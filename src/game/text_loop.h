#pragma once
// The text-mode main loop: paces the event step against the clock. Sleeps
// (one sleepMicros of the remaining time, truncated to microseconds) only
// while the next event is more than 5 ms away; closer than that it calls the
// event step again and again. Returns only if the queue runs empty, which a
// correct run sequence never lets happen in text mode.

#include "game/clock.h"
#include "game/event_queue.h"

constexpr Time kSleepThreshold = fromMillis(5);

template <class Step>
void runTextLoop(const EventQueue& queue, Clock& clock, Step&& runDueEventsNow) {
    while (!queue.empty()) {
        const Time remaining = queue.earliest().due - clock.now();
        if (remaining <= kSleepThreshold) {
            runDueEventsNow();
        } else {
            clock.sleepMicros(toMicros(remaining));
        }
    }
}
