// Lockstep play and seeds in the time-scaled server, as a controller sees
// them: a lockstep game is the real-time game of a controller that answers
// every telemetry at once; a silent, closed, reset or misbehaving
// controller ends it as in real time (or after the patience); a seed
// changes the martians' paths and the same seed gives the same game.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/controller.h"
#include "support/fixture_maps.h"
#include "support/process.h"

namespace {

const std::string kMap = martianBounceMap(3);

// One short run with martians about: the map of the repeated games.
const char* kShortMap = R"({"size": 100, "timeLimit": 1200,
  "vehicleParams": {"maxSpeed": 20, "accel": 4, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 60, "rearView": 10},
  "martianParams": {"maxSpeed": 12, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [{"x": 30, "y": 20, "r": 3}], "boulders": [{"x": 10, "y": 30, "r": 3}],
  "runs": [{"vehicle": {"x": 0, "y": 0, "dir": 0},
            "enemies": [{"x": 20, "y": 5, "dir": 180, "speed": 3, "view": 8},
                        {"x": 15, "y": -10, "dir": 90, "speed": 5, "view": 12}]}]})";

const std::string kFast = "tools/velsork-fast/velsork-fast";

// The answer to one telemetry message: commands picked by its time stamp,
// so that each one changes the controls, then the empty command.
std::string scriptedAnswer(const std::string& telemetry) {
    static const char* const kCommands[] = {"a;", "l;", "r;r;", "", "al;", "l;", "b;", "ar;"};
    const long ms = std::stol(telemetry.substr(2));
    return std::string(kCommands[(ms / 100 + ms % 100) % 8]) + ";";
}

struct Played {
    std::string wire;
    ProcessResult result;
};

// A controller that answers every telemetry message the moment it arrives.
Played playPrompt(std::vector<std::string> argv) {
    ChildProcess server(std::move(argv), Millis(60000));
    EXPECT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
    TestController controller;
    Played p;
    for (;;) {
        const std::string message = controller.readMessage(Millis(20000));
        if (message.empty()) break;
        p.wire += message;
        if (message[0] == 'T') controller.send(scriptedAnswer(message));
    }
    p.result = server.wait();
    return p;
}

TEST(LockstepPlay, IsTheRealTimeGameOfAPromptControllerByteForByte) {
    const std::string map = writeTempFile("map.json", kMap);
    const Played real = playPrompt({binaryPath("server"), map});
    const Played lockstep = playPrompt({binaryPath(kFast), "--lockstep", map});
    ASSERT_EQ(real.result.exitCode, 0) << real.result.err;
    ASSERT_EQ(lockstep.result.exitCode, 0) << lockstep.result.err;
    EXPECT_EQ(lockstep.wire, real.wire);
    EXPECT_EQ(lockstep.result.out, real.result.out);
    EXPECT_EQ(lockstep.result.err, "");
    // The games had bounces (and the telemetry after them), martians in
    // view, a crash or a catch, and three runs.
    EXPECT_NE(real.wire.find(";B "), std::string::npos);
    EXPECT_NE(real.wire.find(" m "), std::string::npos);
    EXPECT_NE(real.result.out.find("Round 3"), std::string::npos);
}

// A prompt controller's answer to "T t" must take effect at the poll of
// t + 50 ms, never at the poll of t that runs in the same event step: so
// every game gives the same bytes. A busy machine can make an answer late
// (never early), so a game that differs is played once more before it
// counts; the race this guards against showed in a third of the games.
TEST(LockstepPlay, APromptControllerGetsTheSameGameEveryTime) {
    const std::string map = writeTempFile("short.json", kShortMap);
    const Played reference = playPrompt({binaryPath(kFast), "--lockstep", map});
    ASSERT_EQ(reference.result.exitCode, 0) << reference.result.err;
    ASSERT_NE(reference.wire.find(" m "), std::string::npos);
    for (int game = 0; game < 20; ++game) {
        const Played again = playPrompt({binaryPath(kFast), "--lockstep", map});
        EXPECT_EQ(again.wire, reference.wire) << "lockstep game " << game;
        Played scaled = playPrompt({binaryPath(kFast), "--speed", "10", map});
        if (scaled.wire != reference.wire) scaled = playPrompt({binaryPath(kFast), "--speed", "10", map});
        EXPECT_EQ(scaled.wire, reference.wire) << "game " << game << " at speed 10, twice";
        EXPECT_EQ(scaled.result.out, reference.result.out);
    }
}

// Plays the lockstep game in which the controller does `act` after the
// first "T" (it has read "I" and "T 0" then).
struct Ending {
    std::string name;
    std::vector<std::string> extraArgs;
    void (*act)(TestController&);
    int exitCode;
    std::string stdoutEnd;  // the last line of standard output
    std::string stderrText;
    bool controllerHangsUp = false;  // else the server must close the connection
    std::string mapText = kMap;
};

