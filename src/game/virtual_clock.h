#pragma once
// Game time that moves only when told: the clock of lockstep play (and of
// anything that plays the game without a real clock), and the loop that
// runs the game on it, as fast as the events can run.

#include <cstdint>

#include "game/clock.h"
#include "game/event_queue.h"

class VirtualClock : public Clock {
public:
    explicit VirtualClock(Time start = 0) : now_(start) {}
    Time now() override { return now_; }
    // Moves the time on by exactly this much; never blocks.
    void sleepMicros(std::int64_t micros) override {
        if (micros > 0) now_ += micros * 1000;
    }
    // Moves the time to `t`, never back.
    void advanceTo(Time t) {
        if (t > now_) now_ = t;
    }

private:
    Time now_;
};

// One step of the lockstep main loop: moves the clock to the next due event
// (the queue must not be empty) and runs the event step there, so the step
// holds the events of one due time.
template <class Step>
void runVirtualStep(const EventQueue& queue, VirtualClock& clock, Step&& runDueEventsNow) {
    clock.advanceTo(queue.earliest().due);
    runDueEventsNow();
}

// The lockstep main loop: one runVirtualStep after another. Returns only if
// the queue runs empty, which a correct run sequence never lets happen in
// text mode.
template <class Step>
void runVirtualLoop(const EventQueue& queue, VirtualClock& clock, Step&& runDueEventsNow) {
    while (!queue.empty()) runVirtualStep(queue, clock, runDueEventsNow);
}
