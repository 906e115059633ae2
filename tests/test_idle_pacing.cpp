// The window's idle pacing: how long the idle callback sleeps before it
// steps the game, from the next event's due time and the last frame request.

#include "viewer/idle_pacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr Time kNow = fromSeconds(1000);

TEST(IdlePacing, SleepsUntilTheNextEventOrFrameButNeverCloserThanFiveMillisecondsToAnEvent) {
    struct Case {
        std::string name;
        std::optional<Time> eventIn;  // due time of the earliest event minus now; none: empty queue
        Time sinceRedisplay;          // now minus the last frame request
        Time sleep;
    };
    const std::vector<Case> cases = {
        {"empty queue, frame just requested: the cap", std::nullopt, 0, kIdleSleepCap},
        {"empty queue, frame due in 3 ms", std::nullopt, fromMillis(97), fromMillis(3) + 1},
        {"empty queue, exactly 100 ms since the frame: one more nanosecond", std::nullopt, fromMillis(100), 1},
        {"empty queue, frame overdue", std::nullopt, fromMillis(250), 0},
        {"event due in 3 ms: steps", fromMillis(3), 0, 0},
        {"event due in exactly 5 ms: steps", fromMillis(5), 0, 0},
        {"event due now", 0, 0, 0},
        {"event overdue", fromMillis(-40), 0, 0},
        {"event due just over 5 ms away", fromMillis(5) + 1, 0, fromMillis(5) + 1},
        {"event due in 8 ms", fromMillis(8), fromMillis(20), fromMillis(8)},
        {"event due in 30 ms: the cap", fromMillis(30), fromMillis(20), kIdleSleepCap},
        {"frame due before the event", fromMillis(8), fromMillis(98), fromMillis(2) + 1},
        {"frame overdue, event far", fromMillis(30), fromMillis(101), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue queue;
        if (c.eventIn) queue.insert({kNow + *c.eventIn, EventAction::PhysicsStep});
        EXPECT_EQ(idleSleep(queue, kNow, kNow - c.sinceRedisplay), c.sleep);
    }
}

TEST(IdlePacing, OnlyTheEarliestEventCounts) {
    EventQueue queue;
    queue.insert({kNow + fromMillis(50), EventAction::CommandPoll});
    queue.insert({kNow + fromMillis(7), EventAction::PhysicsStep});
    queue.insert({kNow + fromMillis(100), EventAction::Telemetry});
    EXPECT_EQ(idleSleep(queue, kNow, kNow), fromMillis(7));
    queue.insert({kNow + fromMillis(2), EventAction::OneShotTelemetry});
    EXPECT_EQ(idleSleep(queue, kNow, kNow), 0);
}

}  // namespace
