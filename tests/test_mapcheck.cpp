// The bundled maps and the map checker: every bundled map loads with the
// server's loader and keeps its start points clear; the checker names the
// first fault of a broken map, where it is and the kind the server reports,
// and warns of starts and objects that spoil a run of a map that loads.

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

// Lists the files of the maps directory itself, without descending into subdirectories. Directory
// iteration has no defined order, so the paths are sorted to keep the run and its failure output
// in the same order on every machine.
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
// The vehicle starts at (30, 0), clear of home and inside the edge limit of a size 100 terrain, so
// this run adds no warning there. On a smaller terrain the same start can lie outside.
const std::string kRun = R"({"vehicle": {"x": 30, "y": 0, "dir": 180}, "enemies": []})";

// Every argument is pasted in as raw JSON text, not as a value, which lets a case pass a wrong
// type ("\"100\""), an oversized number (1e999) or a list of the wrong things. martianParams stays
// intact in each map, so a fault put into vehicleParams is the sole one.
std::string mapText(const std::string& size = "100", const std::string& timeLimit = "30000",
                    const std::string& vehicleParams = kParams, const std::string& craters = "[]",
                    const std::string& runs = "[" + kRun + "]") {
    return R"({"size": )" + size + R"(, "timeLimit": )" + timeLimit + R"(, "vehicleParams": )" + vehicleParams +
           R"(, "martianParams": )" + kParams + R"(, "craters": )" + craters + R"(, "boulders": [], "runs": )" +
           runs + "}";
}

// A map with one run whose vehicle starts at `vehicle` ("x, y") and whose
// only enemy starts at `enemy`, on a terrain of size 100 (edge limit 49.5).
std::string mapWithStarts(const std::string& vehicle, const std::string& enemy, const std::string& craters = "[]",
                          const std::string& boulders = "[]") {
    // Each start is cut at its first comma: "30, 21" gives x as "30" and y as " 21", and the space
    // left in front is legal JSON whitespace. The text must therefore hold both numbers with one
    // comma between them.
    const std::string run = R"({"vehicle": {"x": )" + vehicle.substr(0, vehicle.find(',')) + R"(, "y": )" +
                            vehicle.substr(vehicle.find(',') + 1) + R"(, "dir": 0}, "enemies": [{"x": )" +
                            enemy.substr(0, enemy.find(',')) + R"(, "y": )" + enemy.substr(enemy.find(',') + 1) +
                            R"(, "dir": 0, "speed": 1, "view": 10}]})";
    std::string text = mapText("100", "30000", kParams, craters, "[" + run + "]");
    // mapText takes no boulders, so the empty list is swapped afterwards. The 14 is the length of
    // the searched text; it must change together with the text that mapText writes, since replace
    // throws when find comes back empty-handed.
    text.replace(text.find(R"("boulders": [])"), 14, R"("boulders": )" + boulders);
    return text;
}

// Builds the closing line of a report on a refused map, newline included, so that tests can
// compare whole reports. The kind is the name of the exception that the server would die of: Fail,
// Empty or Io in these tests.
std::string refusal(const std::string& path, const char* kind) {
    return path + ": the server refuses this map (uncaught exception: " + kind + ")\n";
}

}  // namespace

