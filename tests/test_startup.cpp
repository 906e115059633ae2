// The command line and the start-up of the real `server` process: what it
// prints, in which order, and its exit status.

#include "driver/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/controller.h"
#include "support/process.h"

namespace {

struct CommandLineCase {
    std::vector<std::string> args;
    bool valid;
    bool verbose;
    std::string mapFile;
};

// Together the rows pin one rule: the last argument is the map file unless it is `-v`, and
// whatever stands before it must be exactly `-v`. So `-x` alone is taken as a path, but is refused
// in front of one.
TEST(ParseCommandLine, Table) {
    const std::vector<CommandLineCase> cases = {
        {{}, false, false, ""},
        {{"map.json"}, true, false, "map.json"},
        {{"-v", "map.json"}, true, true, "map.json"},
        {{"-v", "-v", "map.json"}, true, true, "map.json"},
        {{"-v"}, false, false, ""},
        {{"map.json", "-v"}, false, false, ""},
        {{"a.json", "b.json"}, false, false, ""},
        {{"-x", "map.json"}, false, false, ""},
        {{"-V", "map.json"}, false, false, ""},
        {{"-x"}, true, false, "-x"},  // anything else is a candidate path
        {{"./dir/m ap.json"}, true, false, "./dir/m ap.json"},
    };
    for (const auto& c : cases) {
        const auto options = parseCommandLine(c.args);
        // ASSERT, not EXPECT: on a mismatch the test must stop before the lines below dereference
        // an empty optional.
        ASSERT_EQ(options.has_value(), c.valid) << ::testing::PrintToString(c.args);
        if (!c.valid) continue;
        EXPECT_EQ(options->verbose, c.verbose);
        EXPECT_EQ(options->mapFile, c.mapFile);
    }
}

// A valid map whose time limit lets a whole game end within the 15 seconds allowed below. `runs`
// has to stay the last key, because the empty-runs case cuts the text from there to the end.
const char* kMap = R"({"size": 100, "timeLimit": 300,
  "vehicleParams": {"maxSpeed": 20, "accel": 2, "brake": 4, "turn": 20, "hardTurn": 60,
                    "rotAccel": 1, "frontView": 60, "rearView": 5},
  "martianParams": {"maxSpeed": 10, "accel": 2, "brake": 4, "turn": 30, "hardTurn": 60,
                    "rotAccel": 1, "frontView": 20, "rearView": 5},
  "craters": [], "boulders": [],
  "runs": [{"vehicle": {"x": -40, "y": 25.5, "dir": 90}, "enemies": []}]})";

std::vector<std::string> serverWith(std::vector<std::string> args) {
    args.insert(args.begin(), binaryPath("server"));
    return args;
}


struct UsageCase {
    std::vector<std::string> args;
};

// Needs the server's port to be free: a taken port is reported ahead of a bad command line, and
// the usage text would then not appear.
TEST(ServerStartup, UsageErrorsPrintOnlyTheUsageText) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"a.json", "b.json"}, {"m.json", "-v"}}) {
        ChildProcess server(serverWith(args), Millis(10000));
        const ProcessResult r = server.wait();
        EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "usage: server [-v] file\n");
        EXPECT_EQ(r.out, "");
    }
}

struct MapFaultCase {
    std::string name;
    std::string text;  // empty: the file does not exist
    std::string kind;
};

TEST(ServerStartup, MapFaultsAreReportedByKindBeforeTheWaitingLine) {
    std::string emptyRuns = kMap;
    // Cuts through the map's closing brace, so the replacement brings its own and the result is
    // still well-formed JSON. The fault is then the empty list, not the syntax.
    emptyRuns.replace(emptyRuns.find("\"runs\": ["), std::string::npos, "\"runs\": []}");
    const std::vector<MapFaultCase> cases = {
        {"missing", "", "Io"},
        {"bad json", "{\"size\": ", "Fail"},
        {"empty runs", emptyRuns, "Empty"},
    };
    for (const auto& c : cases) {
        const std::string path =
            c.text.empty() ? binaryPath("no-such-map.json") : writeTempFile("map.json", c.text);
        ChildProcess server(serverWith({path}), Millis(10000));
        const ProcessResult r = server.wait();
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.err, "uncaught exception: " + c.kind + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(ServerStartup, ABusyPortIsReportedEvenForABadCommandLine) {
    const std::string map = writeTempFile("map.json", kMap);
    ChildProcess first(serverWith({map}), Millis(20000));
    // The first server must hold the port before the second starts, otherwise either could win it.
    // `first` stays in scope through the loop and keeps the port taken.
    ASSERT_TRUE(first.waitForStdout(kWaitingLine, Millis(10000)));
    // The empty list would give the usage text on a free port; the address error shows that the
    // port is claimed before the arguments are judged.
    for (const auto& args : std::vector<std::vector<std::string>>{{map}, {}}) {
        ChildProcess second(serverWith(args), Millis(10000));
        const ProcessResult r = second.wait();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "unhandled exception: SysErr: Address already in use [addrinuse]\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(ServerStartup, WaitingLineIsVisibleBeforeAnyController) {
    const std::string map = writeTempFile("map.json", kMap);
    ChildProcess server(serverWith({map}), Millis(20000));
    // Output that does not go to a terminal is normally buffered until the buffer fills or the
    // process exits, so seeing the line while the server still runs shows that it was flushed.
    ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
    EXPECT_EQ(server.stdoutSoFar(), kWaitingLine);
    EXPECT_TRUE(server.running());
}

// After a finished game the server closes first, which leaves the port in
// TIME_WAIT; the next server must still start at once.
TEST(ServerStartup, ANewServerStartsRightAfterAFinishedGame) {
    const std::string map = writeTempFile("map.json", kMap);
    for (int game = 0; game < 2; ++game) {
        ChildProcess server(serverWith({map}), Millis(20000));
        ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000))) << "game " << game << ": " << server.stderrSoFar();
        TestController controller;
        const std::string all = controller.readToEnd(Millis(15000));
        const ProcessResult r = server.wait();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(kWaitingLine) + "starting round\nRound 1: time limit exceeded; score = 400\n");
        // 11 is the length of `E 300 400 ;`. The 300 matches the map's `timeLimit`, and 400 is the
        // score in the line the server printed.
        EXPECT_EQ(all.substr(all.size() - 11), "E 300 400 ;");
    }
}

}  // namespace
