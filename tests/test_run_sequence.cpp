// The run sequence in virtual time: a clock the test moves, the controller's
// bytes in strings. Checks whole message streams byte for byte.

#include "game/run_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "game/virtual_clock.h"

namespace {

VehicleParams params(double maxSpeed, double accel, double turn, double hardTurn, double front, double rear) {
    VehicleParams p;
    p.maxSpeed = maxSpeed;
    p.accel = accel;
    p.brake = 2 * accel;
    p.turn = turn;
    p.hardTurn = hardTurn;
    p.frontView = front;
    p.rearView = rear;
    return p;
}

// The example map: size 100, time limit 30 s, a crater and a boulder north
// of the vehicle, which starts at rest at (-40, 25.5) heading 90.
World exampleWorld() {
    World w;
    w.halfSize = 50.0;
    w.timeLimit = fromMillis(30000);
    w.vehicleParams = params(20, 2, 20, 60, 60, 5);
    w.martianParams = params(10, 2, 30, 60, 20, 5);
    w.objects.push_back({ObjectKind::Home, {{0, 0}, 5.0}});
    w.objects.push_back({ObjectKind::Crater, {{-45, 60}, 3.0}});
    w.objects.push_back({ObjectKind::Boulder, {{-35, 40}, 2.5}});
    RunDesc run;
    run.vehicle = makeMotionState(-40, 25.5, 90, 0.0);
    w.runs.push_back(run);
    return w;
}

// One game: the sequence with every outside effect captured. A controller
// that answers at once can be given as `respond`: before every receive it
// answers each "T" sent since, as a controller woken by the message would.
struct Game {
    explicit Game(const World& w, DisplayMode mode = DisplayMode::Text)
        : world(w),
          output([this](const char* b, std::size_t n) {
              sent.append(b, n);
              pieces.push_back(n);
          }),
          input([this](char* into, std::size_t cap) {
              return lockstep ? lockstep->receive(into, cap) : fromController(into, cap);
          }),
          sequence(world, clock, output, input, random, mode,
                   GameHooks{[this](const std::string& line) { lines += line; }, [this] { ++finishedCalls; },
                             nullptr}) {}

    Received fromController(char* into, std::size_t cap) {
        answerNewTelemetry();
        return deliver(into, cap);
    }

    Received deliver(char* into, std::size_t cap) {
        if (closed && incoming.empty()) return Received{ReceiveStatus::EndOfStream, 0};
        if (incoming.empty()) return Received{ReceiveStatus::NothingYet, 0};
        const std::size_t n = std::min(cap, incoming.size());
        incoming.copy(into, n);
        incoming.erase(0, n);
        return Received{ReceiveStatus::Data, n};
    }

    void answerNewTelemetry() {
        if (!respond) return;
        for (std::size_t end; (end = sent.find(';', answeredUpTo)) != std::string::npos; answeredUpTo = end + 1) {
            if (sent[answeredUpTo] == 'T') incoming += respond(sent.substr(answeredUpTo, end + 1 - answeredUpTo));
        }
    }

    // Lockstep play: the same controller, waited for, and answering only
    // then. A silent one is given up after `patience` waits that brought
    // nothing, with a LostPatience.
    struct LostPatience {};
    void playInLockstep(int patience = 1000) {
        lockstep.emplace([this](char* into, std::size_t cap) { return deliver(into, cap); },
                         [this, patience](const TelemetryMark& mark, char* into, std::size_t cap) {
                             waits.push_back(mark);
                             const Received received = fromController(into, cap);
                             if (received.status == ReceiveStatus::NothingYet && ++idleWaits > patience) {
                                 throw LostPatience{};
                             }
                             return received;
                         });
        sequence.useLockstep(*lockstep);
    }

    // Runs the event loop until virtual time `until` (absolute).
    void runUntil(Time until) {
        while (!sequence.queue().empty() && sequence.queue().earliest().due <= until) {
            clock.advanceTo(sequence.queue().earliest().due);
            sequence.runDueEvents();
        }
        clock.advanceTo(until);
    }
    // Everything sent since the last call.
    std::string take() {
        std::string s = sent.substr(taken);
        taken = sent.size();
        return s;
    }

