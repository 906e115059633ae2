// Whole games against the real `server` over TCP: the controller's view of
// the byte stream, the server's standard streams and its exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/controller.h"
#include "support/process.h"

namespace {


// Builds the map JSON shared by most tests here: one crater, one boulder and `runs` identical
// entries without enemies. `vehicle` is pasted in verbatim, so it must already be a JSON object,
// and `timeLimit` goes through unchanged, so zero and negative limits reach the server's loader.
std::string exampleMap(std::int64_t timeLimit, int runs, const std::string& vehicle) {
    std::string r = "[";
    // The comma goes in front of every entry but the first, so two runs give `[{...},{...}]` and
    // zero runs give `[]`.
    for (int i = 0; i < runs; ++i) r += std::string(i ? "," : "") + "{\"vehicle\": " + vehicle + ", \"enemies\": []}";
    r += "]";
    return R"({"size": 100, "timeLimit": )" + std::to_string(timeLimit) + R"(,
      "vehicleParams": {"maxSpeed": 20, "accel": 2, "brake": 4, "turn": 20, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 60, "rearView": 5},
      "martianParams": {"maxSpeed": 10, "accel": 2, "brake": 4, "turn": 30, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 20, "rearView": 5},
      "craters": [{"x": -45, "y": 60, "r": 3}], "boulders": [{"x": -35, "y": 40, "r": 2.5}],
      "runs": )" + r + "}";
}

const std::string kExampleVehicle = R"({"x": -40, "y": 25.5, "dir": 90})";

// Runs one server process on its own map file. Construct it before any TestController: the
// constructor returns only once the server has printed its waiting line, and it throws otherwise,
// which fails the test before a controller is created.
struct Game {
    explicit Game(const std::string& map, Millis timeout = Millis(60000))
        : server({binaryPath("server"), writeTempFile("map.json", map)}, timeout) {
        if (!server.waitForStdout(kWaitingLine, Millis(10000))) throw std::runtime_error("server did not start");
    }
    ChildProcess server;
};

TEST(GameSession, ExampleRunAsTheControllerSeesIt) {
    Game game(exampleMap(30000, 1, kExampleVehicle));
    TestController c;
    EXPECT_EQ(c.readMessage(), "I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;");
    c.send("a;");  // waits in the socket until the first poll, 50 ms into the run
    EXPECT_EQ(c.readMessage(), "T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
    c.readMessage();
    c.readMessage();
    // The command takes effect at the 50 ms poll, so at 300 ms the vehicle has accelerated for 250
    // ms. With accel 2 that gives speed 2 * 0.25 = 0.5 and distance 0.25 * 0.25 = 0.0625 along
    // direction 90, which moves y from 25.5 to the 25.562 shown.
    EXPECT_EQ(c.readMessage(), "T 300 a- -40.000 25.562 90.0 0.500 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
    c.close();  // the next poll meets the end of the stream
    const ProcessResult r = game.server.wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "uncaught exception: Fail\n");
    EXPECT_EQ(r.out, std::string(kWaitingLine) + "starting round\n");
}

// The two ends of the time limits the loader accepts: the most negative
// ends the run at its start with the score 100 + T, the longest plays.
TEST(GameSession, TimeLimitsAtTheEndsOfTheirRange) {
    {
        Game game(exampleMap(-4'611'686'018'427, 1, kExampleVehicle));
        TestController c;
        // Negative numbers are written with a tilde in the protocol, and in the server's printed
        // score as well.
        EXPECT_EQ(c.readMessage(), "I 100.000 100.000 ~4611686018427 5.000 60.000 20.000 20.0 60.0 ;");
        EXPECT_EQ(c.readMessage(), "E ~4611686018427 ~4611686018327 ;");
        const ProcessResult r = game.server.wait();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(kWaitingLine) +
                             "starting round\nRound 1: time limit exceeded; score = ~4611686018327\n");
    }
    {
        Game game(exampleMap(4'611'686'017'927, 1, kExampleVehicle));
        TestController c;
        EXPECT_EQ(c.readMessage(), "I 100.000 100.000 4611686017927 5.000 60.000 20.000 20.0 60.0 ;");
        // Only the prefixes are compared. Two telemetry messages, 100 ms apart, are enough to show
        // that the run goes on instead of ending at its start.
        EXPECT_EQ(c.readMessage().substr(0, 5), "T 0 -");
        EXPECT_EQ(c.readMessage().substr(0, 7), "T 100 -");
        // Closing the connection is what ends this run within the test, hence the Fail status
        // checked below.
        c.close();
        const ProcessResult r = game.server.wait();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "uncaught exception: Fail\n");
    }
}

TEST(GameSession, TwoTimeLimitedRunsOneSecondApartThenTheConnectionCloses) {
    Game game(exampleMap(300, 2, kExampleVehicle));
    TestController c;
    EXPECT_EQ(c.readMessage()[0], 'I');
    std::vector<std::string> stamps;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    for (;;) {
        const std::string m = c.readMessage(Millis(15000));
        // An empty string ends the loop. It stands for the end of the stream here, but readMessage
        // also gives one when nothing arrives within its timeout.
        if (m.empty()) break;
        arrivals.push_back(std::chrono::steady_clock::now());
        // Telemetry is cut down to its time stamp: the search for a space starts after "T ", so "T
        // 100 -- ..." becomes "T 100". Other messages are kept whole, which lets the scores be
        // compared too.
        stamps.push_back(m[0] == 'T' ? m.substr(0, m.find(' ', 2)) : m);
    }
    const std::vector<std::string> expected = {"T 0", "T 100", "T 200", "T 300", "E 300 400 ;",
                                               "T 0", "T 100", "T 200", "T 300", "E 300 400 ;"};
    EXPECT_EQ(stamps, expected);
    // Must stop the test on a mismatch, since the arrivals are indexed next. Entry 4 is the "E" of
    // the first run and entry 5 the "T 0" of the second.
    ASSERT_EQ(arrivals.size(), expected.size());
    // The server pauses a full second; allow for this side reading the "E"
    // late on a busy machine.
    EXPECT_GE(arrivals[5] - arrivals[4], Millis(900));
    const ProcessResult r = game.server.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(kWaitingLine) +
                         "starting round\nRound 1: time limit exceeded; score = 400\n"
                         "starting round\nRound 2: time limit exceeded; score = 400\n");
    EXPECT_EQ(r.err, "");
}

TEST(GameSession, NonPositiveTimeLimitsEndEveryRunAtItsStart) {
    struct Case {
        int limit;
        std::string end;
        std::string line;
    };
    // The score is the limit plus 100 in both cases: 0 gives 100 and -500 gives -400.
    for (const Case& k : {Case{0, "E 0 100 ;", "score = 100"}, Case{-500, "E ~500 ~400 ;", "score = ~400"}}) {
        Game game(exampleMap(k.limit, 1, kExampleVehicle));
        TestController c;
        EXPECT_EQ(c.readMessage()[0], 'I');
        EXPECT_EQ(c.readToEnd(), k.end);  // no telemetry at all
        const ProcessResult r = game.server.wait();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(kWaitingLine) + "starting round\nRound 1: time limit exceeded; " + k.line + "\n");
    }
}

TEST(GameSession, ReachingHomeSendsSDirectlyFollowedByE) {
    // Starting at (1, 0), the vehicle counts as home at 10 ms, without any command being sent. The
    // score is then the elapsed time alone, 10.
    Game game(exampleMap(30000, 1, R"({"x": 1, "y": 0, "dir": 0})"));
    TestController c;
    const std::string all = c.readToEnd();
    // The last 16 characters begin with the semicolon that closes the preceding message, so the
    // comparison also shows that nothing stands between the messages.
    EXPECT_EQ(all.substr(all.size() - 16), ";S 10 ;E 10 10 ;");
    const ProcessResult r = game.server.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(kWaitingLine) + "starting round\nRound 1: reached home; score = 10\n");
}

TEST(GameSession, IllegalCommandEndsTheServerWithFail) {
    Game game(exampleMap(30000, 1, kExampleVehicle));
    TestController c;
    // The first command is the one the example run uses and is accepted; the second is the one
    // refused.
    c.send("a; al;");
    EXPECT_TRUE(c.closedByPeer(Millis(10000)));
    const ProcessResult r = game.server.wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "uncaught exception: Fail\n");
}

