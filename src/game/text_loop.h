#pragma once
// The text-mode main loop: paces the event step against the clock. Sleeps
// (one sleepUntil the next event's due time) only while the next event is
// more than 5 ms away; closer than that it calls the event step again and
// again. As a sleep lasts up to the due time, the event step is called
// again and again only after a step that ran into the last 5 ms before the
// next event. Returns only if the queue runs empty, which a correct run
// sequence never lets happen in text mode.

#include "game/clock.h"
#include "game/event_queue.h"

constexpr Time kSleepThreshold = fromMillis(5);

template <class Step>
void runTextLoop(const EventQueue& queue, Clock& clock, Step&& runDueEventsNow) {
    while (!queue.empty()) {
        const Time due = queue.earliest().due;
        if (due - clock.now() <= kSleepThreshold) {
            runDueEventsNow();
        } else {
            clock.sleepUntil(due);
        }
    }
}