    World world;
    VirtualClock clock{fromSeconds(1000)};
    std::string sent;
    std::vector<std::size_t> pieces;
    std::size_t taken = 0;
    std::string incoming;
    bool closed = false;
    std::function<std::string(const std::string& telemetry)> respond;
    std::size_t answeredUpTo = 0;
    std::optional<Lockstep> lockstep;
    std::vector<TelemetryMark> waits;
    int idleWaits = 0;
    std::string lines;
    int finishedCalls = 0;
    RandomSource random;
    OutputBuffer output;
    InputBuffer input;
    RunSequence sequence;
};

constexpr Time kStart = fromSeconds(1000);
constexpr Time kT0 = kStart + kInterRunDelay;

TEST(RunSequence, ExampleMessagesByteForByte) {
    Game g(exampleWorld());
    g.sequence.startRuns();
    EXPECT_EQ(g.take(), "I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;");
    g.runUntil(kT0 - 1);
    EXPECT_EQ(g.take(), "");  // nothing during the pause
    g.runUntil(kT0);
    EXPECT_EQ(g.take(), "T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
    EXPECT_EQ(g.lines, "starting round\n");
    g.incoming = "a;";
    g.runUntil(kT0 + fromMillis(200));
    g.take();
    g.runUntil(kT0 + fromMillis(300));
    EXPECT_EQ(g.take(), "T 300 a- -40.000 25.562 90.0 0.500 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
}

TEST(RunSequence, CommandSentBeforeTheRunTakesEffectAtFiftyMilliseconds) {
    Game g(exampleWorld());
    g.incoming = "a;";
    g.sequence.startRuns();
    g.runUntil(kT0 + fromMillis(40));
    ASSERT_NE(g.sequence.currentRun(), nullptr);
    EXPECT_EQ(g.sequence.currentRun()->vehicle.control.accel, 0);
    g.runUntil(kT0 + fromMillis(50));
    EXPECT_EQ(g.sequence.currentRun()->vehicle.control.accel, 1);
    EXPECT_EQ(g.sequence.currentRun()->vehicle.motion.speed, 0.0);  // the next physics step applies it
}

struct LimitCase {
    std::int64_t limitMs;
    std::string stream;  // everything after "I ...;"
    std::string lines;
};

class TimeLimitRuns : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimitRuns, EndWithEAndTheResultLine) {
    World w = exampleWorld();
    w.timeLimit = fromMillis(GetParam().limitMs);
    Game g(w);
    g.sequence.startRuns();
    g.take();
    g.runUntil(kT0 + fromSeconds(5));
    const std::string all = g.take();
    // Keep only the telemetry time stamps to keep the table readable.
    std::string shape;
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t end = all.find(';', i);
        const std::string msg = all.substr(i, end + 1 - i);
        shape += msg[0] == 'T' ? msg.substr(0, msg.find(' ', 2)) + " ;" : msg;
        i = end + 1;
    }
    EXPECT_EQ(shape, GetParam().stream);
    EXPECT_EQ(g.lines, GetParam().lines);
    EXPECT_EQ(g.finishedCalls, 1);
    EXPECT_TRUE(g.sequence.queue().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TimeLimitRuns,
    ::testing::Values(
        // At 300 ms: physics, telemetry, time limit; the poll never runs.
        LimitCase{300, "T 0 ;T 100 ;T 200 ;T 300 ;E 300 400 ;",
                  "starting round\nRound 1: time limit exceeded; score = 400\n"},
        LimitCase{0, "E 0 100 ;", "starting round\nRound 1: time limit exceeded; score = 100\n"},
        LimitCase{-500, "E ~500 ~400 ;", "starting round\nRound 1: time limit exceeded; score = ~400\n"}));

TEST(RunSequence, ReachingHomeSendsSThenEAndEndsTheGame) {
    World w = exampleWorld();
    w.runs[0].vehicle = makeMotionState(1.0, 0.0, 0.0, 0.0);  // already inside home
    Game g(w);
    g.sequence.startRuns();
    g.runUntil(kT0 + fromSeconds(2));
    const std::string all = g.take();
    EXPECT_NE(all.find("h 0.000 0.000 5.000 ;S 10 ;E 10 10 ;"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 16), ";S 10 ;E 10 10 ;");
    EXPECT_EQ(g.lines, "starting round\nRound 1: reached home; score = 10\n");
    ASSERT_EQ(g.sequence.results().size(), 1u);
    EXPECT_EQ(g.sequence.results()[0].outcome, Outcome::ReachedHome);
    EXPECT_EQ(g.finishedCalls, 1);
}

TEST(RunSequence, SecondRunStartsOneSecondAfterTheEndOfTheFirst) {
    World w = exampleWorld();
    w.timeLimit = fromMillis(200);
    w.runs.push_back(w.runs[0]);
    Game g(w);
    g.sequence.startRuns();
    g.runUntil(kT0 + fromMillis(200));
    EXPECT_EQ(g.finishedCalls, 0);
    ASSERT_FALSE(g.sequence.queue().empty());
    EXPECT_EQ(g.sequence.queue().earliest().due, kT0 + fromMillis(200) + kInterRunDelay);
    EXPECT_EQ(g.sequence.queue().size(), 1u);
    g.runUntil(kT0 + fromSeconds(3));
    EXPECT_EQ(g.lines,
              "starting round\nRound 1: time limit exceeded; score = 300\n"
              "starting round\nRound 2: time limit exceeded; score = 300\n");
    EXPECT_EQ(g.sequence.runCounter(), 2);
    EXPECT_EQ(g.finishedCalls, 1);
}

TEST(RunSequence, EveryRunStartsFreshFromItsOwnDescription) {
    // Three runs of 100 ms; the third repeats the first, which the
    // controller accelerated. Each first "T" shows the run's own start, at
    // rest, with its own martian.
    World w = exampleWorld();
    w.timeLimit = fromMillis(100);
    EnemyDesc martian;
    martian.behaviour = "wander";
    martian.start = makeMotionState(-40, 40, 0, 0);
    w.runs[0].enemies.push_back(martian);
    RunDesc second;
    second.vehicle = makeMotionState(20, -30, 0, 0.0);
    martian.start = makeMotionState(40, -30, 0, 0);
    second.enemies.push_back(martian);
    w.runs.push_back(second);
    w.runs.push_back(w.runs[0]);
    Game g(w);
    g.incoming = "a;";
    g.sequence.startRuns();
    g.take();
    std::vector<std::string> firstTelemetry;
    for (int run = 0; run < 3; ++run) {
        // Each run lasts 100 ms; the next starts 1 s after its end.
        const Time start = kT0 + run * (fromMillis(100) + kInterRunDelay);
        g.runUntil(start);
        const std::string all = g.take();
        firstTelemetry.push_back(all.substr(all.rfind("T 0 ")));
        ASSERT_EQ(g.sequence.currentRun()->enemies.size(), 1u);
        g.runUntil(start + fromMillis(100));
    }
    EXPECT_EQ(firstTelemetry[0],
              "T 0 -- -40.000 25.500 90.0 0.000 m -40.000 40.000 0.0 0.000 c -45.000 60.000 3.000 "
              "b -35.000 40.000 2.500 ;");
    EXPECT_EQ(firstTelemetry[1], "T 0 -- 20.000 -30.000 0.0 0.000 m 40.000 -30.000 0.0 0.000 ;");
    EXPECT_EQ(firstTelemetry[2], firstTelemetry[0]);
    EXPECT_EQ(g.sequence.runCounter(), 3);
}

TEST(RunSequence, MartiansDecideAtTenMillisecondsThenEveryFifty) {
    // A wanderer moves its wander angle away from 0 at every behaviour step.
    World w = exampleWorld();
    EnemyDesc martian;
    martian.behaviour = "wander";
    martian.start = makeMotionState(-40, 40, 0, 0);
    w.runs[0].enemies.push_back(martian);
    Game g(w);
    g.sequence.startRuns();
    const auto wanderAngleAt = [&g](Time runTime) {
        g.runUntil(kT0 + runTime);
        return g.sequence.currentRun()->enemies[0].behaviour.wanderAngle;
    };
    EXPECT_EQ(wanderAngleAt(fromMillis(9)), 0.0);
    const double first = wanderAngleAt(fromMillis(10));
    EXPECT_NE(first, 0.0);
    EXPECT_EQ(wanderAngleAt(fromMillis(59)), first);
    EXPECT_NE(wanderAngleAt(fromMillis(60)), first);
}

TEST(RunSequence, UnknownBehaviourFailsAtTheStartOfItsRun) {
    World w = exampleWorld();
    w.timeLimit = fromMillis(100);
    EnemyDesc martian;
    martian.behaviour = "dance";
    w.runs.push_back(w.runs[0]);
    w.runs[1].enemies.push_back(martian);
    Game g(w);
    g.sequence.startRuns();
    const Time secondStart = kT0 + fromMillis(100) + kInterRunDelay;
    g.runUntil(secondStart - 1);
    EXPECT_EQ(g.lines, "starting round\nRound 1: time limit exceeded; score = 200\n");
    try {
        g.runUntil(secondStart);
        ADD_FAILURE() << "the second run started";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), ErrorKind::Fail);
        EXPECT_EQ(f.message(), "unknown AI behavior \"dance\"");
    }
    EXPECT_EQ(g.sequence.runCounter(), 2);
}

