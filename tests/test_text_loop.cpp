#include "game/text_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/event_queue.h"

namespace {

// Virtual time. Every reading lets one microsecond pass, as busy waiting
// would; a sleep ends exactly at its deadline (or at once when it is past).
class FakeClock : public Clock {
public:
    explicit FakeClock(Time start) : time_(start) {}

    Time now() override {
        const Time reading = time_;
        time_ += kReadCost;
        return reading;
    }
    void sleepMicros(std::int64_t) override { ADD_FAILURE() << "the loop sleeps to a deadline"; }
    void sleepUntil(Time deadline) override {
        sleeps.push_back(deadline);
        time_ = std::max(time_, deadline);
    }

    // The time as it stands, without letting any pass.
    Time peek() const { return time_; }
    void jumpBy(Time delta) { time_ += delta; }

    static constexpr Time kReadCost = 1'000;
    std::vector<Time> sleeps;  // the deadline of each sleep

private:
    Time time_;
};

// The loop over a plain queue: the next due time is its earliest event's.
auto nextDueOf(const EventQueue& queue) {
    return [&queue]() -> std::optional<Time> {
        if (queue.empty()) return std::nullopt;
        return queue.earliest().due;
    };
}

struct Ran {
    Time scheduled;
    Time clockReading;
};

// One event due `remaining` after the clock's current time; the loop must
// run it and then return on the empty queue.
TEST(TextLoop, SleepsOnlyWhileTheNextEventIsMoreThanFiveMillisecondsAway) {
    struct Case {
        std::string name;
        Time remaining;
        bool sleeps;  // one sleep, to the due time
    };
    const std::vector<Case> cases = {
        {"3 ms", fromMillis(3), false},
        {"exactly 5 ms", fromMillis(5), false},
        {"already due", 0, false},
        {"overdue", fromMillis(-7), false},
        {"just over 5 ms", fromMillis(5) + 1, true},
        {"20 ms", fromMillis(20), true},
        {"20 ms and a fraction", fromMillis(20) + 999, true},
        {"2 s", fromSeconds(2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(fromSeconds(100));
        const Time due = clock.peek() + c.remaining;
        EventQueue queue;
        queue.insert(Event{due, EventAction::PhysicsStep});
        std::vector<Ran> ran;
        int steps = 0;
        runTextLoop(nextDueOf(queue), clock, [&] {
            ++steps;
            const Time reading = clock.now();
            runDueEvents(queue, reading, [&](const Event& e) { ran.push_back({e.due, reading}); });
        });
        EXPECT_EQ(clock.sleeps, c.sleeps ? std::vector<Time>{due} : std::vector<Time>{});
        EXPECT_GE(steps, 1);
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].scheduled, due);
        EXPECT_GE(ran[0].clockReading, due);
        // Never oversleeps: the event runs within a few clock readings of
        // its due time (or at once when it was overdue).
        EXPECT_LE(ran[0].clockReading, std::max(due, fromSeconds(100)) + 4 * FakeClock::kReadCost);
    }
}

// The clock jumps 50 ms backwards while the loop waits for an event 2 ms
// away: the loop sleeps again for the new remaining time and the event does
// not run before the clock reaches its due time once more.
TEST(TextLoop, ClockGoingBackwardsMakesTheLoopSleepAgain) {
    FakeClock clock(fromMillis(98));
    const Time due = fromMillis(100);
    EventQueue queue;
    queue.insert(Event{due, EventAction::CommandPoll});
    std::vector<Ran> ran;
    bool jumped = false;
    runTextLoop(nextDueOf(queue), clock, [&] {
        const Time reading = clock.now();
        runDueEvents(queue, reading, [&](const Event& e) { ran.push_back({e.due, reading}); });
        if (!jumped) {
            clock.jumpBy(-fromMillis(50));
            jumped = true;
        }
    });
    // First loop reading at 98 ms, step reading at 98.001 ms, jump to
    // 48.002 ms: the next loop reading finds 51.998 ms remaining, and the
    // loop sleeps to the due time.
    EXPECT_EQ(clock.sleeps, std::vector<Time>{due});
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_GE(ran[0].clockReading, due);
}

// A recurring event keeps the loop alive until an action empties the queue;
// every run sees its own grid time although the clock is read late.
TEST(TextLoop, RecurringEventsStayOnTheirGrid) {
    FakeClock clock(0);
    EventQueue queue;
    queue.insert(Event{fromMillis(50), EventAction::CommandPoll});
    std::vector<Ran> ran;
    runTextLoop(nextDueOf(queue), clock, [&] {
        const Time reading = clock.now();
        runDueEvents(queue, reading, [&](const Event& e) {
            ran.push_back({e.due, reading});
            if (ran.size() < 4) queue.insert(Event{e.due + fromMillis(50), e.action});
        });
    });
    ASSERT_EQ(ran.size(), 4u);
    for (std::size_t i = 0; i < ran.size(); ++i) {
        EXPECT_EQ(ran[i].scheduled, fromMillis(50) * static_cast<Time>(i + 1));
        EXPECT_GE(ran[i].clockReading, ran[i].scheduled);
    }
    // One sleep per event, each to its due time.
    ASSERT_EQ(clock.sleeps.size(), 4u);
    for (std::size_t i = 0; i < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], ran[i].scheduled);
}

}  // namespace
