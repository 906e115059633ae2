// The replay viewer: its model of a recorded game on hand-made messages, and
// a recorded real game played back in its window on a virtual X display.

#include "replay_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "game_time.h"
#include "recording.h"
#include "support/controller.h"
#include "support/process.h"
#include "support/xdisplay.h"

namespace {

// ---------------------------------------------------------------- the model

World smallWorld() {
    World world;
    world.halfSize = 50.0;
    world.vehicleParams.frontView = 20.0;
    world.vehicleParams.rearView = 5.0;
    world.objects = {WorldObject{ObjectKind::Home, Obstacle{Point{0.0, 0.0}, kHomeRadius}},
                     WorldObject{ObjectKind::Crater, Obstacle{Point{20.0, 20.0}, 4.0}},
                     WorldObject{ObjectKind::Boulder, Obstacle{Point{-20.0, 15.25}, 3.0}},
                     WorldObject{ObjectKind::Boulder, Obstacle{Point{25.0, -25.0}, 2.0}}};
    RunDesc run;
    run.vehicle = makeMotionState(0.0, -30.0, 90.0, 0.0);
    world.runs = {run, run, run};
    return world;
}

TEST(ReplayModel, BeforeAnyTelemetryTheVehicleWaitsAtTheFirstStart) {
    const World world = smallWorld();
    ReplayModel model(world);
    model.apply("I 100.000 100.000 30000 5.000 20.000 10.000 20.0 40.0 ;");
    EXPECT_EQ(model.vehicle().pos.y, -30.0);
    EXPECT_EQ(model.vehicle().dir, 90.0);
    const SceneFrame frame = model.frame({11, 12, 13, 14});
    EXPECT_EQ(frame.lines, std::vector<std::string>{"Run 1: 0.0 sec"});
    // Every fixed object is drawn, none of them seen yet.
    ASSERT_EQ(frame.items.size(), 4u);
    for (const SceneItem& item : frame.items) EXPECT_FALSE(item.visible);
}

TEST(ReplayModel, TelemetryGivesTheVehicleTheMartiansAndTheSeenObjects) {
    const World world = smallWorld();
    ReplayModel model(world);
    model.apply("T 300 aL -1.250 -28.500 -135.0 2.500 m 4.000 -22.000 0.0 1.500 b -20.000 15.250 3.000 "
                "m -30.500 -29.000 45.0 0.000 h 0.000 0.000 5.000 ;");
    EXPECT_EQ(model.runClock(), fromMillis(300));
    EXPECT_EQ(model.vehicle().pos.x, -1.25);
    EXPECT_EQ(model.vehicle().pos.y, -28.5);
    EXPECT_EQ(model.vehicle().dir, -135.0);
    EXPECT_NEAR(model.vehicle().heading.x, -std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(model.vehicle().heading.y, -std::sqrt(0.5), 1e-12);
    EXPECT_EQ(model.vehicle().speed, 2.5);
    ASSERT_EQ(model.martians().size(), 2u);
    EXPECT_EQ(model.martians()[0].pos.x, 4.0);
    EXPECT_EQ(model.martians()[0].speed, 1.5);
    EXPECT_EQ(model.martians()[1].dir, 45.0);
    EXPECT_EQ(model.objectSeen(), (std::vector<bool>{true, false, true, false}));

    // Martians first, then the world's objects with their compiled circles,
    // in map order; the clock line follows the telemetry's time stamp.
    const SceneFrame frame = model.frame({11, 12, 13, 14});
    ASSERT_EQ(frame.items.size(), 6u);
    EXPECT_EQ(frame.items[0].kind, EntityKind::Martian);
    EXPECT_EQ(frame.items[1].mover.pos.x, -30.5);
    const EntityKind kinds[] = {EntityKind::Home, EntityKind::Crater, EntityKind::Boulder, EntityKind::Boulder};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(frame.items[2 + k].kind, kinds[k]);
        EXPECT_EQ(frame.items[2 + k].listId, 11 + k);
        EXPECT_EQ(frame.items[2 + k].visible, model.objectSeen()[k]);
    }
    EXPECT_EQ(frame.vehicle.pos.x, -1.25);
    EXPECT_EQ(frame.lines, std::vector<std::string>{"Run 1: 0.3 sec"});

    // The next telemetry replaces everything: nothing in view now.
    model.apply("T 400 -- -1.000 -28.000 90.0 0.000 ;");
    EXPECT_TRUE(model.martians().empty());
    EXPECT_EQ(model.objectSeen(), (std::vector<bool>(4, false)));
}

TEST(ReplayModel, EachRunEndTakesItsOutcomeFromTheMessageBeforeIt) {
    const World world = smallWorld();
    const struct {
        std::vector<std::string> before;
        std::string end;
        std::string line;
    } cases[] = {
        {{"T 900 -- 0.000 0.000 0.0 1.000 ;", "S 950 ;"}, "E 950 950 ;", "Run 1: reached home; score = 950"},
        {{"T 900 -- 0.000 0.000 0.0 1.000 ;", "C 910 ;"}, "E 910 60090 ;", "Run 1: crashed into crater; score = 60090"},
        {{"K 120 ;"}, "E 120 60480 ;", "Run 1: killed by Martian; score = 60480"},
        {{"T 29900 -- 0.000 0.000 0.0 1.000 ;"}, "E 30000 30100 ;", "Run 1: time limit exceeded; score = 30100"},
        {{"B 29990 ;", "T 29990 -- 0.000 0.000 0.0 1.000 ;"}, "E 30000 30100 ;",
         "Run 1: time limit exceeded; score = 30100"},
        {{"T 0 -- 0.000 0.000 0.0 1.000 ;"}, "E ~400 ~300 ;", "Run 1: time limit exceeded; score = ~300"},
    };
    for (const auto& c : cases) {
        ReplayModel model(world);
        for (const std::string& m : c.before) model.apply(m);
        model.apply(c.end);
        const auto lines = model.frame({}).lines;
        ASSERT_EQ(lines.size(), 2u) << c.end;
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[1].substr(0, 7), "Run 2: ");
    }
}

