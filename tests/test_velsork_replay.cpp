// The replay viewer: its model of a recorded game on hand-made messages, and
// a recorded real game played back in its window on a virtual X display.

#include "replay_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

class ReplayWindow : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (findProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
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
    void expectLayout(const Shot& shot, Point vehicle, int textLines) {
        ASSERT_TRUE(shot.complete());
        EXPECT_PRED2(near, shot.atWorld(-45.0, 45.0), kTerrain);
        EXPECT_PRED2(near, shot.atWorld(45.0, -45.0), kTerrain);
        // A point of home away from the vehicle, which may stand on it.
        const double side = vehicle.x > 0.0 ? -3.0 : 3.0;
        EXPECT_PRED2(near, shot.atWorld(side, 0.0), kHome);
        EXPECT_TRUE(shot.colourNear(vehicle.x, vehicle.y, 2, kVehicle)) << "vehicle at " << vehicle.x << ", " << vehicle.y;
        EXPECT_EQ(shot.countIn(0, 605, 0, 604, kText), 0);
        for (int line = 0; line < 4; ++line) {
            const int baseline = 592 - 12 * line;
            const int pixels = shot.countIn(605, 854, baseline - 3, baseline + 9, kText);
            if (line < textLines) {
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
    // The runs finished by then, and the clock line of the one in progress.
    int finished = 0;
    for (const RecordedMessage& m : recording.messages) {
        if (m.micros > telemetry[next].micros) break;
        finished += m.from == 'S' && m.bytes[0] == 'E' ? 1 : 0;
    }
    std::this_thread::sleep_for(Millis(300));
    expectLayout(screenshot(window), vehicleIn(telemetry[next].bytes), finished + 1);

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

TEST(Replay, ReportsABadRecordingOrMap) {
    const std::string replay = binaryPath("tools/velsork-replay/velsork-replay");
    const std::string cut = writeTempFile("cut.vrec", "velsork-recording 1\nmap m.json\n5 S I ;\n");
    const std::string missingMap = writeTempFile("nomap.vrec", "velsork-recording 1\nmap /nonexistent/m.json\n5 end\n");
    const std::string helpPointer = "Run \"velsork-replay --help\" for the options.\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "velsork-replay: game.vrec is required\n" + helpPointer},
        {{cut, "--speed", "0"}, 2, "velsork-replay: --speed: 0 is not in 0.015625 <= K <= 1024\n" + helpPointer},
        {{cut, "--speed", "2048"}, 2, "velsork-replay: --speed: 2048 is not in 0.015625 <= K <= 1024\n" + helpPointer},
        {{cut, "--bogus"}, 2, "velsork-replay: The following argument was not expected: --bogus\n" + helpPointer},
        {{cut}, 1, "velsork-replay: " + cut + ": no end record: the recording was cut short\n"},
        {{missingMap}, 1, "velsork-replay: cannot load the map /nonexistent/m.json: "},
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

}  // namespace