TEST(RunSequence, WindowModeKeepsQuietAndStopsWithAnEmptyQueue) {
    World w = exampleWorld();
    w.timeLimit = fromMillis(100);
    Game g(w, DisplayMode::Window);
    g.sequence.startRuns();
    g.runUntil(kT0 + fromSeconds(2));
    EXPECT_EQ(g.lines, "Round 1: time limit exceeded; score = 200\n");
    EXPECT_EQ(g.finishedCalls, 0);
    EXPECT_TRUE(g.sequence.queue().empty());
}

TEST(RunSequence, BounceSendsBThenAnImmediateTelemetry) {
    World w = exampleWorld();
    // Just inside the east edge limit (49.5), heading east.
    w.runs[0].vehicle = makeMotionState(49.5 - 1e-5, 0.0, 0.0, 0.0);
    Game g(w);
    g.incoming = "a;";
    g.sequence.startRuns();
    g.runUntil(kT0 + fromMillis(100));
    const std::string all = g.take();
    const auto b = all.find("B 60 ;");
    ASSERT_NE(b, std::string::npos) << all;
    EXPECT_EQ(all.substr(b + 6, 8), "T 60 a- ");
}

TEST(RunSequence, ControllerFailuresEndTheGameWithFail) {
    struct Case {
        std::string bytes;
        bool closed;
        std::string message;
        std::string where;
    };
    for (const Case& c :
         {Case{"x;", false, "illegal command \"x\"", "command poll at 50 ms of run 1, after T 0"},
          Case{"", true, "EOF", "the controller closed the connection; command poll at 50 ms of run 1, after T 0"},
          Case{"abcde", false, "bogus command exceeds max length",
               "\"abcde\"; command poll at 50 ms of run 1, after T 0"}}) {
        Game g(exampleWorld());
        g.incoming = c.bytes;
        g.closed = c.closed;
        g.sequence.startRuns();
        try {
            g.runUntil(kT0 + fromMillis(100));
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), ErrorKind::Fail);
            EXPECT_EQ(f.message(), c.message);
            EXPECT_EQ(f.where(), c.where);
        }
        EXPECT_EQ(g.lines, "starting round\n");  // no result line for the interrupted run
    }
}

