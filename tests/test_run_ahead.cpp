// Real-time play ahead of the clock against real-time play event by event:
// the same game on the same fake clock, once through the plain event step
// and once through the run ahead. Everything that leaves the game (bytes for
// the controller, lines, the end, a failure) must leave as the same pieces,
// in the same order and at the same times, while the run ahead sleeps far
// less often.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "game/run_sequence.h"
#include "game/text_loop.h"
#include "support/process.h"
#include "world/map_file.h"

namespace {

// Virtual time. Every reading lets one microsecond pass; a sleep ends
// exactly at its deadline (or at once when it is past).
class FakeClock : public Clock {
public:
    Time now() override {
        const Time reading = time_;
        time_ += 1000;  // one microsecond
        return reading;
    }
    void sleepMicros(std::int64_t) override { ADD_FAILURE() << "the loop sleeps to a deadline"; }
    void sleepUntil(Time deadline) override {
        ++sleeps;
        time_ = std::max(time_, deadline);
    }
    Time peek() const { return time_; }

    int sleeps = 0;

private:
    Time time_ = fromSeconds(1000);
};

// One thing that left the game, and when.
struct Left {
    Time at;
    std::string what;  // "bytes ...", "line ...", "finished" or "failed ..."
    bool operator==(const Left&) const = default;
};

// How the controller plays: it answers every "T" `answerDelay` after it
// left, stepping through a fixed cycle of commands, and it hangs up at
// `hangUpAt` (game time after the first run's start) when that is set.
struct Controller {
    Time answerDelay = fromMillis(3);
    std::optional<Time> hangUpAt;
};

// Plays a whole game on a fake clock and records what leaves it.
class RealTimeGame {
public:
    RealTimeGame(const World& world, Controller controller)
        : controller_(controller),
          output_([this](const char* bytes, std::size_t count) {
              // Everything held is still there while a piece leaves.
              mostHeld_ = std::max(mostHeld_, output_.heldSize());
              record("bytes " + std::string(bytes, count));
              answerTelemetry(std::string(bytes, count));
          }),
          input_([this](char* into, std::size_t capacity) { return deliver(into, capacity); }),
          sequence_(world, clock_, output_, input_, random_, DisplayMode::Text,
                    GameHooks{[this](const std::string& line) { record("line " + line); },
                              [this] { record("finished"); }, nullptr}) {}

    // The plain loop: one event step per due time.
    void playEventByEvent() {
        play([this] {
            sequence_.startRuns();
            runTextLoop(
                [this]() -> std::optional<Time> {
                    if (sequence_.queue().empty()) return std::nullopt;
                    return sequence_.queue().earliest().due;
                },
                clock_, [this] { sequence_.runDueEvents(); });
        });
    }

    // The server's loop: the events between polls run ahead.
    void playAhead() {
        play([this] {
            sequence_.startRuns();
            sequence_.runAhead();
            runTextLoop([this] { return sequence_.nextDue(); }, clock_, [this] { sequence_.runDueEventsAhead(); });
        });
    }

    const std::vector<Left>& left() const { return left_; }
    // The most bytes the output buffer held when something left.
    std::size_t mostHeld() const { return mostHeld_; }
    int sleeps() const { return clock_.sleeps; }

private:
    template <class Body>
    void play(Body&& body) {
        start_ = clock_.peek() + kInterRunDelay;
        try {
            body();
        } catch (const Failure& f) {
            record("failed " + f.message() + " (" + f.where() + ")");
        }
    }

    void record(const std::string& what) { left_.push_back({clock_.peek(), what}); }

    // Every "T" among the bytes gets its answer.
    void answerTelemetry(const std::string& bytes) {
        static const char* const kCycle[] = {"a;", "a;", "al;", "a;", "ar;", "r;", "a;", "b;", "l;", "a;"};
        for (std::size_t at = bytes.find('T'); at != std::string::npos; at = bytes.find('T', at + 1)) {
            if (at > 0 && bytes[at - 1] != ';') continue;
            answers_.push_back({clock_.peek() + controller_.answerDelay, kCycle[answered_++ % std::size(kCycle)]});
        }
    }

    Received deliver(char* into, std::size_t capacity) {
        const Time now = clock_.peek();
        while (!answers_.empty() && answers_.front().arrives <= now) {
            arrived_ += answers_.front().command;
            answers_.erase(answers_.begin());
        }
        if (arrived_.empty()) {
            const bool hungUp = controller_.hangUpAt && now >= start_ + *controller_.hangUpAt;
            return Received{hungUp ? ReceiveStatus::EndOfStream : ReceiveStatus::NothingYet, 0};
        }
        const std::size_t n = std::min(capacity, arrived_.size());
        arrived_.copy(into, n);
        arrived_.erase(0, n);
        return Received{ReceiveStatus::Data, n};
    }

    struct Answer {
        Time arrives;
        std::string command;
    };

    Controller controller_;
    FakeClock clock_;
    Time start_ = 0;
    std::vector<Left> left_;
    std::size_t mostHeld_ = 0;
    std::vector<Answer> answers_;
    std::string arrived_;
    std::size_t answered_ = 0;
    RandomSource random_;
    OutputBuffer output_;
    InputBuffer input_;
    RunSequence sequence_;
};

World shortened(World world, Time timeLimit) {
    world.timeLimit = timeLimit;
    return world;
}

struct Case {
    std::string name;
    World world;
    Controller controller;
    std::string lastLeft;  // how the game ends
    bool longRuns = true;  // its runs last long enough to count the wake-ups
};

std::vector<Case> cases() {
    const World martians = loadWorld(sourcePath("maps/martians.json"));
    World unknownBehaviour = shortened(martians, fromMillis(700));
    // The first run ends at its first physics step, in a crater, with the
    // next run's start (and its first "T") a pause away.
    World crashAtOnce = loadWorld(sourcePath("maps/default.json"));
    const auto crater = std::find_if(crashAtOnce.objects.begin(), crashAtOnce.objects.end(),
                                     [](const WorldObject& o) { return o.kind == ObjectKind::Crater; });
    crashAtOnce.runs[0].vehicle.pos = crater->obstacle.pos;
    unknownBehaviour.runs[1].enemies[0].behaviour = "dance";
    return {
        {"default map", loadWorld(sourcePath("maps/default.json")), {}, "finished"},
        {"martians", shortened(martians, fromMillis(9000)), {}, "finished"},
        {"boulders", shortened(loadWorld(sourcePath("maps/boulders.json")), fromMillis(12000)), {}, "finished"},
        {"instant answers", shortened(martians, fromMillis(3000)), {0, std::nullopt}, "finished"},
        {"slow answers", shortened(martians, fromMillis(3000)), {fromMillis(47), std::nullopt}, "finished"},
        {"time limit before the start", shortened(martians, fromMillis(-500)), {}, "finished", false},
        {"crash at the first step", shortened(crashAtOnce, fromMillis(2000)), {}, "finished"},
        {"unknown behaviour in the second run", unknownBehaviour, {}, "failed unknown AI behavior \"dance\" ()"},
        {"controller hangs up", martians, {fromMillis(3), fromMillis(1234)},
         "failed EOF (the controller closed the connection; command poll at 1250 ms of run 1, after T 1200)"},
    };
}

TEST(RunAhead, EverythingLeavesAsFromTheEventByEventLoop) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        RealTimeGame byEvent(c.world, c.controller);
        byEvent.playEventByEvent();
        RealTimeGame ahead(c.world, c.controller);
        ahead.playAhead();

        const std::vector<Left>& expected = byEvent.left();
        const std::vector<Left>& got = ahead.left();
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.back().what, c.lastLeft);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i) + ": " + expected[i].what.substr(0, 60));
            ASSERT_EQ(got[i].what, expected[i].what);
            // Each clock reading costs a microsecond: the two loops read
            // it a different number of times on the way to a piece.
            ASSERT_LE(std::abs(got[i].at - expected[i].at), Time{20000});
        }
        // Running ahead holds no more than event by event: at most one
        // "T" at a time, besides the short event messages.
        EXPECT_LE(ahead.mostHeld(), byEvent.mostHeld() + 64);
        // The plain loop wakes for every physics step; the run ahead for
        // the polls and what leaves between them.
        if (c.longRuns) {
            EXPECT_LT(ahead.sleeps() * 3, byEvent.sleeps()) << ahead.sleeps() << " against " << byEvent.sleeps();
        }
    }
}

}  // namespace
