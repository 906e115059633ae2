// The -v window of the real server on a virtual X display: the picture's
// pixels, the caption, the keys, the frame pacing and a failure inside a
// callback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/controller.h"
#include "support/process.h"
#include "support/xdisplay.h"

namespace {

using SteadyClock = std::chrono::steady_clock;


// Terrain of size 100: 6 pixels per unit. Martians that cannot speed up
// (accel 0) stay where they start, so their pixels can be found; one of
// them stands in the vehicle's field of view, the other outside it.
std::string testMap(int timeLimit) {
    return R"({"size": 100, "timeLimit": )" + std::to_string(timeLimit) + R"(,
  "vehicleParams": {"maxSpeed": 10, "accel": 2, "brake": 4, "turn": 20, "hardTurn": 40,
                    "rotAccel": 1, "frontView": 20, "rearView": 5},
  "martianParams": {"maxSpeed": 1, "accel": 0, "brake": 0, "turn": 30, "hardTurn": 60,
                    "rotAccel": 1, "frontView": 1, "rearView": 1},
  "craters": [{"x": 20, "y": 20, "r": 4}],
  "boulders": [{"x": -20, "y": 15, "r": 3}, {"x": 25, "y": -25, "r": 2}],
  "runs": [{"vehicle": {"x": 0, "y": -30, "dir": 90},
            "enemies": [{"x": 4, "y": -22, "dir": 0, "speed": 0, "view": 10},
                        {"x": -30, "y": -30, "dir": 45, "speed": 0, "view": 10}]}]})";
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_FALSE(findProgram("Xvfb").empty()) << "Xvfb is not installed: run utils/setup/setup-deps";
        ASSERT_TRUE(display_.start(why)) << why;
    }

    void TearDown() override { server_.reset(); }

    void startServer(const std::string& mapPath) {
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{binaryPath("server"), "-v", mapPath},
                                                 Millis(60000));
        ASSERT_TRUE(server_->waitForStdout(kWaitingLine, Millis(10000))) << server_->stderrSoFar();
    }

    std::string windowId() { return display_.windowId("^Velsork"); }
    Shot screenshot(const std::string& window) { return display_.screenshot(window); }
    void pressKey(const std::string& key) { ASSERT_TRUE(display_.pressKey(key)) << key; }

    // Declared first so that it outlives the server that draws on it.
    VirtualDisplay display_;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(WindowTest, ShowsTheRunAndQuitsOnLowerCaseQ) {
    const std::string file = writeTempFile("viewer-map.json", testMap(60000));
    // The caption keeps the path as typed, "./" included.
    const std::string typed = file.substr(0, file.rfind('/')) + "/./viewer-map.json";
    startServer(typed);
    TestController controller;
    ASSERT_EQ(controller.readMessage().substr(0, 2), "I ");
    ASSERT_EQ(controller.readMessage().substr(0, 4), "T 0 ");
    std::this_thread::sleep_for(Millis(300));

    const std::string window = windowId();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(trimmed(runTool("xdotool", {"getwindowname", window}).out), "Velsork (1.0) -- " + typed);
    const struct {
        const char* what;
        double x, y;
        Rgb colour;
    } scene[] = {
        {"terrain far from everything", -40.0, 40.0, kTerrain},
        {"home at the centre", 1.0, 1.0, kHome},
        {"crater", 20.0, 20.0, kCrater},
        {"boulder", -20.0, 15.0, kBoulder},
        {"field of view ahead of the vehicle", -5.0, -15.0, kView},
        {"terrain behind the field of view", 0.0, -37.0, kTerrain},
        {"vehicle", 0.05, -29.95, kVehicle},
        {"martian inside the field of view", 4.05, -21.95, kMartian},
        {"martian outside it, looking the same", -29.95, -29.95, kMartian},
    };
    // A busy machine may show the first frame late: look again for a while
    // before judging the picture.
    const auto settled = [&](const Shot& candidate) {
        if (!candidate.complete()) return false;
        for (const auto& p : scene) {
            if (!near(candidate.atWorld(p.x, p.y), p.colour)) return false;
        }
        return true;
    };
    const auto settledScreenshot = [&] {
        Shot candidate = screenshot(window);
        for (int attempt = 0; attempt < 40 && !settled(candidate); ++attempt) {
            std::this_thread::sleep_for(Millis(250));
            candidate = screenshot(window);
        }
        return candidate;
    };
    const Shot shot = settledScreenshot();
    ASSERT_TRUE(shot.complete());
    for (const auto& p : scene) EXPECT_PRED2(near, shot.atWorld(p.x, p.y), p.colour) << p.what;

    // The scene viewport starts 2 pixels in from the lower left corner and
    // is 600 pixels wide; the rest of the window is background.
    EXPECT_PRED2(near, shot.at(1, 300), kBlack);
    EXPECT_PRED2(near, shot.at(2, 2), kTerrain);
    EXPECT_PRED2(near, shot.at(300, 1), kBlack);
    EXPECT_PRED2(near, shot.at(601, 601), kTerrain);
    EXPECT_PRED2(near, shot.at(602, 300), kBlack);
    EXPECT_PRED2(near, shot.at(700, 300), kBlack);

    // One text line ("Run 1: ... sec") with its baseline at y = 592.
    int textPixels = 0;
    int lowest = kWindowHeight;
    int highest = -1;
    for (int x = 605; x < 760; ++x) {
        for (int y = 500; y < kWindowHeight; ++y) {
            if (!near(shot.at(x, y), kText)) continue;
            ++textPixels;
            lowest = std::min(lowest, y);
            highest = std::max(highest, y);
        }
    }
    EXPECT_GT(textPixels, 20);
    EXPECT_GE(lowest, 592 - 3);
    EXPECT_LE(highest, 592 + 12);

    // A bigger window keeps the picture's size in its lower left corner.
    ASSERT_EQ(runTool("xdotool", {"windowsize", window, "950", "700"}).exitCode, 0);
    std::this_thread::sleep_for(Millis(400));
    const Shot resized = settledScreenshot();
    ASSERT_TRUE(resized.complete());
    for (const auto& p : scene) EXPECT_PRED2(near, resized.atWorld(p.x, p.y), p.colour) << p.what << ", resized";
    EXPECT_PRED2(near, resized.at(1, 300), kBlack);
    EXPECT_PRED2(near, resized.at(2, 2), kTerrain);
    EXPECT_PRED2(near, resized.at(601, 601), kTerrain);
    EXPECT_PRED2(near, resized.at(300, 610), kBlack);

    // Upper-case Q only redraws.
    pressKey("Q");
    std::this_thread::sleep_for(Millis(300));
    EXPECT_TRUE(server_->running());

    pressKey("q");
    const ProcessResult result = server_->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(controller.closedByPeer());
    // Window mode announces no round, and q ends the run without a result.
    EXPECT_EQ(result.out, kWaitingLine);
    EXPECT_EQ(result.err, "");
}