// The controller answers "T 0" with "l;" and "T 100" with "r;" the moment
// each arrives. "T 100" and the poll of 100 run in one event step, so the
// poll must not see that answer yet, however fast the controller is.
TEST(RunSequence, APollNeverSeesTheAnswerToATelemetryOfItsOwnStep) {
    Game g(exampleWorld());
    g.respond = [](const std::string& t) {
        if (t.rfind("T 0 ", 0) == 0) return std::string("l;;");
        if (t.rfind("T 100 ", 0) == 0) return std::string("r;;");
        return std::string(";");
    };
    g.sequence.startRuns();
    g.runUntil(kT0 + fromMillis(100));
    EXPECT_EQ(g.sequence.currentRun()->vehicle.control.turn, 1);
    g.runUntil(kT0 + fromMillis(150));
    EXPECT_EQ(g.sequence.currentRun()->vehicle.control.turn, 0);
}

// Martians, bounces off the east edge and a crater, two runs.
World busyWorld() {
    World w = exampleWorld();
    w.timeLimit = fromMillis(4000);
    w.runs[0].vehicle = makeMotionState(45.0, 0.0, 0.0, 0.0);
    for (int i = 0; i < 3; ++i) {
        EnemyDesc martian;
        martian.behaviour = "wander";
        martian.start = makeMotionState(30.0 - 10 * i, 10.0 * i - 5, 45.0 * i, 3.0);
        martian.view = 8.0;
        w.runs[0].enemies.push_back(martian);
    }
    RunDesc second;
    second.vehicle = makeMotionState(-45.0, 58.0, 90.0, 0.0);
    w.runs.push_back(second);
    return w;
}