TEST(ReplayModel, AfterTheLastRunOnlyTheResultsRemain) {
    const World world = smallWorld();
    ReplayModel model(world);
    for (const char* m : {"T 0 -- 0.000 -30.000 90.0 0.000 ;", "S 5 ;", "E 5 5 ;", "T 0 -- 0.000 -30.000 90.0 0.000 ;",
                          "C 7 ;", "E 7 1093 ;", "T 100 -- 0.000 -30.000 90.0 0.000 ;", "E 300 400 ;"}) {
        model.apply(m);
    }
    EXPECT_EQ(model.frame({}).lines,
              (std::vector<std::string>{"Run 1: reached home; score = 5", "Run 2: crashed into crater; score = 1093",
                                        "Run 3: time limit exceeded; score = 400"}));
}

TEST(ReplayModel, UnreadableMessagesAreRefused) {
    const World world = smallWorld();
    for (const char* m : {"", "X 1 ;", "T 0 -- 1.000 2.000 3.0 ;", "T 0 -- 1.000 2.000 3.0 4.000", "T x -- 1 2 3 4 ;",
                          "T 0 -- 1.000 two 3.0 4.000 ;", "T 0 -- 1 2 3 4 q 1 2 3 ;", "T 0 -- 1 2 3 4 m 1 2 3 ;",
                          "T 0 -- 1 2 3 4 c 1 2 ;", "E 5 ;", "E 5 6 7 ;", "E 5 -6 ;", "T -5 -- 1 2 3 4 ;"}) {
        ReplayModel model(world);
        EXPECT_THROW(model.apply(m), std::runtime_error) << '"' << m << '"';
    }
}

TEST(ReplayModel, TimesBeyondTheRangeOfTimeAreHeldAtItsEnds) {
    const World world = smallWorld();
    const struct {
        const char* message;
        Time runClock;
        Time score;  // of the run ended, if the message ends one
    } cases[] = {
        {"T 9300000000000 -- 0.000 0.000 0.0 0.000 ;", std::numeric_limits<Time>::max(), 0},
        {"T ~9300000000000 -- 0.000 0.000 0.0 0.000 ;", std::numeric_limits<Time>::min(), 0},
        {"T 9223372036854 -- 0.000 0.000 0.0 0.000 ;", fromMillis(9223372036854), 0},
        {"E 100 9300000000000 ;", 0, std::numeric_limits<Time>::max()},
    };
    for (const auto& c : cases) {
        ReplayModel model(world);
        model.apply(c.message);
        EXPECT_EQ(model.runClock(), c.runClock) << c.message;
        if (c.message[0] == 'E') {
            ASSERT_EQ(model.results().size(), 1u);
            EXPECT_EQ(model.results()[0].score, c.score) << c.message;
        }
    }
}

