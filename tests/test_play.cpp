// Whole games with real processes: the server and the sample controller on
// the default map, and the evaluation runner on small maps.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {


std::string botPath() { return binaryPath("tools/velsork-bot/velsork-bot"); }

// Matches may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa". A needle that is part of a longer phrase is counted inside that phrase too,
// which the failure test below relies on.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A final newline adds no empty entry, so "a\nb\n" gives two lines and the size of the result is
// the number of table rows.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An open terrain with one start per run, each 20 units from home facing
// it: a short game for the runner.
std::string openMap(int runs) {
    std::string runList;
    const char* starts[] = {R"({"x": 20, "y": 0, "dir": 180})", R"({"x": 0, "y": -20, "dir": 90})"};
    for (int i = 0; i < runs; ++i) {
        // The separator goes before every run but the first, which keeps the JSON array valid for
        // one run or several. Even runs start on the x axis, odd ones on the y axis.
        runList += std::string(i ? ", " : "") + R"({"vehicle": )" + starts[i % 2] + R"(, "enemies": []})";
    }
    const std::string params =
        R"({"maxSpeed": 15, "accel": 4, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0, "frontView": 45, "rearView": 8})";
    return R"({"size": 60, "timeLimit": 8000, "vehicleParams": )" + params + R"(, "martianParams": )" + params +
           R"(, "craters": [], "boulders": [], "runs": [)" + runList + "]}";
}

}  // namespace

TEST(EndToEnd, SampleControllerDrivesHomeOnTheDefaultMap) {
    // Five runs of at most 30 s each, one second apart.
    ChildProcess server({binaryPath("server"), sourcePath("maps/default.json")}, Millis(200000));
    // The controller may start only once the server has announced that it is waiting, otherwise it
    // could try to connect too early. The assertion ends the test here if that line never comes.
    ASSERT_TRUE(server.waitForStdout(kWaitingLine, Millis(20000))) << server.stderrSoFar();
    ChildProcess bot({botPath()}, Millis(200000));
    const ProcessResult s = server.wait();
    const ProcessResult b = bot.wait();

    EXPECT_EQ(s.exitCode, 0) << s.err;
    EXPECT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(countOf(s.out, "starting round\n"), 5);
    // One lost run out of five is tolerated. The count from the server's output then becomes the
    // exact figure that the controller's own messages and its summary line must repeat.
    const int home = countOf(s.out, ": reached home; score = ");
    EXPECT_GE(home, 4) << s.out;
    EXPECT_EQ(countOf(b.out, ": reached home after "), home) << "the controller tells the same outcomes\n" << b.out;
    EXPECT_NE(b.out.find("5 runs, " + std::to_string(home) + " reached home, total score "), std::string::npos)
        << b.out;
}

