// The sample controller's command stepping and its driving decisions, on
// hand-made messages; the program's verdict on games that a scripted server
// cuts short.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "driver.h"
#include "support/parse_as.h"
#include "support/process.h"
#include "support/scripted_server.h"

using namespace bot;

namespace {

// The vehicle of the default map, as its "I" message describes it.
InitMessage defaultInit() { return parseAs<InitMessage>("I 120.000 120.000 30000 8.000 45.000 15.000 45.0 100.0 ;"); }

// Only the pose, speed and controls are set: timeMs and the obstacle lists keep their defaults, so
// a test about timing or obstacles fills them in itself.
TelemetryMessage at(double x, double y, double dir, double speed, Control control = {}) {
    TelemetryMessage t;
    t.control = control;
    t.x = x;
    t.y = y;
    t.dir = dir;
    t.speed = speed;
    return t;
}

// Blocks until the bot has exited, so the server it is to talk to must already be listening on the
// port.
ProcessResult runBot(int port) {
    ChildProcess bot({binaryPath("tools/velsork-bot/velsork-bot"), "--port", std::to_string(port)}, Millis(30000));
    return bot.wait();
}

}  // namespace

// The exit code tells whether a run was played, not whether it went well: the last case reaches
// home 0 times and still expects 0. Both early closes expect 1, with the stage reached told on
// stderr and stdout left empty.
TEST(BotProgram, FailsUnlessTheServerPlayedARun) {
    const std::string init = "I 120.000 120.000 30000 8.000 45.000 15.000 45.0 100.0 ;";
    const std::string telemetry = "T 0 -- 30.000 0.000 180.0 0.000 ;";
    struct Case {
        const char* what;
        std::string script;
        int exitCode;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"closed at once", "", 1, "",
         "velsork-bot: the server closed the connection before its first message: no game was played\n"},
        {"closed after the I", init, 1, "", "velsork-bot: the server closed the connection before the first run\n"},
        {"one run played", init + telemetry + "E 30000 30100 ;", 0,
         "run 1: time limit exceeded after 30000 ms, score 30100\n1 runs, 0 reached home, total score 30100\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        const ProcessResult r = runBot(server.port());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(BotProgram, FailsWhenNoServerListens) {
    // Declared outside the block because the number must outlive the server. The server is
    // destroyed at the closing brace, so the bot meets a refused connection and not one that opens
    // and closes.
    int port = 0;
    {
        ScriptedServer gone("");  // a port that was free a moment ago
        port = gone.port();
    }
    const ProcessResult r = runBot(port);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velsork-bot: cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

// "a" and "b" move accel up and down by one, "l" and "r" do the same for turn, and one command may
// carry a step of each. The longer of the two distances sets the count: from {-1, 2} to {1, -2}
// accel needs 2 steps and turn 4, hence "ar;ar;r;r;". Equal controls give an empty string.
TEST(BotCommands, StepTheControlsOneAtATime) {
    struct Case {
        Control from;
        Control to;
        const char* commands;
    };
    const Case cases[] = {
        {{0, 0}, {0, 0}, ""},
        {{0, 0}, {1, 0}, "a;"},
        {{0, 0}, {-1, 0}, "b;"},
        {{0, 0}, {0, 2}, "l;l;"},
        {{0, 0}, {0, -1}, "r;"},
        {{0, 0}, {1, -2}, "ar;r;"},
        {{0, 0}, {1, 1}, "al;"},
        {{-1, 2}, {1, -2}, "ar;ar;r;r;"},
        {{1, -2}, {-1, 2}, "bl;bl;l;l;"},
        {{1, 1}, {-1, 1}, "b;b;"},
        {{0, -1}, {-1, 0}, "bl;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commandsToReach(c.from, c.to), c.commands)
            << c.from.accel << "," << c.from.turn << " -> " << c.to.accel << "," << c.to.turn;
    }
}

// One driver lives through the whole test because respond depends on the time it last answered: 0
// is answered, 30 is not, 100 is.
TEST(BotDriver, AnswersEvery100MsOnlyAndAgainAfterANewRun) {
    Driver driver(defaultInit());
    auto t = at(40, 0, 180, 0);
    t.timeMs = 0;
    EXPECT_EQ(driver.respond(t), std::optional<std::string>("a;"));
    t.timeMs = 30;  // the extra telemetry after a bounce: the answer has not been applied yet
    EXPECT_EQ(driver.respond(t), std::nullopt);
    t.timeMs = 100;
    EXPECT_TRUE(driver.respond(t).has_value());
    // The clock of a new run starts at 0 again, behind the 100 answered last, so the driver has to
    // be told to forget its old time.
    driver.startRun();
    t.timeMs = 0;
    EXPECT_TRUE(driver.respond(t).has_value());
}

// Empty commands in a byte stream: each ";" that ends no bytes.
int emptyCommands(const std::string& bytes) {
    // For "a;;" the first ";" closes one byte and the second closes none, which counts 1. Bytes
    // after the last ";" are not counted.
    int count = 0;
    std::size_t length = 0;
    for (const char c : bytes) {
        if (c != ';') {
            ++length;
        } else {
            if (length == 0) ++count;
            length = 0;
        }
    }
    return count;
}

TEST(BotDriver, EveryAnswerEndsWithItsOneEmptyCommand) {
    Driver driver(defaultInit());
    auto t = at(40, 0, 180, 0);
    t.timeMs = 0;
    // "a;" is the step towards full acceleration and the second ";" is the empty command that
    // answerText adds. With no answer at all, as at 30 ms below, that ";" stands alone.
    EXPECT_EQ(answerText(driver.respond(t)), "a;;");
    t.timeMs = 30;  // the extra telemetry after a bounce: no commands, answered all the same
    EXPECT_EQ(answerText(driver.respond(t)), ";");
    t.timeMs = 100;
    t.control = {1, 0};
    // The time is raised before each use, so the headings are asked at 200, 300, 400 and 500 ms,
    // each due for a decision. Different headings can need different numbers of commands; going
    // from {1, 0} to {1, 2} would be "l;l;" and then the empty one.
    for (const double dir : {180.0, 90.0, 0.0, -90.0}) {
        t.timeMs += 100;
        t.dir = dir;
        const std::string answer = answerText(driver.respond(t));
        EXPECT_EQ(emptyCommands(answer), 1) << answer;
        EXPECT_EQ(answer.back(), ';') << answer;
    }
}

// Home is the origin, angles are in degrees and a positive turn is to the left. From (40, 0) home
// lies at 180, so dir 145 leaves 35 to the left. From (-30, -30) it lies at 45, and 45 + 130 =
// 175, still to the left, so the turn is 2.
TEST(BotDriver, TurnsAndPacesTowardsHome) {
    struct Case {
        const char* what;
        TelemetryMessage t;
        Control want;
    };
    const Case cases[] = {
        {"facing home, standing", at(40, 0, 180, 0), {1, 0}},
        {"facing home, fast", at(40, 0, 180, 14), {1, 0}},
        {"home hard to the left, standing", at(40, 0, 90, 0), {1, 2}},
        {"home hard to the left, fast: brake", at(40, 0, 90, 14), {-1, 2}},
        {"home hard to the right", at(40, 0, -90, 0), {1, -2}},
        {"home 35 degrees to the left at the pace of a wide turn: keep it", at(40, 0, 145, 9), {0, 2}},
        {"home 35 degrees to the right, too fast for a wide turn", at(40, 0, -145, 14), {-1, -2}},
        {"home a little to the left", at(0, 40, -93, 10), {1, 1}},
        {"home a little to the right", at(0, 40, -87, 10), {1, -1}},
        {"home behind, a little to the left", at(-30, -30, -130, 0), {1, 2}},
    };
    for (const auto& c : cases) {
        // A new driver for each case, so nothing remembered from one can sway the next.
        Driver driver(defaultInit());
        EXPECT_EQ(driver.decide(c.t), c.want) << c.what;
    }
}

TEST(BotDriver, PathsRunIntoWhatWasSeen) {
    struct Case {
        const char* what;
        TelemetryMessage t;
        double heading;
        bool blocked;
    };
    // Takes the telemetry by value, so each case adds its obstacle to a copy of its own.
    auto with = [](TelemetryMessage t, auto add) {
        add(t);
        return t;
    };
    const auto crater = [](TelemetryMessage& t) { t.craters.push_back({25, 0, 3}); };
    const auto boulder = [](TelemetryMessage& t) { t.boulders.push_back({25, 0, 1}); };
    const auto martian = [](TelemetryMessage& t) { t.martians.push_back({25, 0, 90, 0}); };
    // From (12, 0) home is 12 ahead, while the near rim of this crater, at x = -9, is 21 ahead.
    const auto craterBeyondHome = [](TelemetryMessage& t) { t.craters.push_back({-12, 0, 3}); };
    const Case cases[] = {
        {"crater ahead", with(at(40, 0, 180, 10), crater), 180, true},
        {"crater ahead, path passing it", with(at(40, 0, 180, 10), crater), 150, false},
        {"boulder ahead", with(at(40, 0, 180, 10), boulder), 180, true},
        {"martian ahead", with(at(40, 0, 180, 10), martian), 180, true},
        {"nothing seen", at(40, 0, 180, 10), 180, false},
        {"terrain edge ahead", at(50, 0, 0, 10), 0, true},
        {"along the edge", at(50, 0, 90, 5), 90, false},
        {"home comes first: what lies beyond it does not matter", with(at(12, 0, 180, 15), craterBeyondHome),
         180, false},
    };
    for (const auto& c : cases) {
        Driver driver(defaultInit());
        // Called for its side effect: it gives the driver the obstacles in the telemetry.
        // checkPath gets only a pose and a heading, so without this call it would know of no
        // crater.
        driver.decide(c.t);
        const PathCheck check = driver.checkPath({{c.t.x, c.t.y}, c.t.dir, c.t.speed}, c.heading);
        EXPECT_EQ(check.blocked, c.blocked) << c.what;
        if (c.blocked) {
            EXPECT_LT(check.clearLength, check.length) << c.what;
        }
    }
}

TEST(BotDriver, SteersAroundACraterOnTheWayHome) {
    Driver driver(defaultInit());
    auto t = at(40, 0, 180, 10, {1, 0});
    // The centre is 15 ahead, straight on the line home, so passing on either side is right; that
    // is why only a nonzero turn is asked for.
    t.craters.push_back({25, 0, 3});
    const Control want = driver.decide(t);
    EXPECT_NE(want.turn, 0);
    const PathCheck chosen = driver.checkPath({{40, 0}, 180, 10}, driver.lastHeading());
    EXPECT_FALSE(chosen.blocked);
    // The difference is wrapped because headings meet at 180: -170 is 10 degrees from 180, though
    // plain subtraction gives -350.
    EXPECT_GT(std::abs(wrapDegrees(driver.lastHeading() - 180)), 5.0);
}

TEST(BotDriver, RemembersObstaclesForTheRunOnly) {
    Driver driver(defaultInit());
    auto seen = at(40, 0, 180, 10);
    seen.craters.push_back({25, 0, 3});
    driver.decide(seen);
    driver.decide(at(40, 0, 180, 10));  // the crater is out of view now
    EXPECT_TRUE(driver.checkPath({{40, 0}, 180, 10}, 180).blocked);
    driver.startRun();
    // Same pose and same telemetry as before startRun, so the changed result can only come from
    // the forgotten crater.
    driver.decide(at(40, 0, 180, 10));
    EXPECT_FALSE(driver.checkPath({{40, 0}, 180, 10}, 180).blocked);
}

TEST(BotDriver, LeavesASafetyMarginItIsAlreadyIn) {
    // 0.8 from the rim of a crater, inside the safety margin.
    Driver driver(defaultInit());
    auto t = at(28.8, 0, 0, 5);
    t.craters.push_back({25, 0, 3});
    driver.decide(t);
    // Moving away must not count as blocked, or a vehicle that got this close could find no way
    // out.
    const PathCheck away = driver.checkPath({{28.8, 0}, 0, 5}, 0);
    EXPECT_FALSE(away.blocked);
    EXPECT_EQ(away.intrusion, 0.0);
    // The pose passed in decides, not the telemetry's dir of 0. The rim is 28.8 - 25 - 3 = 0.8
    // ahead, which is why less than 1.0 of the path is clear.
    const PathCheck towards = driver.checkPath({{28.8, 0}, 180, 5}, 180);
    EXPECT_TRUE(towards.blocked);
    EXPECT_LT(towards.clearLength, 1.0);
}