// Holds the shipped maps to wider margins than the checker uses for its warnings, then runs the
// checker on the same file as well. A new map dropped into the directory is picked up without a
// change here.
TEST(BundledMaps, LoadAndKeepEveryStartClear) {
    const auto maps = bundledMaps();
    // Without a lower bound, an empty or wrong directory would let the loop below pass without
    // testing anything.
    ASSERT_GE(maps.size(), 5u);
    for (const auto& path : maps) {
        SCOPED_TRACE(path);
        const World world = loadWorld(path);
        EXPECT_GE(world.runs.size(), 3u);
        EXPECT_LE(world.runs.size(), 5u);
        EXPECT_GT(world.timeLimit, 0);
        for (const auto& run : world.runs) {
            const Point p = run.vehicle.pos;
            // The larger of |x| and |y| is the distance that counts on a square terrain. With size
            // 100, halfSize is 50 and the start must stay below 48, well inside the edge limit of
            // 49.5.
            EXPECT_LT(std::max(std::abs(p.x), std::abs(p.y)), world.halfSize - 2.0);
            // Measured from the centre of home at the origin: with a home radius of 5 the start
            // must be more than 15 away.
            EXPECT_GT(std::hypot(p.x, p.y), kHomeRadius + 10.0) << "start too close to home";
            for (const auto& object : world.objects) {
                if (object.kind == ObjectKind::Home) continue;
                const Obstacle& o = object.obstacle;
                // Measured from the obstacle's centre, so a crater of radius 3 needs more than 8
                // units to the start, which leaves 5 units free beyond its rim.
                EXPECT_GT(std::hypot(p.x - o.pos.x, p.y - o.pos.y), o.r + 5.0)
                    << "start (" << p.x << ", " << p.y << ") next to an obstacle at (" << o.pos.x << ", " << o.pos.y
                    << ")";
            }
            for (const auto& enemy : run.enemies) {
                const Point m = enemy.start.pos;
                // Distance between the two centres; neither body's radius is taken off.
                EXPECT_GT(std::hypot(p.x - m.x, p.y - m.y), 20.0) << "martian starts next to the vehicle";
            }
        }
        for (const auto& object : world.objects) {
            // Home is one of the world's objects and sits at the origin, so its distance of 0
            // would fail the overlap test against itself.
            if (object.kind == ObjectKind::Home) continue;
            // The comparison is strict, so an obstacle that just touches home fails here, although
            // the checker lets touching pass without a warning.
            EXPECT_GT(std::hypot(object.obstacle.pos.x, object.obstacle.pos.y), kHomeRadius + object.obstacle.r)
                << "obstacle overlaps home";
        }
        // checkMap gets the path and not the world loaded above, so this also shows that loader
        // and checker agree on the file.
        const MapReport report = checkMap(path);
        EXPECT_TRUE(report.valid);
        EXPECT_EQ(report.warnings, 0u) << report.text;
    }
}

// Pins the exact summary line, which includes the total of martians and their number in each run:
// 3 + 4 + 3 + 4 = 14. A change to maps/martians.json has to be followed here.
TEST(MapCheck, SummarisesAValidMap) {
    const std::string path = sourcePath("maps/martians.json");
    const MapReport report = checkMap(path);
    EXPECT_TRUE(report.valid);
    EXPECT_EQ(report.text, path +
                               ": ok: size 150, time limit 40000 ms, 3 craters, 3 boulders, 4 runs, "
                               "14 martians (3 4 3 4 per run)\n");
    // A fractional size and a zero time limit are both accepted. The edge limit is half the size
    // less 0.5, here 15.25 - 0.5 = 14.75, so the usual start at x = 30 draws a warning while the
    // map still counts as ok.
    const std::string tiny = writeTempFile("tiny.json", mapText("30.5", "0"));
    EXPECT_EQ(checkMap(tiny).text,
              tiny + ": ok: size 30.5, time limit 0 ms, 0 craters, 0 boulders, 1 runs, 0 martians (0 per run)\n" +
                  tiny + ": warning: runs[0].vehicle: starts outside the terrain at (30, 0): |x| and |y| must not exceed 14.75\n");
}

TEST(MapCheck, NamesAMissingKeyAndTheObjectThatLacksIt) {
    struct Case {
        const char* what;
        std::string text;
        std::string line;  // the first line after "<path>: "
    };
    std::string noRotAccel = kParams;
    // The 15 characters cover the leading comma too; leaving it behind would make the text
    // malformed JSON and test a different fault.
    noRotAccel.erase(noRotAccel.find(R"(, "rotAccel": 1)"), 15);
    const std::string enemyWithoutX = R"({"y": 1, "dir": 0, "speed": 1, "view": 10})";
    // Placed ahead of the faulty enemy, and behind a sound first run, so that the expected place
    // runs[1].enemies[1] proves both indices are counted and not left at 0.
    const std::string goodEnemy = R"({"x": 0, "y": 1, "dir": 0, "speed": 1, "view": 10})";
    // The root case lacks every key after size, yet timeLimit alone is expected, because the
    // report stops at the first fault. A fault at the root carries no place in front of its
    // message.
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
        // Compares the complete report: one line for the fault, one for the refusal, and nothing
        // else, so no warnings are printed for a map that does not load.
        EXPECT_EQ(report.text, path + ": " + c.line + "\n" + refusal(path, "Fail"));
    }
}