TEST(ReplayModel, TheDebugRecordOfTheRunAndTimeIsDrawnWhenAsked) {
    const World world = smallWorld();
    ReplayModel model(world);
    model.setDebugRecords(parseDebugLines(
        "{\"t\": 100, \"run\": 1, \"lines\": [[1, 2, 3, 4]], \"circles\": [[5, 6, 7, \"#00ff80\"]], \"text\": \"left\"}\n"
        "{\"t\": 300, \"run\": 1, \"text\": \"right\"}\n"
        "{\"t\": 200, \"run\": 2, \"lines\": [[0, 0, 9, 9, \"#0000ff\"]]}\n"));
    model.apply("T 0 -- 0.000 -30.000 90.0 0.000 ;");
    EXPECT_EQ(model.debugNow(), nullptr);
    model.apply("T 200 -- 0.000 -30.000 90.0 0.000 ;");
    ASSERT_NE(model.debugNow(), nullptr);
    SceneFrame frame = model.frame({}, true);
    ASSERT_EQ(frame.overlayLines.size(), 1u);
    EXPECT_EQ(frame.overlayLines[0].from.x, 1.0f);
    EXPECT_EQ(frame.overlayLines[0].to.y, 4.0f);
    const Colour magenta = frame.overlayLines[0].colour;
    EXPECT_EQ(magenta.r, 1.0f);
    EXPECT_EQ(magenta.g, 0.0f);
    EXPECT_EQ(magenta.b, 1.0f);
    ASSERT_EQ(frame.overlayCircles.size(), 1u);
    EXPECT_EQ(frame.overlayCircles[0].circle.r, 7.0);
    EXPECT_EQ(frame.overlayCircles[0].colour.g, 1.0f);
    EXPECT_NEAR(frame.overlayCircles[0].colour.b, 128.0f / 255.0f, 1e-6);
    EXPECT_EQ(frame.lines, (std::vector<std::string>{"Run 1: 0.2 sec", "", "left"}));
    // Without the debug layer: nothing of it.
    frame = model.frame({}, false);
    EXPECT_TRUE(frame.overlayLines.empty());
    EXPECT_TRUE(frame.overlayCircles.empty());
    EXPECT_EQ(frame.lines, std::vector<std::string>{"Run 1: 0.2 sec"});

    model.apply("T 300 -- 0.000 -30.000 90.0 0.000 ;");
    EXPECT_EQ(model.frame({}, true).lines.back(), "right");
    EXPECT_TRUE(model.frame({}, true).overlayLines.empty());
    // The next run starts at its clock's 0, before its first record.
    model.apply("E 300 400 ;");
    EXPECT_EQ(model.run(), 2);
    EXPECT_EQ(model.debugNow(), nullptr);
    EXPECT_EQ(model.frame({}, true).lines.back(), "Run 2: 0.0 sec");
    model.apply("T 200 -- 0.000 -30.000 90.0 0.000 ;");
    ASSERT_EQ(model.frame({}, true).overlayLines.size(), 1u);
    EXPECT_EQ(model.frame({}, true).overlayLines[0].colour.b, 1.0f);
}

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

TEST(GameTime, EachRunStartsASecondAfterTheMessageBeforeIt) {
    const struct {
        std::vector<std::string> messages;
        std::vector<std::int64_t> times;
    } cases[] = {
        {{"I 1 1 1 1 1 1 1 1 ;", "T 0 -- 0 0 0 0 ;", "T 100 -- 0 0 0 0 ;", "B 130 ;", "T 130 -- 0 0 0 0 ;",
          "S 180 ;", "E 180 180 ;", "T 0 -- 0 0 0 0 ;", "E 1500 1600 ;"},
         {0, 1000, 1100, 1130, 1130, 1180, 1180, 2180, 3680}},
        // A negative time stamp is shown with the message before it.
        {{"I 1 1 1 1 1 1 1 1 ;", "T 0 -- 0 0 0 0 ;", "E ~400 ~300 ;", "T 0 -- 0 0 0 0 ;"}, {0, 1000, 1000, 2000}},
        // A recording that starts in a run (no "I").
        {{"T 200 -- 0 0 0 0 ;", "K 250 ;"}, {1200, 1250}},
        // Time stamps at the end of what 64 bits hold: held at the largest
        // time, never wrapped round to the start.
        {{"I 1 1 1 1 1 1 1 1 ;", "T 9223372036854775000 -- 0 0 0 0 ;", "E 9223372036854775807 0 ;",
          "T 0 -- 0 0 0 0 ;"},
         {0, kLatest, kLatest, kLatest}},
    };
    for (const auto& c : cases) {
        std::vector<RecordedMessage> messages;
        for (const std::string& m : c.messages) messages.push_back({0, 'S', m});
        EXPECT_EQ(gameTimesMs(messages), c.times) << c.messages.front();
    }
    EXPECT_THROW(gameTimesMs({{0, 'S', "T 0 ;"}}), std::runtime_error);
}

// ---------------------------------------------------------------- the window

constexpr int kRecorderPort = 17690;

// Two runs on a terrain of size 100 (6 pixels per unit), with martians in
// view; the first run drives home, the second ends at the time limit.
const char* kMap = R"({"size": 100, "timeLimit": 1500,
  "vehicleParams": {"maxSpeed": 20, "accel": 10, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 40, "rearView": 10},
  "martianParams": {"maxSpeed": 3, "accel": 1, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [{"x": 30, "y": 20, "r": 3}],
  "boulders": [{"x": -30, "y": -15, "r": 3}],
  "runs": [
    {"vehicle": {"x": 0, "y": -12, "dir": 90},
     "enemies": [{"x": 8, "y": -4, "dir": 180, "speed": 1, "view": 8}]},
    {"vehicle": {"x": -20, "y": 30, "dir": 0},
     "enemies": [{"x": -5, "y": 32, "dir": 180, "speed": 1, "view": 10}]}]})";

// The vehicle's position in a telemetry message.
Point vehicleIn(const std::string& telemetry) {
    std::istringstream in(telemetry);
    std::string letter, stamp, control;
    Point p;
    in >> letter >> stamp >> control >> p.x >> p.y;
    return p;
}

// Text pixels of a line of the column (from 0, top first) right of `fromX`.
int textPixels(const Shot& shot, int line, int fromX = 605) {
    const int baseline = 592 - 12 * line;
    return shot.countIn(fromX, 854, baseline - 3, baseline + 9, kText);
}

