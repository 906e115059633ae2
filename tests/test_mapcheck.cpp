// The bundled maps and the map checker: every bundled map loads with the
// server's loader and keeps its start points clear; the checker names the
// first fault of a broken map, where it is and the kind the server reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "map_report.h"
#include "support/process.h"
#include "world/map_file.h"

namespace {

std::vector<std::string> bundledMaps() {
    std::vector<std::string> maps;
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("maps"))) {
        if (entry.path().extension() == ".json") maps.push_back(entry.path().string());
    }
    std::sort(maps.begin(), maps.end());
    return maps;
}

// A small valid map; each broken case replaces one piece of it.
const std::string kParams =
    R"({"maxSpeed": 15, "accel": 4, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 1, "frontView": 45, "rearView": 8})";
const std::string kRun = R"({"vehicle": {"x": 30, "y": 0, "dir": 180}, "enemies": []})";

std::string mapText(const std::string& size = "100", const std::string& timeLimit = "30000",
                    const std::string& vehicleParams = kParams, const std::string& craters = "[]",
                    const std::string& runs = "[" + kRun + "]") {
    return R"({"size": )" + size + R"(, "timeLimit": )" + timeLimit + R"(, "vehicleParams": )" + vehicleParams +
           R"(, "martianParams": )" + kParams + R"(, "craters": )" + craters + R"(, "boulders": [], "runs": )" +
           runs + "}";
}

std::string refusal(const std::string& path, const char* kind) {
    return path + ": the server refuses this map (uncaught exception: " + kind + ")\n";
}

}  // namespace

TEST(BundledMaps, LoadAndKeepEveryStartClear) {
    const auto maps = bundledMaps();
    ASSERT_GE(maps.size(), 5u);
    for (const auto& path : maps) {
        SCOPED_TRACE(path);
        const World world = loadWorld(path);
        EXPECT_GE(world.runs.size(), 3u);
        EXPECT_LE(world.runs.size(), 5u);
        EXPECT_GT(world.timeLimit, 0);
        for (const auto& run : world.runs) {
            const Point p = run.vehicle.pos;
            EXPECT_LT(std::max(std::abs(p.x), std::abs(p.y)), world.halfSize - 2.0);
            EXPECT_GT(std::hypot(p.x, p.y), kHomeRadius + 10.0) << "start too close to home";
            for (const auto& object : world.objects) {
                if (object.kind == ObjectKind::Home) continue;
                const Obstacle& o = object.obstacle;
                EXPECT_GT(std::hypot(p.x - o.pos.x, p.y - o.pos.y), o.r + 5.0)
                    << "start (" << p.x << ", " << p.y << ") next to an obstacle at (" << o.pos.x << ", " << o.pos.y
                    << ")";
            }
            for (const auto& enemy : run.enemies) {
                const Point m = enemy.start.pos;
                EXPECT_GT(std::hypot(p.x - m.x, p.y - m.y), 20.0) << "martian starts next to the vehicle";
            }
        }
        for (const auto& object : world.objects) {
            if (object.kind == ObjectKind::Home) continue;
            EXPECT_GT(std::hypot(object.obstacle.pos.x, object.obstacle.pos.y), kHomeRadius + object.obstacle.r)
                << "obstacle overlaps home";
        }
    }
}

TEST(MapCheck, SummarisesAValidMap) {
    const std::string path = sourcePath("maps/martians.json");
    const MapReport report = checkMap(path);
    EXPECT_TRUE(report.valid);
    EXPECT_EQ(report.text, path +
                               ": ok: size 150, time limit 40000 ms, 3 craters, 3 boulders, 4 runs, "
                               "14 martians (3 4 3 4 per run)\n");
    const std::string tiny = writeTempFile("tiny.json", mapText("30.5", "0"));
    EXPECT_EQ(checkMap(tiny).text,
              tiny + ": ok: size 30.5, time limit 0 ms, 0 craters, 0 boulders, 1 runs, 0 martians (0 per run)\n");
}

