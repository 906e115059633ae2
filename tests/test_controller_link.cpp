// The controller connection under faults and load, against the real
// `server`: resets at any moment of a game, and a controller that floods the
// server with valid commands.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/controller.h"
#include "support/process.h"

namespace {


// Time-limited runs of 2 s with nothing that could end them early: the
// vehicle starts heading away from home, with no obstacle and no martian.
std::string twoShortRuns() {
    const std::string run = R"({"vehicle": {"x": -30, "y": 0, "dir": 180}, "enemies": []})";
    return R"({"size": 100, "timeLimit": 2000,
      "vehicleParams": {"maxSpeed": 20, "accel": 2, "brake": 4, "turn": 20, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 60, "rearView": 5},
      "martianParams": {"maxSpeed": 10, "accel": 2, "brake": 4, "turn": 30, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 20, "rearView": 5},
      "craters": [], "boulders": [], "runs": [)" +
           run + "," + run + "]}";
}

struct Game {
    explicit Game(const std::string& map)
        : server({binaryPath("server"), writeTempFile("map.json", map)}, Millis(60000)) {
        if (!server.waitForStdout(kWaitingLine, Millis(10000))) throw std::runtime_error("server did not start");
    }
    ChildProcess server;
};

// A reset or a plain close before the "I", during the pause before the first
// run, or during either run: the server always ends with status 1, never by
// a signal, with exactly one ERROR line (the failing send or receive) or,
// when its poll met the end of the stream, the Fail report.
TEST(ControllerLink, AResetOrCloseAtAnyMomentEndsTheServerWithAnErrorNeverASignal) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> moment(0, 5000);
    for (int game = 0; game < 8; ++game) {
        const int afterMs = moment(random);
        const bool reset = game % 2 == 0;
        Game g(twoShortRuns());
        {
            TestController c;
            std::this_thread::sleep_for(Millis(afterMs));
            if (reset) {
                c.reset();
            } else {
                c.close();
            }
        }
        const ProcessResult r = g.server.wait();
        SCOPED_TRACE(std::string(reset ? "reset" : "close") + " after " + std::to_string(afterMs) + " ms");
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_EQ(r.out.rfind(kWaitingLine, 0), 0u) << r.out;

        // What comes after the waiting line: the "starting round" lines of
        // the runs begun, then at most one ERROR line.
        std::string tail = r.out.substr(std::string(kWaitingLine).size());
        const std::string round1 = "starting round\n";
        const std::string result1 = "Round 1: time limit exceeded; score = 2100\n";
        if (tail.rfind(round1, 0) == 0) tail.erase(0, round1.size());
        if (tail.rfind(result1, 0) == 0) tail.erase(0, result1.size());
        if (tail.rfind(round1, 0) == 0) tail.erase(0, round1.size());
        const bool errorLine = tail == "ERROR: Broken pipe (pipe)\n" ||
                               tail == "ERROR: Connection reset by peer (connreset)\n";
        if (errorLine) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(tail, "");
            EXPECT_EQ(r.err, "uncaught exception: Fail\n");
        }
    }
}

// Valid commands as fast as the connection takes them, across both runs and
// the pause between them: the server keeps its schedule (telemetry every
// 100 ms of run time, ended by the time limit) and finishes the game.
TEST(ControllerLink, AFloodOfValidCommandsLeavesTheGameIntact) {
    Game g(twoShortRuns());
    TestController c;
    const std::string burst = [] {
        std::string b;
        for (int i = 0; i < 2000; ++i) b += "a;l;r;b;al;br;";
        return b;
    }();
    std::size_t sent = 0;
    // The game ends at about 6 s; stop well before, so no send meets the close.
    const auto floodEnd = std::chrono::steady_clock::now() + Millis(4500);
    while (std::chrono::steady_clock::now() < floodEnd) {
        c.send(burst);
        sent += burst.size();
    }
    EXPECT_TRUE(g.server.running());
    EXPECT_GT(sent, 10 * burst.size());  // the flood did go out

    std::vector<std::string> expected;
    std::vector<std::string> received;
    for (std::string m = c.readMessage(); !m.empty(); m = c.readMessage()) received.push_back(m);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().substr(0, 2), "I ");
    std::vector<std::string> shape;  // letters, and the time stamps of T and E
    for (const std::string& m : received) {
        if (m[0] == 'T' || m[0] == 'E') {
            shape.push_back(m.substr(0, m.find(' ', 2)));
        } else {
            shape.push_back(m.substr(0, 1));
        }
    }
    expected.push_back("I");
    for (int run = 0; run < 2; ++run) {
        for (int t = 0; t <= 2000; t += 100) expected.push_back("T " + std::to_string(t));
        expected.push_back("E 2000");
    }
    EXPECT_EQ(shape, expected);
    EXPECT_EQ(received.back(), "E 2000 2100 ;");

    const ProcessResult r = g.server.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kWaitingLine) +
                         "starting round\nRound 1: time limit exceeded; score = 2100\n"
                         "starting round\nRound 2: time limit exceeded; score = 2100\n");
}

}  // namespace