TEST(Runner, TabulatesTwoMapsAndTheirTotals) {
    const std::string one = writeTempFile("one.json", openMap(1));
    const std::string two = writeTempFile("two.json", openMap(2));
    // The controller and its option travel as one argument, so the runner has to split that
    // command itself. The map paths come last, in the order the table must show them.
    ChildProcess play({"/usr/bin/python3", sourcePath("tools/velsork-play/play.py"), "--server", binaryPath("server"),
                       "--controller", botPath() + " --quiet", one, two},
                      Millis(120000));
    const ProcessResult r = play.wait();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // A header, then per map its runs and its total, then the overall total.
    const auto lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 1u + (1 + 1) + (2 + 1) + 1) << r.out;
    // Runs of spaces are collapsed so that the column widths, which depend on the contents, don't
    // matter.
    EXPECT_EQ(std::regex_replace(lines[0], std::regex(" +"), " "), "map run outcome score");
    const std::regex runRow(R"((\S+) +(\d+) +(reached home|time limit exceeded|crashed into crater|killed by Martian) +(\d+))");
    // The first group must be lazy. A greedy one would swallow "overall" and leave just "total"
    // for the second group, making the last row look like a map's total.
    const std::regex totalRow(R"((.+?) +(total|overall total) +(\d+))");
    std::smatch m;
    long mapTotal = 0;
    long sum = 0;
    // Run 0 stands for the map's total row, which follows that map's runs.
    const std::vector<std::pair<std::string, int>> expected = {{one, 1}, {one, 0}, {two, 1}, {two, 2}, {two, 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [map, run] = expected[i];
        const std::string& line = lines[1 + i];
        // Run rows add to mapTotal; the total row is checked against it, moves it into sum and
        // resets it for the next map. With scores 3000, then 3100 and 2900, the totals must be
        // 3000 and 6000, and the overall total 9000.
        if (run > 0) {
            ASSERT_TRUE(std::regex_match(line, m, runRow)) << line;
            EXPECT_EQ(m[1], map);
            EXPECT_EQ(std::stoi(m[2]), run);
            EXPECT_EQ(m[3], "reached home") << "an open map is an easy win";
            EXPECT_LE(std::stol(m[4]), 8000);
            mapTotal += std::stol(m[4]);
        } else {
            ASSERT_TRUE(std::regex_match(line, m, totalRow)) << line;
            EXPECT_EQ(m[1], map);
            EXPECT_EQ(m[2], "total");
            EXPECT_EQ(std::stol(m[3]), mapTotal);
            sum += mapTotal;
            mapTotal = 0;
        }
    }
    ASSERT_TRUE(std::regex_match(lines.back(), m, totalRow)) << lines.back();
    EXPECT_EQ(m[2], "overall total");
    EXPECT_EQ(std::stol(m[3]), sum);
}

TEST(Runner, FailsWhenAServerOrAControllerFails) {
    // A map the server refuses (no vehicle parameters) but whose runs the
    // runner can count: its run is missing and scores as the worst case.
    const std::string broken = writeTempFile("broken.json", R"({"size": 60, "timeLimit": 3000, "runs": [{}]})");
    const std::string open = writeTempFile("open.json", openMap(1));
    // /bin/false exits with status 1 at once, so the valid map fails through its controller while
    // the broken one fails through its server.
    ChildProcess play({"/usr/bin/python3", sourcePath("tools/velsork-play/play.py"), "--server", binaryPath("server"),
                       "--controller", "/bin/false", broken, open},
                      Millis(120000));
    const ProcessResult r = play.wait();
    // Status 1 means that games were run and some failed; a refused command line gives 2, as the
    // last test checks.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(broken + ": server exited with status 1 before the game: uncaught exception: Fail"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(open + ": server stopped: its controller had failed; controller exited with status 1"),
              std::string::npos)
        << r.err;
    // The needle also occurs inside "overall total (FAILED)", hence three matches from two map
    // totals and the overall one.
    EXPECT_EQ(countOf(r.out, "total (FAILED)"), 3) << "both maps and the overall total\n" << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("broken\\.json +1 +missing +7000\n"))) << r.out;
    // The broken map's missing run costs 7000, which is 2 * 3000 + 1000 for its time limit of
    // 3000. The open map's limit of 8000 gives 17000 by the same rule, and together they make
    // 24000. The spaces are matched literally, so this check also depends on the column width.
    EXPECT_NE(r.out.find("overall total (FAILED)      24000"), std::string::npos) << r.out;
}