TEST(MapCheck, NamesAMissingKeyAndTheObjectThatLacksIt) {
    struct Case {
        const char* what;
        std::string text;
        std::string line;  // the first line after "<path>: "
    };
    std::string noRotAccel = kParams;
    noRotAccel.erase(noRotAccel.find(R"(, "rotAccel": 1)"), 15);
    const std::string enemyWithoutX = R"({"y": 1, "dir": 0, "speed": 1, "view": 10})";
    const std::string goodEnemy = R"({"x": 0, "y": 1, "dir": 0, "speed": 1, "view": 10})";
    const Case cases[] = {
        {"parameter", mapText("100", "30000", noRotAccel), R"(vehicleParams: no definition for field "rotAccel")"},
        {"enemy of the second run",
         mapText("100", "30000", kParams, "[]",
                 "[" + kRun + R"(, {"vehicle": {"x": 30, "y": 0, "dir": 0}, "enemies": [)" + goodEnemy + ", " +
                     enemyWithoutX + "]}]"),
         R"(runs[1].enemies[1]: no definition for field "x")"},
        {"crater", mapText("100", "30000", kParams, R"([{"x": 20, "y": 20}])"),
         R"(craters[0]: no definition for field "r")"},
        {"root key", R"({"size": 100})", R"(no definition for field "timeLimit")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeTempFile("broken.json", c.text);
        const MapReport report = checkMap(path);
        EXPECT_FALSE(report.valid);
        EXPECT_EQ(report.text, path + ": " + c.line + "\n" + refusal(path, "Fail"));
    }
}

TEST(MapCheck, ReportsTheKindOfEveryOtherFault) {
    struct Case {
        const char* what;
        std::string text;
        std::string where;  // "" for faults at the root or outside the document
        const char* kind;
    };
    const Case cases[] = {
        {"not JSON", R"({"size": 100,)", "", "Fail"},
        {"root not an object", "[1, 2]", "", "Fail"},
        {"time limit written as a real", mapText("100", "30000.0"), "", "Fail"},
        {"size written as a string", mapText("\"100\""), "", "Fail"},
        {"crater not an object", mapText("100", "30000", kParams, "[7]"), "craters[0]", "Fail"},
        {"no runs", mapText("100", "30000", kParams, "[]", "[]"), "", "Empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeTempFile("broken.json", c.text);
        const MapReport report = checkMap(path);
        EXPECT_FALSE(report.valid);
        const std::string prefix = path + ": " + (c.where.empty() ? "" : c.where + ": ");
        EXPECT_EQ(report.text.rfind(prefix, 0), 0u) << report.text;
        const std::string firstLine = report.text.substr(0, report.text.find('\n') + 1);
        EXPECT_GT(firstLine.size(), prefix.size() + 1) << "no message";
        EXPECT_EQ(report.text.substr(firstLine.size()), refusal(path, c.kind));
    }
    const std::string missing = sourcePath("maps/no-such-map.json");
    const MapReport report = checkMap(missing);
    EXPECT_FALSE(report.valid);
    EXPECT_NE(report.text.find(refusal(missing, "Io")), std::string::npos) << report.text;
}

TEST(MapCheckProgram, ExitStatusTellsWhetherEveryMapIsValid) {
    const std::string program = binaryPath("tools/velsork-mapcheck/velsork-mapcheck");
    const std::string good = sourcePath("maps/default.json");
    const std::string bad = writeTempFile("bad.json", mapText("100", "30000", kParams, "[]", "[]"));

    ChildProcess valid({program, good, sourcePath("maps/craters.json")}, Millis(20000));
    const ProcessResult v = valid.wait();
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 2) << v.out;
    EXPECT_EQ(v.err, "");

    ChildProcess mixed({program, bad, good}, Millis(20000));
    const ProcessResult m = mixed.wait();
    EXPECT_EQ(m.exitCode, 1);
    EXPECT_EQ(m.out.rfind(good + ": ok: ", 0), 0u) << "the maps after a broken one are checked too";
    EXPECT_NE(m.err.find(refusal(bad, "Empty")), std::string::npos) << m.err;

    ChildProcess none({program}, Millis(20000));
    const ProcessResult n = none.wait();
    EXPECT_EQ(n.exitCode, 2);
    EXPECT_EQ(n.err, "velsork-mapcheck: map.json is required\nRun \"velsork-mapcheck --help\" for the options.\n");
}