// The idle callback asks for a frame only when more than 100 ms have passed
// since its last request, during the runs and after the last one. Frames are
// counted by preloading a library that logs every buffer swap.
TEST_F(WindowTest, FramesComeAtMostEveryHundredMillisecondsAndTheWindowOutlivesTheLastRun) {
    const std::string frameLogger = binaryPath("utils/frame-log/libvelsork_frame_log.so");
    struct stat info {};
    ASSERT_EQ(stat(frameLogger.c_str(), &info), 0) << "missing " << frameLogger;
    const std::string frameLog = writeTempFile("frames.txt", "");

    setenv("LD_PRELOAD", frameLogger.c_str(), 1);
    setenv("VELSORK_FRAME_LOG", frameLog.c_str(), 1);
    startServer(writeTempFile("short-map.json", testMap(500)));
    unsetenv("LD_PRELOAD");
    unsetenv("VELSORK_FRAME_LOG");

    TestController controller;
    const auto messages = controller.readUntil('E');
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "E 500 600 ;");
    ASSERT_TRUE(server_->waitForStdout("Round 1: time limit exceeded; score = 600\n", Millis(2000)));

    const auto from = SteadyClock::now() + Millis(200);
    const auto until = from + Millis(3000);
    std::this_thread::sleep_until(until + Millis(150));
    EXPECT_TRUE(server_->running());
    EXPECT_FALSE(controller.closedByPeer(Millis(100)));

    std::vector<std::int64_t> frames;
    std::ifstream log(frameLog);
    for (std::int64_t micros = 0; log >> micros;) {
        const auto at = SteadyClock::time_point(std::chrono::microseconds(micros));
        if (at >= from && at < until) frames.push_back(micros);
    }
    EXPECT_GE(frames.size(), 15u);
    EXPECT_LE(frames.size(), 31u);
    // A frame follows its request with a little jitter, so two frames may
    // lie somewhat closer than their requests, but never near each other.
    std::int64_t shortestGap = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 1; i < frames.size(); ++i) shortestGap = std::min(shortestGap, frames[i] - frames[i - 1]);
    EXPECT_GT(shortestGap, 50'000) << "microseconds";

    pressKey("q");
    const ProcessResult result = server_->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string(kWaitingLine) + "Round 1: time limit exceeded; score = 600\n");
}

// utime + stime of a process in seconds, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// With nothing left to play the idle callback sleeps between its frame
// requests instead of spinning: a whole core before, a few per cent now.
// The bound is generous for busy machines and sanitizer builds.
TEST_F(WindowTest, WaitsForQWithoutSpinningACore) {
    startServer(writeTempFile("short-map.json", testMap(300)));
    TestController controller;
    ASSERT_EQ(controller.readUntil('E').back(), "E 300 400 ;");
    ASSERT_TRUE(server_->waitForStdout("Round 1: time limit exceeded; score = 400\n", Millis(2000)));

    const double cpuBefore = cpuSeconds(server_->pid());
    const auto wallBefore = SteadyClock::now();
    std::this_thread::sleep_for(Millis(5000));
    const double cpu = cpuSeconds(server_->pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    EXPECT_LT(cpu / wall, 0.3) << cpu << " s of CPU in " << wall << " s";

    pressKey("q");
    const ProcessResult result = server_->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string(kWaitingLine) + "Round 1: time limit exceeded; score = 400\n");
}

// A failure raised inside the idle callback (here: the controller went away,
// seen by the next command poll) ends the process through the top-level
// report.
TEST_F(WindowTest, FailureInsideTheIdleCallbackIsReportedByKind) {
    startServer(writeTempFile("viewer-map.json", testMap(60000)));
    TestController controller;
    ASSERT_EQ(controller.readMessage().substr(0, 2), "I ");
    ASSERT_EQ(controller.readMessage().substr(0, 4), "T 0 ");
    controller.close();
    const ProcessResult result = server_->wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "uncaught exception: Fail\n");
}

}  // namespace