namespace {

// A controller that always plays the same game whatever its timing: one
// "a" taken by the first poll of the first run, then nothing (so later runs
// end at the time limit), reading until the server closes.
const char* kScriptedController =
    "python3 -c '"
    "import socket, sys\n"
    "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
    "s.sendall(b\"a;\")\n"
    "while s.recv(4096): pass\n"
    "s.close()' {port}";

// A short game for the side-by-side runner: starts 20 units from home.
std::string quickMap(int runs) {
    std::string runList;
    for (int i = 0; i < runs; ++i) {
        // Every run has the same start, so runs of one map differ only in what the controller
        // sends during them.
        runList += std::string(i ? ", " : "") + R"({"vehicle": {"x": 0, "y": -20, "dir": 90}, "enemies": []})";
    }
    const std::string params =
        R"({"maxSpeed": 15, "accel": 6, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0, "frontView": 45, "rearView": 8})";
    return R"({"size": 60, "timeLimit": 3000, "vehicleParams": )" + params + R"(, "martianParams": )" + params +
           R"(, "craters": [], "boulders": [], "runs": [)" + runList + "]}";
}

// Returns the result without checking the exit status, because callers expect success in one test
// and refusal in another.
ProcessResult runPlay(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", sourcePath("tools/velsork-play/play.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess play(argv, Millis(120000));
    return play.wait();
}

}  // namespace

TEST(Runner, GamesSideBySideGiveTheSequentialTable) {
    const std::string one = writeTempFile("one.json", quickMap(1));
    const std::string two = writeTempFile("two.json", quickMap(2));
    const std::string fast = binaryPath("tools/velsork-fast/velsork-fast");
    // The two-run map is named first, so with two jobs the shorter map may well finish before it.
    // The table must still follow the order of the arguments.
    const ProcessResult sequential =
        runPlay({"--server", binaryPath("server"), "--controller", kScriptedController, two, one});
    const ProcessResult parallel =
        runPlay({"--fast", fast, "--speed", "20", "--lockstep-sample", "0", "--jobs", "2", "--controller",
                 kScriptedController, two, one});
    ASSERT_EQ(sequential.exitCode, 0) << sequential.out << sequential.err;
    ASSERT_EQ(parallel.exitCode, 0) << parallel.out << parallel.err;
    // The whole text is compared, including scores, row order and spacing, so the scripted
    // controller's game must not depend on speed or on what runs beside it.
    EXPECT_EQ(parallel.out, sequential.out);
    // The table is worth comparing: a win and a time limit on the two-run map.
    EXPECT_EQ(countOf(sequential.out, "reached home"), 2) << sequential.out;
    // The single "a" is used up in the first run of each game, which gives two wins; the second
    // run of the two-run map gets no command and times out.
    EXPECT_EQ(countOf(sequential.out, "time limit exceeded"), 1) << sequential.out;
    EXPECT_EQ(linesOf(sequential.out).size(), 1u + 3 + 2 + 1) << sequential.out;
}

TEST(Runner, RefusesSideBySideGamesItCannotSeparate) {
    const std::string map = writeTempFile("one.json", quickMap(1));
    const std::string fast = binaryPath("tools/velsork-fast/velsork-fast");
    // The cases fall into options that need --fast but are given with --server, a controller
    // command without {port}, options that exclude each other, and values out of range: a
    // descending seed range, shard 4 of 3, zero jobs and zero speed.
    const std::vector<std::vector<std::string>> lines = {
        {"--server", binaryPath("server"), "--jobs", "2", "--controller", kScriptedController, map},
        {"--fast", fast, "--jobs", "2", "--controller", "velsork-bot", map},
        {"--fast", fast, "--server", binaryPath("server"), "--controller", kScriptedController, map},
        {"--server", binaryPath("server"), "--seeds", "1..3", "--controller", kScriptedController, map},
        {"--fast", fast, "--speed", "20", "--lockstep", "--controller", kScriptedController, map},
        {"--fast", fast, "--seeds", "5..1", "--controller", kScriptedController, map},
        {"--fast", fast, "--shard", "4/3", "--controller", kScriptedController, map},
        {"--fast", fast, "--jobs", "0", "--controller", kScriptedController, map},
        {"--fast", fast, "--speed", "0", "--controller", kScriptedController, map},
    };
    for (const auto& args : lines) {
        const ProcessResult r = runPlay(args);
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args) << r.err;
        // Empty output shows that the refusal comes before even the table's header is printed.
        EXPECT_EQ(r.out, "");
    }
}