// One run of an idle vehicle that lasts nearly three hours of game time,
// with forty craters in view: a game whose telemetry fills every buffer
// between a server and a controller that does not read.
const std::string kLongMap = [] {
    std::string craters;
    for (int x = 10; x < 50; ++x) craters += (craters.empty() ? "" : ", ") + std::string("{\"x\": ") +
                                             std::to_string(x) + ", \"y\": -10, \"r\": 0.4}";
    return R"({"size": 100, "timeLimit": 10000000,
  "vehicleParams": {"maxSpeed": 20, "accel": 4, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 60, "rearView": 10},
  "martianParams": {"maxSpeed": 12, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [)" + craters + R"(], "boulders": [],
  "runs": [{"vehicle": {"x": 0, "y": -30, "dir": 0}, "enemies": []}]})";
}();

// Sends `bytes` for as long as the server takes them (it may end first).
void sendWhileTaken(TestController& c, const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(c.fd(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class LockstepEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(LockstepEnding, EndsTheGameAsInRealTime) {
    const Ending& e = GetParam();
    const std::string map = writeTempFile("map.json", e.mapText);
    std::vector<std::string> argv{binaryPath(kFast), "--lockstep"};
    argv.insert(argv.end(), e.extraArgs.begin(), e.extraArgs.end());
    argv.push_back(map);
    ChildProcess server(argv, Millis(60000));
    ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
    TestController controller;
    ASSERT_EQ(controller.readMessage().substr(0, 2), "I ");
    ASSERT_EQ(controller.readMessage().substr(0, 4), "T 0 ");
    e.act(controller);
    const ProcessResult r = server.wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, e.exitCode) << r.err;
    const std::string tail = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(tail, e.stdoutEnd);
    EXPECT_EQ(r.err, e.stderrText);
    if (!e.controllerHangsUp) {
        EXPECT_TRUE(controller.closedByPeer());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LockstepEnding,
    ::testing::Values(
        Ending{"SilentControllerOutlastsThePatience", {"--patience", "300"}, [](TestController&) {}, 1,
               "starting round\n", "lockstep: no answer to T 0 of run 1 within the patience of 300 ms\n"},
        Ending{"PatienceCountsPerAnswer", {"--patience", "400"},
               [](TestController& c) {
                   c.send("a;;");
                   c.readMessage();  // T 100
                   c.send("l;");     // commands, and then no empty command
               },
               1, "starting round\n", "lockstep: no answer to T 100 of run 1 within the patience of 400 ms\n"},
        // The close comes after "T 100", so it is certain to be waited
        // for by the poll of 150 (the poll of 100, which needs no answer,
        // may or may not see a close that follows the answer at once).
        Ending{"ClosedConnection", {},
               [](TestController& c) {
                   c.send("a;;");
                   c.readMessage();  // T 100
                   c.close();
               },
               1, "starting round\n",
               "uncaught exception: Fail\n"
               "reason: EOF (the controller closed the connection; command poll at 150 ms of run 1, after T 100)\n",
               true},
        Ending{"ResetConnection", {}, [](TestController& c) { c.reset(); }, 1,
               "ERROR: Connection reset by peer (connreset)\n", "", true},
        Ending{"IllegalCommand", {}, [](TestController& c) { c.send("l;x;;"); }, 1, "starting round\n",
               "uncaught exception: Fail\n"
               "reason: illegal command \"x\" (command poll at 50 ms of run 1, after T 0)\n"},
        Ending{"OverlongCommand", {}, [](TestController& c) { c.send("a;\nbcde;"); }, 1, "starting round\n",
               "uncaught exception: Fail\n"
               "reason: bogus command exceeds max length (\"\\nbcde\"; command poll at 50 ms of run 1, after T 0)\n"},
        // Answers for the whole game sent at once, then nothing read: the
        // server's sends stall once the buffers between them are full.
        Ending{"ControllerThatNeverReadsOutlastsThePatience", {"--patience", "300"},
               [](TestController& c) { c.send(std::string(200000, ';')); }, 1, "starting round\n",
               "lockstep: the controller read nothing of the server's messages within the patience of 300 ms\n",
               false, kLongMap},
        // Commands without the empty command that answers: the game holds
        // at most a mebibyte of them unconsumed.
        Ending{"CommandsWithoutAnAnswerPastTheReadAheadBound", {},
               [](TestController& c) { sendWhileTaken(c, [] {
                   std::string flood;
                   for (int i = 0; i < 1'000'000; ++i) flood += "a;";
                   return flood;
               }()); },
               1, "starting round\n",
               "uncaught exception: Fail\n"
               "reason: more than 1048576 bytes read ahead of the game (command poll at 50 ms of run 1, after T 0)\n",
               true}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

// The same misbehaviour under `server` ends the same way; velsork-fast adds
// only the reason line.
TEST(LockstepPlay, FailuresEndAsUnderTheServer) {
    const std::string map = writeTempFile("map.json", kMap);
    for (const std::string bytes : {"l;x;;", "a;;"}) {
        std::vector<ProcessResult> results;
        for (const bool lockstep : {false, true}) {
            ChildProcess server(lockstep ? std::vector<std::string>{binaryPath(kFast), "--lockstep", map}
                                         : std::vector<std::string>{binaryPath("server"), map},
                                Millis(60000));
            ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
            TestController controller;
            controller.readMessage();
            controller.readMessage();
            controller.send(bytes);
            if (bytes == "a;;") {
                // The controller hangs up. It ends its sending side and reads
                // on: closing with bytes unread would reset the connection,
                // and a lockstep server, which runs ahead as soon as it is
                // answered, may well have sent more by then.
                shutdown(controller.fd(), SHUT_WR);
                controller.readToEnd();
            }
            results.push_back(server.wait());
        }
        EXPECT_EQ(results[0].exitCode, 1);
        EXPECT_EQ(results[1].exitCode, 1);
        EXPECT_EQ(results[1].out, results[0].out) << bytes;
        EXPECT_EQ(results[0].err, "uncaught exception: Fail\n");
        EXPECT_EQ(results[1].err.substr(0, results[0].err.size()), results[0].err);
        EXPECT_EQ(results[1].err.substr(results[0].err.size(), 8), "reason: ");
    }
}

// The kit's controllers answer every telemetry message, so a lockstep
// game with either runs to its end (a missing answer would run out the
// patience) and is the same game every time. The Python starter runs on
// the build tree's velsork package.
TEST(LockstepPlay, TheKitsControllersPlayWholeGames) {
    const std::string map = sourcePath("maps/default.json");
    const std::vector<std::vector<std::string>> controllers{
        {binaryPath("tools/velsork-bot/velsork-bot"), "--quiet"},
        {"/usr/bin/env", "PYTHONPATH=" VELSORK_PYTHONPATH, "LD_PRELOAD=" VELSORK_PYTHON_PRELOAD,
         "ASAN_OPTIONS=detect_leaks=0", VELSORK_PYTHON, sourcePath("examples/simple_controller.py")}};
    for (const auto& controllerArgv : controllers) {
        std::vector<std::string> outputs;
        for (int game = 0; game < 2; ++game) {
            ChildProcess server({binaryPath(kFast), "--lockstep", "--patience", "5000", map}, Millis(60000));
            ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
            ChildProcess controller(controllerArgv, Millis(60000));
            const ProcessResult s = server.wait();
            const ProcessResult c = controller.wait();
            EXPECT_EQ(s.exitCode, 0) << controllerArgv[0] << ": " << s.err;
            EXPECT_EQ(c.exitCode, 0) << controllerArgv[0] << ": " << c.err;
            std::size_t rounds = 0;
            for (std::size_t at = s.out.find("Round "); at != std::string::npos; at = s.out.find("Round ", at + 1)) {
                ++rounds;
            }
            EXPECT_EQ(rounds, 5u) << s.out;
            outputs.push_back(s.out);
        }
        EXPECT_EQ(outputs[1], outputs[0]) << controllerArgv.back();
    }
}

// A lockstep game on `argv`'s seed, with the prompt controller.
Played seeded(const std::string& map, std::vector<std::string> seedArgs) {
    std::vector<std::string> argv{binaryPath(kFast), "--lockstep"};
    argv.insert(argv.end(), seedArgs.begin(), seedArgs.end());
    argv.push_back(map);
    return playPrompt(argv);
}

TEST(Seeds, ChangeTheMartiansPathsAndReproduceTheGame) {
    const std::string map = writeTempFile("map.json", kMap);
    const Played standard = seeded(map, {});
    const Played named = seeded(map, {"--seed", "42,27"});
    const Played shortForm = seeded(map, {"--seed", "42"});
    const Played other = seeded(map, {"--seed", "7,99"});
    const Played otherAgain = seeded(map, {"--seed", "7,99"});
    const Played firstOnly = seeded(map, {"--seed", "7"});
    for (const Played* p : {&standard, &named, &shortForm, &other, &otherAgain, &firstOnly}) {
        ASSERT_EQ(p->result.exitCode, 0) << p->result.err;
    }
    // The default pair is the game of `server`, and is not shown.
    EXPECT_EQ(named.wire, standard.wire);
    EXPECT_EQ(shortForm.wire, standard.wire);
    EXPECT_EQ(standard.result.out.rfind(kWaitingLine, 0), 0u);
    EXPECT_EQ(named.result.out, standard.result.out);
    // Another seed: shown first, other martians' paths, the same game twice.
    EXPECT_EQ(other.result.out.rfind(std::string("seed 7,99\n") + kWaitingLine, 0), 0u) << other.result.out;
    EXPECT_EQ(firstOnly.result.out.rfind(std::string("seed 7,27\n") + kWaitingLine, 0), 0u);
    EXPECT_NE(other.wire, standard.wire);
    EXPECT_NE(firstOnly.wire, other.wire);
    EXPECT_EQ(otherAgain.wire, other.wire);
    EXPECT_EQ(otherAgain.result.out, other.result.out);
    // Only the martians differ: the first telemetry of each run has no
    // martian decision behind it yet.
    EXPECT_EQ(other.wire.substr(0, other.wire.find("T 100 ")), standard.wire.substr(0, standard.wire.find("T 100 ")));
}

}  // namespace
