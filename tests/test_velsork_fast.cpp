// The time-scaled server plays exactly the game of `server`: the same
// command stream, placed on the same polls by empty commands, gives the same
// bytes on the wire and the same result lines, only faster.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/controller.h"
#include "support/fixture_maps.h"
#include "support/process.h"

namespace {

const std::string kMap = martianBounceMap(2);

// Each ";" alone ends a poll, so every command lands on a known poll of its
// run whatever the timing; the leftovers carry over into the second run.
std::string scriptedCommands() {
    std::string s = "a;;;;;;;;;;;;;;;;;;;;l;;;;;;;;;;r;r;;;;;;;;;b;;;;;;;;;a;l;;;;;;;;;;;;;";
    for (int i = 0; i < 45; ++i) s += ";";  // the rest of the first run's 50 polls
    s += "a;;;;;;;;;;l;l;;;;;;;;;;;r;r;;;;;;b;;;;;;;;;;;;;;;;;;;;;";
    return s;
}

struct Played {
    std::string wire;
    ProcessResult result;
};

Played play(std::vector<std::string> argv) {
    ChildProcess server(std::move(argv), Millis(60000));
    EXPECT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000)));
    TestController controller;
    controller.send(scriptedCommands());
    Played p;
    p.wire = controller.readToEnd(Millis(30000));
    p.result = server.wait();
    return p;
}

TEST(VelsorkFast, PlaysTheSameGameAsTheServerByteForByte) {
    const std::string map = writeTempFile("map.json", kMap);
    const Played real = play({binaryPath("server"), map});
    const auto start = std::chrono::steady_clock::now();
    const Played fast = play({binaryPath("tools/velsork-fast/velsork-fast"), "--speed", "20", map});
    const auto fastWall = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(real.result.exitCode, 0) << real.result.err;
    ASSERT_EQ(fast.result.exitCode, 0) << fast.result.err;
    EXPECT_EQ(fast.wire, real.wire);
    EXPECT_EQ(fast.result.out, real.result.out);
    // The game really had bounces and martians in view.
    EXPECT_NE(real.wire.find(";B "), std::string::npos);
    EXPECT_NE(real.wire.find(" m "), std::string::npos);
    // Two runs of 2.5 s plus three 1 s pauses take 8 s in real time.
    EXPECT_LT(fastWall, Millis(4000));
}

}  // namespace