// Here the wording of the message is left open; the place, the presence of some message and the
// kind of refusal are what is fixed.
TEST(MapCheck, ReportsTheKindOfEveryOtherFault) {
    struct Case {
        const char* what;
        std::string text;
        std::string where;  // "" for faults at the root or outside the document
        const char* kind;
    };
    const Case cases[] = {
        {"root not an object", "[1, 2]", "", "Fail"},
        {"time limit written as a real", mapText("100", "30000.0"), "", "Fail"},
        {"size written as a string", mapText("\"100\""), "", "Fail"},
        // Well-formed JSON: refused where the value is read, not as malformed.
        {"size beyond the range of a double", mapText("1e999"), "", "Fail"},
        {"crater not an object", mapText("100", "30000", kParams, "[7]"), "craters[0]", "Fail"},
        {"no runs", mapText("100", "30000", kParams, "[]", "[]"), "", "Empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeTempFile("broken.json", c.text);
        const MapReport report = checkMap(path);
        EXPECT_FALSE(report.valid);
        // With a place the line must open like "<path>: craters[0]: ", without one just "<path>:
        // ".
        const std::string prefix = path + ": " + (c.where.empty() ? "" : c.where + ": ");
        EXPECT_EQ(report.text.rfind(prefix, 0), 0u) << report.text;
        // Keeps the newline in the line. If the report had no newline, npos + 1 wraps to 0, the
        // line comes out empty and the length check below fails.
        const std::string firstLine = report.text.substr(0, report.text.find('\n') + 1);
        // The extra 1 stands for the newline, so at least one character of message must follow the
        // prefix.
        EXPECT_GT(firstLine.size(), prefix.size() + 1) << "no message";
        EXPECT_EQ(report.text.substr(firstLine.size()), refusal(path, c.kind));
    }
    // An unreadable file is refused with a kind of its own, Io. The refusal is searched for
    // anywhere in the report, as the text ahead of it is not fixed.
    const std::string missing = sourcePath("maps/no-such-map.json");
    const MapReport report = checkMap(missing);
    EXPECT_FALSE(report.valid);
    EXPECT_NE(report.text.find(refusal(missing, "Io")), std::string::npos) << report.text;
}

TEST(MapCheck, LocatesMalformedJsonByLineAndColumnAndQuotesTheLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string lines;  // what follows "<path>: ", up to the refusal line
    };
    // The opening text is 26 characters and 150 spaces follow, so the stray x is at offset 176,
    // column 177. The excerpt is the 100 characters from offset 126, which puts 50 before the x;
    // with the "..." in front the caret needs 53 spaces after the margin.
    const std::string longLine = R"({"size": 100, "craters": [)" + std::string(150, ' ') + "x" + std::string(150, ' ') + "]}";
    // Offsets count bytes from 0, columns count characters from 1. In the accented case the faulty
    // 2 is byte 16 of the file and the 14th byte of its line, but column 13, as the accented
    // letter takes two bytes. The NUL case gives its length, 12, because the string would
    // otherwise end at the NUL.
    const Case cases[] = {
        {"a later line, indented", "{\"size\": 100,\n  \"timeLimit\": 30000\n  \"runs\": []}\n",
         "malformed JSON at line 3, column 3 (offset 37): Missing a comma or '}' after an object member.\n"
         "      \"runs\": []}\n"
         "      ^\n"},
        {"the end of the file", "{\"size\": 100,",
         "malformed JSON at line 1, column 14 (offset 13, the end of the file): Missing a name for object member.\n"
         "    {\"size\": 100,\n"
         "                 ^\n"},
        {"columns count characters, tabs stay tabs, CR is not shown",
         "{\r\n\t\"tim\xc3\xa9\": [1 2]}\r\n",
         "malformed JSON at line 2, column 13 (offset 16): Missing a comma or ']' after an array element.\n"
         "    \t\"tim\xc3\xa9\": [1 2]}\n"
         "    \t           ^\n"},
        {"a NUL byte is shown as ?", std::string("{\"si\0ze\": 1}", 12),
         "malformed JSON at line 1, column 5 (offset 4): NUL byte\n"
         "    {\"si?ze\": 1}\n"
         "        ^\n"},
        {"a long line is clipped about the caret", longLine,
         "malformed JSON at line 1, column 177 (offset 176): Invalid value.\n"
         "    ..." + longLine.substr(126, 100) + "...\n"
         "    " + std::string(53, ' ') + "^\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeTempFile("malformed.json", c.text);
        const MapReport report = checkMap(path);
        EXPECT_FALSE(report.valid);
        EXPECT_EQ(report.text, path + ": " + c.lines + refusal(path, "Fail"));
    }
}

// The limits are tested from both sides, and touching is allowed: a vehicle at (3, -4) is exactly
// 5 from the centre of home and passes, one at (3, -3.9) is about 4.92 away and is warned of. For
// boulders the vehicle's own radius of 0.5 is added, so 2.5 from a boulder of radius 2 passes and
// 2.4 does not.
TEST(MapCheck, WarnsOfStartsAndObjectsThatSpoilARun) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> warnings;  // each after "<path>: warning: "
    };
    // A start well within the terrain, for the cases in which the enemy must not add a warning of
    // its own.
    const std::string enemyInside = "-40, 40";
    // One start yields at most one warning, even when it lies in a crater and on a boulder at
    // once. Enemies are held to the edge limit alone: in the last case the enemy at (0, 0) is
    // inside home and gets no warning.
    const Case cases[] = {
        {"starts on the edge limit, objects touching home",
         mapWithStarts("49.5, -49.5", "-49.5, 49.5", R"([{"x": 20, "y": 0, "r": 15}, {"x": 30, "y": 20, "r": 1}])",
                       R"([{"x": 0, "y": -8, "r": 3}, {"x": 47, "y": -47, "r": 2}])"),
         {}},
        {"vehicle on home's rim", mapWithStarts("3, -4", enemyInside), {}},
        {"vehicle on a crater's rim", mapWithStarts("30, 21", enemyInside, R"([{"x": 30, "y": 20, "r": 1}])"), {}},
        {"vehicle touching a boulder", mapWithStarts("30, 22.5", enemyInside, "[]", R"([{"x": 30, "y": 20, "r": 2}])"),
         {}},
        {"vehicle beyond the edge limit", mapWithStarts("49.6, 0", enemyInside),
         {"runs[0].vehicle: starts outside the terrain at (49.6, 0): |x| and |y| must not exceed 49.5"}},
        {"vehicle outside in y only", mapWithStarts("0, -70", enemyInside),
         {"runs[0].vehicle: starts outside the terrain at (0, -70): |x| and |y| must not exceed 49.5"}},
        {"vehicle inside home", mapWithStarts("3, -3.9", enemyInside),
         {"runs[0].vehicle: starts inside home at (3, -3.9): home is the circle of radius 5 about (0, 0)"}},
        {"vehicle inside the second crater", mapWithStarts("30, 20.9", enemyInside,
                                                           R"([{"x": 20, "y": 0, "r": 2}, {"x": 30, "y": 20, "r": 1}])"),
         {"runs[0].vehicle: starts inside a crater (craters[1]) at (30, 20.9)"}},
        {"vehicle touching a boulder within its own radius",
         mapWithStarts("30, 22.4", enemyInside, "[]", R"([{"x": 30, "y": 20, "r": 2}])"),
         {"runs[0].vehicle: starts on a boulder (boulders[0]) at (30, 22.4)"}},
        {"only the first reason, in the collision stage's order",
         mapWithStarts("30, 20", enemyInside, R"([{"x": 30, "y": 20, "r": 1}])", R"([{"x": 30, "y": 20, "r": 1}])"),
         {"runs[0].vehicle: starts inside a crater (craters[0]) at (30, 20)"}},
        {"enemy outside", mapWithStarts("30, 0", "-49.5, 50"),
         {"runs[0].enemies[0]: starts outside the terrain at (-49.5, 50): |x| and |y| must not exceed 49.5"}},
        {"objects over home, craters before boulders",
         mapWithStarts("30, 0", enemyInside, R"([{"x": 20, "y": 20, "r": 2}, {"x": 0, "y": 6, "r": 1.5}])",
                       R"([{"x": -4, "y": 0, "r": 0.5}])"),
         {"craters[1]: overlaps home (radius 1.5 at (0, 6), home radius 5 at (0, 0))",
          "boulders[0]: overlaps home (radius 0.5 at (-4, 0), home radius 5 at (0, 0))"}},
        {"every run, in order",
         mapText("100", "30000", kParams, "[]",
                 R"([{"vehicle": {"x": 0, "y": 0, "dir": 0}, "enemies": []}, )" + kRun +
                     R"(, {"vehicle": {"x": 30, "y": 0, "dir": 0}, "enemies": [)"
                     R"({"x": 0, "y": 0, "dir": 0, "speed": 1, "view": 10}, {"x": 99, "y": 0, "dir": 0, "speed": 1, "view": 10}]}])"),
         {"runs[0].vehicle: starts inside home at (0, 0): home is the circle of radius 5 about (0, 0)",
          "runs[2].enemies[1]: starts outside the terrain at (99, 0): |x| and |y| must not exceed 49.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeTempFile("warned.json", c.text);
        const MapReport report = checkMap(path);
        // Warnings leave the map valid. The assertion ends the test here, since the comparisons
        // below make sense just for a report that opens with the ok line.
        ASSERT_TRUE(report.valid) << report.text;
        std::string expected;
        for (const auto& line : c.warnings) expected += path + ": warning: " + line + "\n";
        const std::string firstLine = report.text.substr(0, report.text.find('\n') + 1);
        EXPECT_EQ(firstLine.rfind(path + ": ok: ", 0), 0u) << report.text;
        // Everything after the summary line must be the expected warnings in their order, so a
        // surplus warning fails as much as a missing one.
        EXPECT_EQ(report.text.substr(firstLine.size()), expected);
        EXPECT_EQ(report.warnings, c.warnings.size());
    }
}

// Status 0 means that the maps are valid, 1 that one was refused, 2 that the command line itself
// was wrong.
TEST(MapCheckProgram, ExitStatusTellsWhetherEveryMapIsValid) {
    const std::string program = binaryPath("tools/velsork-mapcheck/velsork-mapcheck");
    const std::string good = sourcePath("maps/default.json");
    const std::string bad = writeTempFile("bad.json", mapText("100", "30000", kParams, "[]", "[]"));

    ChildProcess valid({program, good, sourcePath("maps/craters.json")}, Millis(20000));
    const ProcessResult v = valid.wait();
    EXPECT_EQ(v.exitCode, 0);
    // One line for each of the two maps, hence no warnings either.
    EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 2) << v.out;
    EXPECT_EQ(v.err, "");

    // The broken map comes first on purpose: the output then has to open with the good map's line,
    // which shows that checking went on and that the refusal went to the error stream.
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

TEST(MapCheckProgram, WarningsFailOnlyWithStrict) {
    const std::string program = binaryPath("tools/velsork-mapcheck/velsork-mapcheck");
    const std::string good = sourcePath("maps/default.json");
    // The vehicle starts at the centre of home, which loads but earns a warning.
    const std::string warned = writeTempFile("warned.json", mapWithStarts("0, 0", "30, 30"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{program, warned}, 0},
        {{program, "--strict", warned}, 1},
        {{program, "--strict", good}, 0},
        {{program, "--strict", good, warned}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ChildProcess check(c.args, Millis(20000));
        const ProcessResult r = check.wait();
        EXPECT_EQ(r.exitCode, c.exitCode);
        // The warning is expected exactly when the warned map was among the arguments, with or
        // without --strict. That option changes the exit status, not the output, and even a
        // failing strict run leaves the error stream empty.
        const bool checksWarned = std::find(c.args.begin(), c.args.end(), warned) != c.args.end();
        EXPECT_EQ(r.out.find(warned + ": warning: runs[0].vehicle: starts inside home") != std::string::npos,
                  checksWarned)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
    // An option does not stand in for a map, so this is the same usage error as no arguments at
    // all.
    ChildProcess strictAlone({program, "--strict"}, Millis(20000));
    EXPECT_EQ(strictAlone.wait().exitCode, 2);
}
