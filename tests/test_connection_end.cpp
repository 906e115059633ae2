// The end of a game as a prompt controller sees it: every byte the server
// sent, then the end of the stream, never a reset, though its answer to the
// last telemetry is still on its way when the game ends. Played many times
// over, in lockstep and in real time, since the fault is a race.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/controller.h"
#include "support/process.h"

namespace {

// One short run of an idle vehicle: it ends at the time limit, in the event
// step of the last telemetry, whose answer then arrives after the end.
const char* kShortRunMap = R"({"size": 100, "timeLimit": 300,
  "vehicleParams": {"maxSpeed": 20, "accel": 4, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 60, "rearView": 10},
  "martianParams": {"maxSpeed": 12, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [], "boulders": [],
  "runs": [{"vehicle": {"x": 0, "y": -30, "dir": 0}, "enemies": []},
           {"vehicle": {"x": 0, "y": -30, "dir": 0}, "enemies": []}]})";

struct StreamEnd {
    std::string wire;     // every byte received
    bool orderly = false;  // recv returned 0, not an error
    int error = 0;         // the errno of a failed recv
};

// Answers every "T" with `answer` and reads until the server ends the
// stream (then ends its own side), after `pause` when it answered: as a controller busy with its next
// decision would, so that the server may have ended the game by then.
StreamEnd answerEveryTelemetry(TestController& controller, const std::string& answer, Millis pause) {
    StreamEnd end;
    std::size_t scanned = 0;
    for (;;) {
        pollfd p{controller.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return end;
        char buf[4096];
        const ssize_t n = ::recv(controller.fd(), buf, sizeof buf, 0);
        if (n == 0) {
            end.orderly = true;
            ::shutdown(controller.fd(), SHUT_WR);  // done as well
            return end;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            end.error = errno;
            return end;
        }
        end.wire.append(buf, static_cast<std::size_t>(n));
        for (std::size_t semi; (semi = end.wire.find(';', scanned)) != std::string::npos; scanned = semi + 1) {
            if (end.wire[scanned] == 'T') {
                controller.send(answer);
                std::this_thread::sleep_for(pause);
            }
        }
    }
}

struct Mode {
    std::string name;
    std::vector<std::string> args;  // the server's command line before the map
    int games;
    std::string answer = ";";
    Millis pause{0};
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class GameEnd : public ::testing::TestWithParam<Mode> {};

TEST_P(GameEnd, IsEveryByteThenTheEndOfTheStream) {
    const Mode& mode = GetParam();
    const std::string map = writeTempFile("map.json", kShortRunMap);
    std::string firstOut;
    for (int game = 0; game < mode.games; ++game) {
        std::vector<std::string> argv = mode.args;
        argv[0] = binaryPath(argv[0]);
        argv.push_back(map);
        ChildProcess server(argv, Millis(60000));
        ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
        TestController controller;
        const StreamEnd end = answerEveryTelemetry(controller, mode.answer, mode.pause);
        const ProcessResult r = server.wait();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(end.orderly) << "game " << game << ": " << std::strerror(end.error);
        // The stream ends with the last run's end message, whole.
        const std::size_t last = end.wire.rfind(";E ");
        ASSERT_NE(last, std::string::npos) << "game " << game;
        EXPECT_EQ(end.wire.back(), ';') << "game " << game;
        EXPECT_EQ(end.wire.find(';', last + 1), end.wire.size() - 1) << "game " << game;
        // Standard output is the game's, the same every time.
        if (game == 0) firstOut = r.out;
        EXPECT_EQ(r.out, firstOut) << "game " << game;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(firstOut.find("Round 2: time limit exceeded; score = 400\n"), std::string::npos) << firstOut;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GameEnd,
    ::testing::Values(
        Mode{"Lockstep", {"tools/velsork-fast/velsork-fast", "--lockstep"}, 100},
        Mode{"LockstepAnswersAhead", {"tools/velsork-fast/velsork-fast", "--lockstep"}, 10, ";;", Millis(2)},
        Mode{"RealTime", {"server"}, 2},
        Mode{"RealTimeAnswersAhead", {"server"}, 2, ";;", Millis(2)},
        Mode{"Speed", {"tools/velsork-fast/velsork-fast", "--speed", "20"}, 20},
        Mode{"SpeedAnswersAhead", {"tools/velsork-fast/velsork-fast", "--speed", "20"}, 10, ";;", Millis(2)}),
    [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace
