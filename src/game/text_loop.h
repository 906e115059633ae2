#pragma once
// The text-mode main loop: paces the event step against the clock. Sleeps
// (one sleepUntil the next due time) only while that is more than 5 ms
// away; closer than that it calls the event step again and again. As a
// sleep lasts up to the due time, the event step is called again and again
// only after a step that ran into the last 5 ms before the next due time.
// Returns once nothing is due any more, which a correct run sequence lets
// happen in text mode only if the end of the game returns.

#include <optional>

#include "base/time.h"

#include "game/clock.h"

constexpr Time kSleepThreshold = fromMillis(5);

// `nextDue` gives the time the step has something to do next, or nothing.
template <class NextDue, class Step>
void runTextLoop(NextDue&& nextDue, Clock& clock, Step&& runDueEventsNow) {
    for (std::optional<Time> due = nextDue(); due; due = nextDue()) {
        if (*due - clock.now() <= kSleepThreshold) {
            runDueEventsNow();
        } else {
            clock.sleepUntil(*due);
        }
    }
}