class ReplayWindow : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_FALSE(findProgram("Xvfb").empty()) << "Xvfb is not installed: run utils/setup/setup-deps";
        ASSERT_TRUE(display_.start(why)) << why;
    }

    // Plays the map through the recorder: accelerate straight ahead in the
    // first run, nothing in the second.
    std::string recordGame(const std::string& map) {
        const std::string out = map.substr(0, map.rfind('/')) + "/game.vrec";
        ChildProcess server({binaryPath("server"), map}, Millis(60000));
        EXPECT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000))) << server.stderrSoFar();
        ChildProcess recorder({binaryPath("tools/velsork-record/velsork-record"), "--listen",
                               std::to_string(kRecorderPort), "--to", "127.0.0.1:17676", "--map", map, "--out", out},
                              Millis(60000));
        EXPECT_TRUE(recorder.waitForStdout("recording: waiting", Millis(10000))) << recorder.stderrSoFar();
        TestController controller(kRecorderPort);
        controller.send("a;");
        controller.readToEnd(Millis(30000));
        EXPECT_EQ(server.wait().exitCode, 0);
        EXPECT_EQ(recorder.wait().exitCode, 0);
        return out;
    }

    std::string windowId() { return display_.windowId("^Velsork replay"); }
    Shot screenshot(const std::string& window) { return display_.screenshot(window); }
    void pressKey(const std::string& key) { ASSERT_TRUE(display_.pressKey(key)) << key; }

    // Checks a frame's layout with the vehicle at `vehicle`: grey terrain,
    // home green at the centre, the vehicle's colour at its place and
    // `textLines` lines of text right of the scene.
    void expectLayout(const Shot& shot, Point vehicle, int textLines, bool paused = false) {
        ASSERT_TRUE(shot.complete());
        EXPECT_PRED2(near, shot.atWorld(-45.0, 45.0), kTerrain);
        EXPECT_PRED2(near, shot.atWorld(45.0, -45.0), kTerrain);
        // A point of home away from the vehicle, which may stand on it.
        const double side = vehicle.x > 0.0 ? -3.0 : 3.0;
        EXPECT_PRED2(near, shot.atWorld(side, 0.0), kHome);
        EXPECT_TRUE(shot.colourNear(vehicle.x, vehicle.y, 2, kVehicle)) << "vehicle at " << vehicle.x << ", " << vehicle.y;
        EXPECT_EQ(shot.countIn(0, 605, 0, 604, kText), 0);
        for (int line = 0; line < 5; ++line) {
            const int pixels = textPixels(shot, line);
            if (line < textLines || (paused && line == textLines + 1)) {
                EXPECT_GT(pixels, 20) << "text line " << line + 1;
            } else {
                EXPECT_EQ(pixels, 0) << "text line " << line + 1;
            }
        }
    }

    VirtualDisplay display_;
};


