// The command lines of the kit's tools, every tool once: --help and
// --version on standard output with status 0, and a refused command line on
// standard error with status 2, saying why.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

struct Tool {
    std::string name;               // as the tool names itself
    std::vector<std::string> argv;  // the command that starts it
    bool cli11;                     // the C++ tools' shared command line (else Python's argparse)
    bool answersVersion;
    std::string refusal = name + ": error: ";  // what a Python tool says of a refused command line
};

// A built program: the kit's in tools/, the developers' own in utils/.
std::string builtProgram(const std::string& name) {
    const bool developers = name == "timing-probe" || name == "lockstep-bench";
    return binaryPath((developers ? "utils/" : "tools/") + name + "/" + name);
}

std::vector<Tool> tools() {
    const auto built = [](const std::string& name) { return std::vector<std::string>{builtProgram(name)}; };
    const auto script = [](const std::string& path) { return std::vector<std::string>{VELSORK_PYTHON, sourcePath(path)}; };
    return {
        {"velsork-fast", built("velsork-fast"), true, true},
        {"velsork-record", built("velsork-record"), true, true},
        {"velsork-replay", built("velsork-replay"), true, true},
        {"velsork-mapcheck", built("velsork-mapcheck"), true, true},
        {"velsork-bot", built("velsork-bot"), true, true},
        {"timing-probe", built("timing-probe"), true, true},
        {"lockstep-bench", built("lockstep-bench"), true, true},
        {"genmap.py", script("tools/velsork-genmap/genmap.py"), false, true},
        // The evaluation tool gives its reason in its own words.
        {"velsork-play", script("tools/velsork-play/play.py"), false, true, "velsork-play: the following arguments are required"},
        {"velsork-sandbox", script("tools/velsork-sandbox/sandbox.py"), false, true},
        {"velsork-contest", script("tools/velsork-contest/contest.py"), false, true},
    };
}

ProcessResult run(std::vector<std::string> argv, const std::vector<std::string>& args) {
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, Millis(10000));
    return child.wait();
}

TEST(ToolCommandLines, HelpVersionAndAnUnknownOption) {
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.name);
        const ProcessResult help = run(tool.argv, {"--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find((tool.cli11 ? "Usage: " : "usage: ") + tool.name + " "), std::string::npos) << help.out;

        if (tool.answersVersion) {
            EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
            const ProcessResult version = run(tool.argv, {"--version"});
            EXPECT_EQ(version.exitCode, 0);
            EXPECT_EQ(version.out, tool.name + " " + VELSORK_VERSION + "\n");
            EXPECT_EQ(version.err, "");
        }

        const ProcessResult refused = run(tool.argv, {"--no-such-option"});
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.out, "");
        if (tool.cli11) {
            // The reason (here the first one found: a missing argument comes
            // before the unknown option), then the pointer to --help.
            EXPECT_TRUE(refused.err.starts_with(tool.name + ": ")) << refused.err;
            EXPECT_TRUE(refused.err.ends_with("\nRun \"" + tool.name + " --help\" for the options.\n")) << refused.err;
            EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 2) << refused.err;
        } else {
            EXPECT_NE(refused.err.find(tool.refusal), std::string::npos) << refused.err;
        }
    }
}

// Each value check of the shared command line names the option, the value
// and what it should have been.
TEST(ToolCommandLines, ARefusedValueSaysWhy) {
    const std::string map = sourcePath("maps/default.json");
    const struct {
        std::string tool;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"velsork-fast", {"--speed", "2000", map}, "--speed: 2000 is not in 0 < K <= 1000"},
        {"velsork-fast", {"--speed", "0", map}, "--speed: 0 is not in 0 < K <= 1000"},
        {"velsork-fast", {"--speed", "fast", map}, "--speed: fast is not a number"},
        {"velsork-fast", {"--speed", "nan", map}, "--speed: nan is not in 0 < K <= 1000"},
        {"velsork-fast", {"--port", "70000", map}, "--port: 70000 is not in 1 <= PORT <= 65535"},
        {"velsork-fast", {"--port", "-1", map}, "--port: -1 is not a whole number"},
        {"velsork-fast", {"--host", "10.0.0", map}, "--host: 10.0.0 is not an IPv4 address such as 127.0.0.1 or 0.0.0.0"},
        {"velsork-fast", {"--lockstep", "--speed", "20", map}, "--speed excludes --lockstep"},
        {"velsork-fast", {"--patience", "500", map}, "--patience requires --lockstep"},
        {"velsork-fast", {"--lockstep", "--patience", "0", map}, "--patience: 0 is not in 1 <= MS <= 86400000"},
        {"velsork-fast", {"--seed", "7,", map}, "--seed: 7, is not A or A,B with whole numbers 0 <= A, B <= 4294967295"},
        {"velsork-fast", {"--seed", "4294967296", map},
         "--seed: 4294967296 is not A or A,B with whole numbers 0 <= A, B <= 4294967295"},
        {"velsork-fast", {"--speed", "20"}, "map.json is required"},
        {"velsork-fast", {map, map}, "The following argument was not expected: " + map},
        {"velsork-mapcheck", {}, "map.json is required"},
        {"velsork-bot", {"--port", "0"}, "--port: 0 is not in 1 <= PORT <= 65535"},
        {"velsork-bot", {"--no-such-option"}, "The following argument was not expected: --no-such-option"},
        {"timing-probe", {}, "Exactly 1 option from [--server,--pid] is required"},
        {"timing-probe", {"--pid", "0"}, "--pid: 0 is not in 1 <= PID <= 4194304"},
        {"lockstep-bench", {}, "A subcommand is required"},
        {"lockstep-bench", {"ping", "--size", "4"}, "--size: 4 is not in 5 <= BYTES <= 1000000"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run({builtProgram(c.tool)}, c.args);
        EXPECT_EQ(r.exitCode, 2) << c.tool << " " << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.tool + ": " + c.reason + "\nRun \"" + c.tool + " --help\" for the options.\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