// A reset connection: the next send fails ("pipe" or "connreset") or the
// next receive does ("connreset"). Either way an ERROR line and status 1,
// never a death by signal.
TEST(GameSession, ResetConnectionEndsWithAnErrorLine) {
    Game game(exampleMap(30000, 1, kExampleVehicle));
    {
        TestController c;
        EXPECT_EQ(c.readMessage()[0], 'I');
        // Waiting for telemetry makes sure the run has started, so the reset hits a running game
        // and "starting round" is already part of the output cut off below.
        EXPECT_EQ(c.readMessage()[0], 'T');
        c.reset();
    }
    const ProcessResult r = game.server.wait();
    // A write to a broken connection raises SIGPIPE, which kills a process by default; zero here
    // means the server exited by itself.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    const std::string tail = r.out.substr(std::string(kWaitingLine).size() + std::string("starting round\n").size());
    const bool pipe = tail == "ERROR: Broken pipe (pipe)\n";
    const bool reset = tail == "ERROR: Connection reset by peer (connreset)\n";
    EXPECT_TRUE(pipe || reset) << tail;
}

TEST(GameSession, ASecondControllerReceivesNothing) {
    Game game(exampleMap(300, 1, kExampleVehicle));
    // The order of these two lines matters: the controller that connects first is the one that
    // gets the game.
    TestController first;
    TestController second;
    EXPECT_EQ(first.readMessage()[0], 'I');
    // The 500 ms wait is longer than the whole 300 ms run, so silence here covers the complete
    // game.
    EXPECT_EQ(second.readMessage(Millis(500)), "");
    first.readToEnd();
    EXPECT_EQ(game.server.wait().exitCode, 0);
    EXPECT_TRUE(second.closedByPeer());
}

// Run 1: a martian heads straight at the waiting vehicle and catches it.
// Run 2: martians wander in view; their telemetry groups change over time.
TEST(GameSession, MartiansMoveAndCatchTheVehicle) {
    // In run 1 the martian starts 3 units away, within its view of 10, and faces the vehicle. In
    // run 2 both start more than 20 units away with a view of 5, yet inside the vehicle's front
    // view of 60, so they show up in telemetry without giving chase at the start.
    const std::string map = R"({"size": 100, "timeLimit": 3000,
      "vehicleParams": {"maxSpeed": 20, "accel": 2, "brake": 4, "turn": 20, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 60, "rearView": 5},
      "martianParams": {"maxSpeed": 4, "accel": 2, "brake": 4, "turn": 30, "hardTurn": 60,
                        "rotAccel": 0, "frontView": 20, "rearView": 5},
      "craters": [], "boulders": [],
      "runs": [{"vehicle": {"x": -40, "y": 0, "dir": 0},
                "enemies": [{"x": -37, "y": 0, "dir": 180, "speed": 2, "view": 10}]},
               {"vehicle": {"x": -40, "y": 0, "dir": 0},
                "enemies": [{"x": -20, "y": 10, "dir": 90, "speed": 3, "view": 5},
                            {"x": -15, "y": -10, "dir": -90, "speed": 3, "view": 5}]}]})";
    Game game(map);
    TestController c;
    EXPECT_EQ(c.readMessage()[0], 'I');

    const std::vector<std::string> first = c.readUntil('E');
    // At least one telemetry message, the "K" and the "E"; the indexing below relies on this.
    ASSERT_GE(first.size(), 3u);
    const std::string& kill = first[first.size() - 2];
    ASSERT_EQ(kill.substr(0, 2), "K ") << kill;
    const long t = std::stol(kill.substr(2));
    EXPECT_GT(t, 0);
    EXPECT_LT(t, 3000);
    // The time of the kill varies, so the score is derived from the reported one: a kill at 400 ms
    // would give 600 + 6000 - 400 = 6200.
    const long score = 600 + 2 * 3000 - t;
    EXPECT_EQ(first.back(), "E " + std::to_string(t) + " " + std::to_string(score) + " ;");

    const std::vector<std::string> second = c.readUntil('E');
    std::vector<std::string> martians;  // the martian groups of every telemetry message
    for (const std::string& m : second) {
        if (m[0] != 'T') continue;
        const auto at = m.find(" m ");
        ASSERT_NE(at, std::string::npos) << m;
        // Cutting from " m " drops the time stamp, which differs in each message and would make
        // the inequality checks below pass even if the martians stood still.
        martians.push_back(m.substr(at));
    }
    ASSERT_GE(martians.size(), 20u);
    EXPECT_NE(martians.front(), martians.back());
    // The middle message must differ from the last as well, so a martian group that changes only
    // early in the run is not enough.
    EXPECT_NE(martians[martians.size() / 2], martians.back());
    EXPECT_EQ(second.back(), "E 3000 3100 ;");

    const ProcessResult r = game.server.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(kWaitingLine) + "starting round\nRound 1: killed by Martian; score = " +
                         std::to_string(score) + "\nstarting round\nRound 2: time limit exceeded; score = 3100\n");
}

}  // namespace