TEST_F(ReplayWindow, PlaysARecordedGamePausesStepsAndQuits) {
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string vrec = recordGame(map);
    const Recording recording = parseRecording(readFile(vrec));
    std::vector<RecordedMessage> telemetry;
    for (const RecordedMessage& m : recording.messages) {
        if (m.from == 'S' && m.bytes[0] == 'T') telemetry.push_back(m);
    }
    ASSERT_GT(telemetry.size(), 20u);
    ASSERT_NE(readFile(vrec).find(" S S "), std::string::npos) << "the first run should reach home";

    // Played in game time: the messages are shown at their time stamps.
    std::vector<RecordedMessage> fromServer;
    for (const RecordedMessage& m : recording.messages) {
        if (m.from == 'S') fromServer.push_back(m);
    }
    const std::vector<std::int64_t> shownAt = gameTimesMs(fromServer);
    for (std::size_t k = 0, n = 0; k < fromServer.size(); ++k) {
        if (fromServer[k].bytes[0] == 'T') telemetry[n++].micros = shownAt[k] * 1000;
    }

    ChildProcess replay({binaryPath("tools/velsork-replay/velsork-replay"), vrec}, Millis(90000));
    ASSERT_TRUE(replay.waitForStdout("replay: speed 1\n", Millis(10000))) << replay.stderrSoFar();
    const std::string window = windowId();
    ASSERT_FALSE(window.empty());

    // Paused somewhere in the recording, "n" shows the next telemetry.
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: paused at ", Millis(5000))) << replay.stdoutSoFar();
    pressKey("n");
    ASSERT_TRUE(replay.waitForStdout("replay: stepped to ", Millis(5000))) << replay.stdoutSoFar();
    const std::string out = replay.stdoutSoFar();
    const std::int64_t pausedAt = std::stoll(out.substr(out.find("paused at ") + 10));
    std::size_t next = 0;
    while (next < telemetry.size() && telemetry[next].micros <= pausedAt) ++next;
    ASSERT_LT(next, telemetry.size()) << "paused at " << pausedAt;
    const std::string stamp = telemetry[next].bytes.substr(0, telemetry[next].bytes.find(' ', 2));
    EXPECT_NE(out.find("replay: stepped to " + std::to_string(telemetry[next].micros) + " us: " + stamp + "\n"),
              std::string::npos)
        << out;
    // The runs finished by then, the clock line of the one in progress, and
    // "paused" below them.
    int finished = 0;
    for (std::size_t k = 0; k < fromServer.size() && shownAt[k] * 1000 <= telemetry[next].micros; ++k) {
        finished += fromServer[k].bytes[0] == 'E' ? 1 : 0;
    }
    std::this_thread::sleep_for(Millis(300));
    expectLayout(screenshot(window), vehicleIn(telemetry[next].bytes), finished + 1, true);

    // Resumed at four times the speed, the replay runs to the end and
    // keeps the last picture with both results.
    pressKey("plus");
    pressKey("plus");
    ASSERT_TRUE(replay.waitForStdout("replay: speed 4\n", Millis(5000))) << replay.stdoutSoFar();
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: end of recording\n", Millis(20000))) << replay.stdoutSoFar();
    std::this_thread::sleep_for(Millis(300));
    expectLayout(screenshot(window), vehicleIn(telemetry.back().bytes), 2);
    EXPECT_TRUE(replay.running());

    pressKey("q");
    const ProcessResult result = replay.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// A hand-made game on kMap, recorded as if at a thousand times the speed
// (the records are 1 us apart): run 1 reaches home at 240 ms, run 2 ends
// with a martian 10 ms after its last telemetry. In game time it lasts
// 1000 + 240 + 1000 + 1410 ms.
std::vector<std::string> handMadeGame() {
    std::vector<std::string> m = {"I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;",
                                  "T 0 -- 0.000 -12.000 90.0 0.000 ;",
                                  "T 100 a- 0.000 -11.000 90.0 10.000 ;",
                                  "T 200 a- 0.000 -9.000 90.0 20.000 ;",
                                  "S 240 ;",
                                  "E 240 240 ;"};
    for (int t = 0; t <= 1400; t += 100) m.push_back("T " + std::to_string(t) + " -- -20.000 30.000 0.0 0.000 ;");
    m.push_back("K 1410 ;");
    m.push_back("E 1410 61410 ;");
    return m;
}

// The first `count` messages as a recording of `map`; without its end
// (and with a record cut off after them) when `cutShort`.
std::string handMadeRecording(const std::string& map, std::size_t count, bool cutShort) {
    const std::vector<std::string> messages = handMadeGame();
    std::string text = recordHeader(map);
    for (std::size_t k = 0; k < count; ++k) text += recordLine({static_cast<std::int64_t>(k), 'S', messages[k]});
    return text + (cutShort ? "17 S T 1" : recordEnd(static_cast<std::int64_t>(count)));
}

// Magenta pixels on the scene's row of world height y.
int magentaOnRow(const Shot& shot, double y) {
    const int row = Shot::pixel(y);
    return shot.countIn(0, 605, row - 1, row + 2, Rgb{255, 0, 255});
}

// Paused, the column says so; the debug drawing shows and hides with "d";
// played on in game time (much slower than recorded), the replay ends with
// every result in the column, the last one 10 ms after the last telemetry.
TEST_F(ReplayWindow, ShowsPauseDebugDrawingAndTheLastResult) {
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string vrec = writeTempFile("hand.vrec", handMadeRecording(map, handMadeGame().size(), false));
    const std::string debug = writeTempFile(
        "debug.jsonl", "{\"t\": 0, \"run\": 1, \"lines\": [[-45, 40, 45, 40]], \"text\": \"planning\"}\n");
    ChildProcess replay({binaryPath("tools/velsork-replay/velsork-replay"), vrec, "--debug", debug, "--speed", "0.25"},
                        Millis(90000));
    ASSERT_TRUE(replay.waitForStdout("replay: speed 0.25\n", Millis(10000))) << replay.stderrSoFar();
    const std::string window = windowId();
    ASSERT_FALSE(window.empty());

    // Paused before run 1 (it starts 4 s into the playback at this speed),
    // then stepped to its first telemetry.
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: paused at ", Millis(5000))) << replay.stdoutSoFar();
    pressKey("n");
    ASSERT_TRUE(replay.waitForStdout("replay: stepped to 1000000 us: T 0\n", Millis(5000))) << replay.stdoutSoFar();
    std::this_thread::sleep_for(Millis(300));
    Shot shot = screenshot(window);
    ASSERT_TRUE(shot.complete());
    EXPECT_GT(magentaOnRow(shot, 40.0), 300);
    EXPECT_EQ(magentaOnRow(shot, -40.0), 0);
    // "Run 1: 0.0 sec", "", "planning", "", "paused".
    for (const int line : {0, 2, 4}) EXPECT_GT(textPixels(shot, line), 20) << "line " << line;
    for (const int line : {1, 3}) EXPECT_EQ(textPixels(shot, line), 0) << "line " << line;

    pressKey("d");
    ASSERT_TRUE(replay.waitForStdout("replay: debug drawing hidden\n", Millis(5000))) << replay.stdoutSoFar();
    std::this_thread::sleep_for(Millis(300));
    shot = screenshot(window);
    EXPECT_EQ(magentaOnRow(shot, 40.0), 0);
    // "Run 1: 0.0 sec", "", "paused".
    for (const int line : {0, 2}) EXPECT_GT(textPixels(shot, line), 20) << "line " << line;
    for (const int line : {1, 3, 4}) EXPECT_EQ(textPixels(shot, line), 0) << "line " << line;

    // At speed 2 the 2.65 s of game left take 1.3 s, though the whole
    // recording spans 23 us.
    for (int k = 0; k < 3; ++k) pressKey("plus");
    ASSERT_TRUE(replay.waitForStdout("replay: speed 2\n", Millis(5000))) << replay.stdoutSoFar();
    const auto resumed = std::chrono::steady_clock::now();
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: end of recording\n", Millis(20000))) << replay.stdoutSoFar();
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, Millis(1000));
    std::this_thread::sleep_for(Millis(300));
    shot = screenshot(window);
    // Two result lines, each far wider than a clock line.
    for (const int line : {0, 1}) EXPECT_GT(textPixels(shot, line, 720), 0) << "line " << line;
    for (const int line : {2, 3, 4}) EXPECT_EQ(textPixels(shot, line), 0) << "line " << line;
    pressKey("q");
    EXPECT_EQ(replay.wait().exitCode, 0);
}