// The answer to each telemetry message: commands chosen by its time stamp,
// then the empty command.
std::string scriptedAnswer(const std::string& telemetry) {
    static const char* const kCommands[] = {"a;", "l;", "", "r;r;", "a;", "al;", "", "b;l;"};
    const long ms = std::stol(telemetry.substr(2));
    return std::string(kCommands[(ms / 100 + ms % 100) % 8]) + ";";
}

struct PlayedGame {
    std::string sent;
    std::string lines;
};

PlayedGame playBusyGame(bool lockstep) {
    Game g(busyWorld());
    g.respond = scriptedAnswer;
    if (lockstep) g.playInLockstep();
    g.sequence.startRuns();
    runVirtualLoop(g.sequence.queue(), g.clock, [&g] { g.sequence.runDueEvents(); });
    EXPECT_EQ(g.finishedCalls, 1);
    if (lockstep) {
        EXPECT_FALSE(g.waits.empty());
    }
    return {g.sent, g.lines};
}

TEST(Lockstep, PlaysTheGameOfAControllerThatAnswersAtOnce) {
    const PlayedGame prompt = playBusyGame(false);
    const PlayedGame lockstep = playBusyGame(true);
    EXPECT_EQ(lockstep.sent, prompt.sent);
    EXPECT_EQ(lockstep.lines, prompt.lines);
    EXPECT_NE(prompt.sent.find(";B "), std::string::npos);
    EXPECT_NE(prompt.sent.find(" m "), std::string::npos);
    EXPECT_NE(prompt.lines.find("Round 2"), std::string::npos);
}

TEST(Lockstep, EachPollWaitsForTheTelemetrySentBeforeIt) {
    Game g(exampleWorld());
    g.incoming = "a;;;;";  // three answers sent ahead: for T 0, T 100 and T 200
    g.playInLockstep(3);
    g.sequence.startRuns();
    try {
        g.runUntil(kT0 + fromSeconds(1));
        ADD_FAILURE() << "never waited";
    } catch (const Game::LostPatience&) {
    }
    ASSERT_EQ(g.waits.size(), 5u);  // one brought the answers, four brought nothing
    EXPECT_EQ(g.waits.front().elapsed, 0);
    EXPECT_EQ(g.waits.back().run, 1);
    EXPECT_EQ(g.waits.back().elapsed, fromMillis(300));
    EXPECT_EQ(g.waits.back().due, kT0 + fromMillis(300));
    EXPECT_EQ(g.clock.now(), kT0 + fromMillis(350));  // the poll of 350 waits for T 300
    EXPECT_EQ(g.sequence.currentRun()->vehicle.control.accel, 1);
}

// Once the stream has ended or holds a fault no answer can come: the polls
// go on without waiting and fail where they fail in real time.
TEST(Lockstep, AnEndedOrFaultyStreamIsNotWaitedFor) {
    struct Case {
        std::string bytes;
        bool closed;
        std::string message;
    };
    for (const Case& c : {Case{"a;", true, "EOF"}, Case{"a;x;", false, "illegal command \"x\""},
                          Case{";;abcde", false, "bogus command exceeds max length"}}) {
        Game g(exampleWorld());
        g.incoming = c.bytes;
        g.closed = c.closed;
        g.playInLockstep(0);
        g.sequence.startRuns();
        try {
            g.runUntil(kT0 + fromSeconds(1));
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const Failure& f) {
            EXPECT_EQ(f.message(), c.message);
        }
    }
}

}  // namespace