// A recording cut short in run 2 plays to where it stops and says so.
TEST_F(ReplayWindow, ACutShortRecordingPlaysAndSaysItEndsEarly) {
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string vrec = writeTempFile("cut.vrec", handMadeRecording(map, 8, true));
    ChildProcess replay({binaryPath("tools/velsork-replay/velsork-replay"), vrec, "--speed", "4"}, Millis(90000));
    ASSERT_TRUE(replay.waitForStdout("replay: end of recording: it ends early, cut short\n", Millis(20000)))
        << replay.stdoutSoFar() << replay.stderrSoFar();
    const std::string window = windowId();
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(Millis(300));
    const Shot shot = screenshot(window);
    ASSERT_TRUE(shot.complete());
    // "Run 1: reached home; score = 240", "Run 2: 0.1 sec", "", "recording ends early".
    EXPECT_GT(textPixels(shot, 0, 720), 0);
    EXPECT_GT(textPixels(shot, 1), 20);
    EXPECT_EQ(textPixels(shot, 1, 720), 0);
    EXPECT_EQ(textPixels(shot, 2), 0);
    EXPECT_GT(textPixels(shot, 3), 20);
    pressKey("q");
    EXPECT_EQ(replay.wait().exitCode, 0);
}

// Telemetry at a time whose microseconds of playback 64 bits cannot hold
// is shown at the latest time there is, after everything before it.
TEST_F(ReplayWindow, ATimeBeyondTheLastMicrosecondComesLast) {
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::vector<std::string> messages = {"I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;",
                                               "T 0 -- 0.000 -12.000 90.0 0.000 ;",
                                               "T 9300000000000000 -- 0.000 -11.000 90.0 10.000 ;"};
    std::string text = recordHeader(map);
    for (std::size_t k = 0; k < messages.size(); ++k) text += recordLine({static_cast<std::int64_t>(k), 'S', messages[k]});
    const std::string vrec = writeTempFile("late.vrec", text + recordEnd(3));
    ChildProcess replay({binaryPath("tools/velsork-replay/velsork-replay"), vrec}, Millis(60000));
    ASSERT_TRUE(replay.waitForStdout("replay: speed 1\n", Millis(10000))) << replay.stderrSoFar();
    ASSERT_FALSE(windowId().empty());
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: paused at ", Millis(5000))) << replay.stdoutSoFar();
    pressKey("n");
    ASSERT_TRUE(replay.waitForStdout("replay: stepped to 1000000 us: T 0\n", Millis(5000))) << replay.stdoutSoFar();
    pressKey("n");
    ASSERT_TRUE(replay.waitForStdout("replay: stepped to 9223372036854775807 us: T 9300000000000000\n", Millis(5000)))
        << replay.stdoutSoFar();
    pressKey("q");
    EXPECT_EQ(replay.wait().exitCode, 0);
}

// With --wall-clock the playback follows the recorded times.
TEST_F(ReplayWindow, WallClockPlaybackFollowsTheRecordedTimes) {
    const std::string map = writeTempFile("replay-map.json", kMap);
    std::string text = recordHeader(map) + recordLine({0, 'S', handMadeGame()[0]});
    text += recordLine({30'000'000, 'S', handMadeGame()[1]}) + recordLine({31'000'000, 'S', handMadeGame()[2]});
    const std::string vrec = writeTempFile("slow.vrec", text + recordEnd(32'000'000));
    ChildProcess replay({binaryPath("tools/velsork-replay/velsork-replay"), vrec, "--wall-clock"}, Millis(60000));
    ASSERT_TRUE(replay.waitForStdout("replay: speed 1\n", Millis(10000))) << replay.stderrSoFar();
    ASSERT_FALSE(windowId().empty());
    pressKey("space");
    ASSERT_TRUE(replay.waitForStdout("replay: paused at ", Millis(5000))) << replay.stdoutSoFar();
    pressKey("n");
    ASSERT_TRUE(replay.waitForStdout("replay: stepped to 30000000 us: T 0\n", Millis(5000))) << replay.stdoutSoFar();
    pressKey("q");
    EXPECT_EQ(replay.wait().exitCode, 0);
}

TEST(Replay, ReportsABadRecordingOrMap) {
    const std::string replay = binaryPath("tools/velsork-replay/velsork-replay");
    const std::string cut = writeTempFile("cut.vrec", "velsork-recording 1\nmap m.json\n5 S I ;\n");
    const std::string missingMap = writeTempFile("nomap.vrec", "velsork-recording 1\nmap /nonexistent/m.json\n5 end\n");
    const std::string bad = writeTempFile("bad.vrec", "velsork-recording 1\nmap m.json\n5 Q I ;\n");
    const std::string helpPointer = "Run \"velsork-replay --help\" for the options.\n";
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string good = writeTempFile("good.vrec", handMadeRecording(map, 3, false));
    const std::string badDebug = writeTempFile("bad.jsonl", "{\"t\": 0}\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "velsork-replay: game.vrec is required\n" + helpPointer},
        {{cut, "--speed", "0"}, 2, "velsork-replay: --speed: 0 is not in 0.015625 <= K <= 1024\n" + helpPointer},
        {{cut, "--speed", "2048"}, 2, "velsork-replay: --speed: 2048 is not in 0.015625 <= K <= 1024\n" + helpPointer},
        {{cut, "--bogus"}, 2, "velsork-replay: The following argument was not expected: --bogus\n" + helpPointer},
        {{cut, "--serve", "0"}, 2, "velsork-replay: --serve: 0 is not in 1 <= PORT <= 65535\n" + helpPointer},
        {{cut, "--serve", "80x"}, 2, "velsork-replay: --serve: 80x is not a whole number\n" + helpPointer},
        {{cut, "--html", "x.html", "--serve", "17700"}, 2, "velsork-replay: --html excludes --serve\n" + helpPointer},
        {{cut, "--host", "0.0.0.0"}, 2, "velsork-replay: --host requires --serve\n" + helpPointer},
        {{cut, "--serve", "17700", "--host", "localhost"}, 2,
         "velsork-replay: --host: localhost is not an IPv4 address such as 127.0.0.1 or 0.0.0.0\n" + helpPointer},
        {{bad}, 1, "velsork-replay: " + bad + ": line 3: expected S, C, cut or end\n"},
        {{"/nonexistent/g.vrec", "--html", "x.html"}, 1, "velsork-replay: cannot open /nonexistent/g.vrec\n"},
        {{missingMap}, 1, "velsork-replay: cannot load the map /nonexistent/m.json: "},
        {{missingMap, "--html", "x.html"}, 1, "velsork-replay: cannot load the map /nonexistent/m.json: "},
        {{missingMap, "--serve", "17700"}, 1, "velsork-replay: cannot load the map /nonexistent/m.json: "},
        {{good, "--debug", badDebug, "--html", "x.html"}, 1,
         "velsork-replay: " + badDebug + ": line 1: \"run\" must be a whole number\n"},
        {{good, "--html", "/nonexistent/x.html"}, 1, "velsork-replay: cannot write /nonexistent/x.html\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{replay};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, Millis(10000));
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.exitCode, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

// ---------------------------------------------------------------- hostile files

// The folder of a file made by writeTempFile.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// True when the line holds no control character but its final line end.
bool printable(const std::string& line) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// A recording names its map, and its messages are the server's: either may
// be anything. Each is refused with one short printable line and status 1,
// in every mode that reads it, without hanging, flooding or crashing.
TEST(Replay, HostileRecordingsAndFilesAreRefusedWithOneSafeLine) {
    const std::string replay = binaryPath("tools/velsork-replay/velsork-replay");
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string good = writeTempFile("good.vrec", handMadeRecording(map, 3, false));
    const auto naming = [](const std::string& mapPath, const std::string& messages = "") {
        return writeTempFile("hostile.vrec", "velsork-recording 1\nmap " + escapeBytes(mapPath) + "\n" + messages + "5 end\n");
    };
    const std::string fifo = folderOf(map) + "/map.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = folderOf(map) + "/huge.json";
    {
        std::ofstream(huge) << "{";
        ASSERT_EQ(truncate(huge.c_str(), (64 << 20) + 1), 0);  // sparse: no disk is used
    }
    const std::string escape = "T \x1b[2J\x1b]0;owned\x07 1 ;";
    const std::string longMessage = "T " + std::string(1 << 20, 'x') + " ;";
    const std::string deepDebug =
        writeTempFile("deep.jsonl", "{\"t\": 0, \"run\": 1}\n{\"t\": 0, \"run\": 1, \"x\": " +
                                        std::string(200'000, '[') + std::string(200'000, ']') + "}\n");
    const struct {
        const char* what;
        std::vector<std::string> args;  // before the mode's own
        std::string err;                // the start of the line
    } cases[] = {
        {"a device as the map", {naming("/dev/zero")}, "velsork-replay: cannot load the map /dev/zero: not a regular file\n"},
        {"a FIFO as the map", {naming(fifo)}, "velsork-replay: cannot load the map " + fifo + ": not a regular file\n"},
        {"a folder as the map", {naming(folderOf(map))},
         "velsork-replay: cannot load the map " + folderOf(map) + ": not a regular file\n"},
        {"a map too large", {naming(huge)}, "velsork-replay: cannot load the map " + huge + ": larger than 67108864 bytes\n"},
        {"--map a device", {good, "--map", "/dev/zero"}, "velsork-replay: cannot load the map /dev/zero: not a regular file\n"},
        {"terminal escapes in the map path", {naming("/nonexistent/\x1b[31mred\xc2\x9b" "1m.json")},
         "velsork-replay: cannot load the map /nonexistent/\\x1b[31mred\\xc2\\x9b1m.json: No such file or directory\n"},
        {"terminal escapes in a message", {naming(map, "1 S " + escapeBytes(escape) + "\n")},
         "velsork-replay: "},
        {"a message of a megabyte", {naming(map, "1 S " + longMessage + "\n")}, "velsork-replay: "},
        {"a debug line nested 200 000 deep", {good, "--debug", deepDebug},
         "velsork-replay: " + deepDebug + ": line 2: nested deeper than 32 levels\n"},
    };
    const std::vector<std::vector<std::string>> modes = {
        {"--html", folderOf(map) + "/out.html"}, {"--serve", "17700"}, {"--html", folderOf(map) + "/pair.html", good}};
    for (const auto& c : cases) {
        for (const std::vector<std::string>& mode : modes) {
            SCOPED_TRACE(std::string(c.what) + " " + testing::PrintToString(mode));
            std::vector<std::string> argv{replay};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.insert(argv.end(), mode.begin(), mode.end());
            ChildProcess child(argv, Millis(20000));
            const ProcessResult r = child.wait();
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 300);
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 300);
            EXPECT_TRUE(printable(r.err)) << r.err.substr(0, 300);
            EXPECT_LT(r.err.size(), 1000u);
        }
    }
    // The quote names the bad bytes, escaped, and how long a cut one was.
    ChildProcess escaped({replay, naming(map, "1 S " + escapeBytes(escape) + "\n"), "--html", folderOf(map) + "/o.html"},
                         Millis(20000));
    EXPECT_NE(escaped.wait().err.find("\"T \\x1b[2J\\x1b]0;owned\\x07 1 ;\""), std::string::npos);
    ChildProcess cut({replay, naming(map, "1 S " + longMessage + "\n"), "--html", folderOf(map) + "/o.html"},
                     Millis(20000));
    EXPECT_NE(cut.wait().err.find("xxx... (1048580 bytes)\""), std::string::npos);
}

// --html never writes over a file the page is made from, and a page that
// cannot be written whole leaves the file that was there.
TEST(Replay, TheHtmlExportKeepsItsInputsAndNeverLeavesACutPage) {
    const std::string replay = binaryPath("tools/velsork-replay/velsork-replay");
    const std::string map = writeTempFile("replay-map.json", kMap);
    const std::string recordingText = handMadeRecording(map, 3, false);
    const std::string recording = writeTempFile("game.vrec", recordingText);
    const std::string debugText = "{\"t\": 0, \"run\": 1}\n";
    const std::string debug = writeTempFile("game.debug.jsonl", debugText);
    const std::string linked = folderOf(recording) + "/linked.vrec";
    ASSERT_EQ(symlink(recording.c_str(), linked.c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--html", recording, recording}, "refusing to write the page to " + recording + ": it is the recording"},
        {{"--html", linked, recording}, "refusing to write the page to " + linked + ": it is the recording"},
        {{"--html", debug, recording, "--debug", debug}, "refusing to write the page to " + debug + ": it is the debug file"},
        {{"--html", map, recording}, "refusing to write the page to " + map + ": it is the map"},
        {{"--html", map, recording, "--map", map}, "refusing to write the page to " + map + ": it is the map"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{replay};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, Millis(20000));
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "velsork-replay: " + c.err + "\n");
    }
    EXPECT_EQ(readFile(recording), recordingText);
    EXPECT_EQ(readFile(debug), debugText);
    EXPECT_EQ(readFile(map), kMap);

    // A file size limit stands for a full disk: the write fails part way.
    const std::string page = folderOf(recording) + "/page.html";
    std::ofstream(page) << "the old page";
    ChildProcess limited({"/bin/sh", "-c", "ulimit -f 16 && trap '' XFSZ && exec \"$0\" --html \"$1\" \"$2\"", replay,
                          page, recording},
                         Millis(20000));
    const ProcessResult r = limited.wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "velsork-replay: cannot write " + page + "\n");
    EXPECT_EQ(readFile(page), "the old page");
    // Nothing of the attempt is left beside it.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folderOf(page))) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"game.vrec", "linked.vrec", "page.html"}));
}

}  // namespace
