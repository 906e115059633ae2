// The picture's geometry and text column, without a display.

#include "viewer/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/failure.h"

namespace {

// Feeds hand-built movers, obstacles, ellipses and run results to the scene functions and compares
// the output with values worked out in the tests. The vertex tests index straight into the
// returned arrays, so they pin the order of the points as well as their positions. Sizes and text
// lines are table-driven: one test body runs once per row. Movers come from a helper that derives
// the unit heading from the angle, so the two always agree. The last test builds a world and a run
// in place and expects an exception.
MotionState moverAt(double x, double y, double dir) {
    const double radians = dir * kPi / 180.0;
    return MotionState{Point{x, y}, dir, Point{std::cos(radians), std::sin(radians)}, 0.0};
}

// Both checks are non-fatal, so a wrong vertex reports x and y together, and the label tells which
// vertex it was.
void expectNear(Vertex actual, float x, float y, float tolerance, const char* what) {
    EXPECT_NEAR(actual.x, x, tolerance) << what;
    EXPECT_NEAR(actual.y, y, tolerance) << what;
}

float distance(Vertex a, float x, float y) { return std::hypot(a.x - x, a.y - y); }

struct SizesCase {
    double mapSize;
    float pixel;
    float vehicleSize;
    float martianSize;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SizesCase; without it a failing row would print as raw bytes.
void PrintTo(const SizesCase& c, std::ostream* out) { *out << "map size " << c.mapSize; }

class SceneSizesTest : public testing::TestWithParam<SizesCase> {};

TEST_P(SceneSizesTest, TriangleSizesFollowThePixelScaleWithTheirFloors) {
    const SizesCase& c = GetParam();
    // The function takes half the map's side while the rows give the whole side. For 30 it gets
    // 15, and the row expects a pixel of 30 / 600 = 0.05.
    const SceneSizes sizes = makeSceneSizes(c.mapSize / 2.0);
    EXPECT_FLOAT_EQ(sizes.halfSize, static_cast<float>(c.mapSize / 2.0));
    EXPECT_FLOAT_EQ(sizes.pixel, c.pixel);
    EXPECT_FLOAT_EQ(sizes.vehicleSize, c.vehicleSize);
    EXPECT_FLOAT_EQ(sizes.martianSize, c.martianSize);
}

INSTANTIATE_TEST_SUITE_P(Maps, SceneSizesTest,
                         testing::Values(
                             // 5 pixels are 0.8333 units: above both floors.
                             SizesCase{100.0, 1.0f / 6.0f, 5.0f / 6.0f, 5.0f / 6.0f},
                             // 5 pixels are 0.25 units: both floors apply.
                             SizesCase{30.0, 0.05f, 0.5f, 0.4f},
                             // 5 pixels are 0.45 units: only the vehicle's floor applies.
                             SizesCase{54.0, 0.09f, 0.5f, 0.45f}));

TEST(SceneSizes, NotANumberSizeFallsBackToTheFloors) {
    const SceneSizes sizes = makeSceneSizes(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(sizes.pixel));
    // Comparisons such as < and > are false for a not-a-number operand, so the order of a
    // maximum's arguments matters: std::max(0.5f, nan) gives 0.5, std::max(nan, 0.5f) gives nan.
    // Reordering them in makeSceneSizes could break this.
    EXPECT_EQ(sizes.vehicleSize, 0.5f);
    EXPECT_EQ(sizes.martianSize, 0.4f);
}

TEST(MoverTriangle, NoseAheadAndRearCornersLeftThenRight) {
    // Heading north: the nose is up, the left corner is to the west.
    const auto north = moverTriangle(moverAt(10.0, -4.0, 90.0), 2.0f);
    const float back = -4.0f - 0.29289323f * 2.0f;
    expectNear(north[0], 10.0f, -2.0f, 1e-5f, "nose");
    expectNear(north[1], 8.0f, back, 1e-5f, "left rear");
    expectNear(north[2], 12.0f, back, 1e-5f, "right rear");

    // Heading 30 degrees: the nose lies S along the heading, the rear
    // corners S to either side of a point k S behind.
    const MotionState mover = moverAt(1.0, 2.0, 30.0);
    const auto tilted = moverTriangle(mover, 1.0f);
    const float fx = static_cast<float>(mover.heading.x);
    const float fy = static_cast<float>(mover.heading.y);
    const float bx = 1.0f - 0.29289323f * fx;
    const float by = 2.0f - 0.29289323f * fy;
    expectNear(tilted[0], 1.0f + fx, 2.0f + fy, 1e-5f, "nose");
    // (-fy, fx) is the heading turned a quarter turn counter-clockwise, hence the left side. At 30
    // degrees the heading is about (0.866, 0.5), which puts this corner near (0.246, 2.720).
    // Facing north one component is nearly zero, so only a tilted heading exposes swapped
    // components.
    expectNear(tilted[1], bx - fy, by + fx, 1e-5f, "left rear");
    expectNear(tilted[2], bx + fy, by - fx, 1e-5f, "right rear");
}

TEST(CircleFan, CentreThenCounterClockwiseRimClosedExactlyOnTheFirstPoint) {
    const Obstacle crater{Point{-12.5, 7.25}, 3.0};
    const auto fan = circleFan(crater);
    // Exact comparison works here because -12.5, 7.25, 3 and their sum -9.5 are all representable
    // as floats.
    EXPECT_EQ(fan[0].x, -12.5f);
    EXPECT_EQ(fan[0].y, 7.25f);
    EXPECT_EQ(fan[1].x, -12.5f + 3.0f);
    EXPECT_EQ(fan[1].y, 7.25f);
    // The closing point is exact, not the twentieth rotation of the first.
    EXPECT_EQ(fan[21].x, -12.5f + 3.0f);
    EXPECT_EQ(fan[21].y, 7.25f);

    for (std::size_t i = 1; i <= 20; ++i) {
        EXPECT_NEAR(distance(fan[i], -12.5f, 7.25f), 3.0f, 1e-5f) << "rim point " << i;
    }
    // 18 degrees per step, counter-clockwise: a quarter turn after 5 steps.
    expectNear(fan[2], -12.5f + 3.0f * std::cos(0.31415927f), 7.25f + 3.0f * std::sin(0.31415927f),
               1e-5f, "18 degrees");
    // Rim index is 1 + degrees / 18, since slot 0 holds the centre: 90 gives 6, 180 gives 11, 270
    // gives 16.
    expectNear(fan[6], -12.5f, 7.25f + 3.0f, 1e-5f, "90 degrees");
    expectNear(fan[11], -12.5f - 3.0f, 7.25f, 1e-5f, "180 degrees");
    expectNear(fan[16], -12.5f, 7.25f - 3.0f, 1e-5f, "270 degrees");
}

TEST(ViewEllipseFan, EqualFrontAndRearViewIsACircleAboutTheVehicle) {
    // With offset 0 the centre falls on the vehicle and the axes are equal, so the 40 degree
    // heading must not affect the distances.
    const ViewEllipse circle{0.0, 8.0, 8.0};
    const auto fan = viewEllipseFan(circle, moverAt(3.0, -6.0, 40.0));
    EXPECT_EQ(fan[0].x, 3.0f);
    EXPECT_EQ(fan[0].y, -6.0f);
    for (std::size_t i = 1; i < fan.size(); ++i) {
        EXPECT_NEAR(distance(fan[i], 3.0f, -6.0f), 8.0f, 1e-5f) << "point " << i;
    }
}

TEST(ViewEllipseFan, VehicleAtTheFocusWithTheRimWalkedClockwiseFromTheNose) {
    // frontView 12, rearView 4: offset 4, semi-major 8, semi-minor sqrt(48).
    const ViewEllipse view{4.0, 8.0, std::sqrt(48.0)};
    const auto fan = viewEllipseFan(view, moverAt(1.0, 2.0, 90.0));
    const float b = std::sqrt(48.0f);
    // The centre lies offset 4 ahead of the vehicle at (1, 2), so at y = 6; the nose is then at 6
    // + 8 = 14, which is also 2 + 12.
    expectNear(fan[0], 1.0f, 6.0f, 1e-5f, "centre");
    expectNear(fan[1], 1.0f, 14.0f, 1e-5f, "P(0), frontView ahead");
    expectNear(fan[37], 1.0f, 14.0f, 1e-5f, "closing P(0)");
    // After P(0) come P(35 d), P(34 d), ...: the right side first.
    expectNear(fan[2], 1.0f + b * std::sin(0.17453292f), 6.0f + 8.0f * std::cos(0.17453292f), 1e-4f,
               "P(35 d)");
    // From slot 2 to 36, slot i holds P(37 - i), where P's argument counts 10 degree steps
    // counter-clockwise from the nose. Slot 10 is therefore P(27), 270 degrees round, on the
    // right.
    expectNear(fan[10], 1.0f + b, 6.0f, 1e-4f, "P(27 d), right");
    expectNear(fan[19], 1.0f, -2.0f, 1e-4f, "P(18 d), rearView behind");
    expectNear(fan[28], 1.0f - b, 6.0f, 1e-4f, "P(9 d), left");
    expectNear(fan[36], 1.0f - b * std::sin(0.17453292f), 6.0f + 8.0f * std::cos(0.17453292f), 1e-4f,
               "P(1 d)");
}

struct LinesCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and free of
    // spaces and punctuation.
    const char* name;
    std::vector<RunResult> results;
    // A clock line follows the results only while there are fewer of them than this: two results
    // of three add "Run 3", two of two add nothing, whatever elapsed holds.
    std::int32_t runCount;
    Time elapsed;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.name; }

class RunLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(RunLinesTest, FinishedRunsThenTheClockOfTheRunInProgress) {
    const LinesCase& c = GetParam();
    EXPECT_EQ(runLines(c.results, c.runCount, c.elapsed), c.lines);
}

// Scores and clock shorten differently. The extra 999'999 time units leave the score at 600
// instead of lifting it to 601, whereas 59960 ms on the clock rounds up to 60.0 and stays in
// seconds.
INSTANTIATE_TEST_SUITE_P(
    Column, RunLinesTest,
    testing::Values(
        LinesCase{"BeforeTheFirstRun", {}, 2, 0, {"Run 1: 0.0 sec"}},
        LinesCase{"SecondOfThreeReachedHome",
                  {{Outcome::TimeLimitExceeded, fromMillis(30100)}, {Outcome::ReachedHome, fromMillis(12340)}},
                  3,
                  fromMillis(12340),
                  {"Run 1: time limit exceeded; score = 30100", "Run 2: reached home; score = 12340",
                   "Run 3: 12.3 sec"}},
        LinesCase{"AfterTheLastRunOnlyResults",
                  {{Outcome::CrashedIntoCrater, fromMillis(116000)},
                   {Outcome::KilledByMartian, fromMillis(600) + 999'999}},
                  2,
                  fromMillis(4500),
                  {"Run 1: crashed into crater; score = 116000", "Run 2: killed by Martian; score = 600"}},
        LinesCase{"ClockRoundsToOneDecimal", {}, 1, fromMillis(59960), {"Run 1: 60.0 sec"}},
        LinesCase{"NegativeScoreAndClockUseTilde",
                  {{Outcome::TimeLimitExceeded, fromMillis(-400)}},
                  2,
                  fromMillis(-500),
                  {"Run 1: time limit exceeded; score = ~400", "Run 2: ~0.5 sec"}}),
    [](const testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

// Without a current GL context every GL call is a no-op and glGenLists
// hands out no name, which is exactly the failure a run start must report.
TEST(PrepareDrawables, NoListNameIsAFailure) {
    World world;
    world.objects.push_back(WorldObject{ObjectKind::Home, Obstacle{Point{0.0, 0.0}, kHomeRadius}});
    ::Run run;
    // The run only points at the world, so the world is declared first and outlives it.
    run.world = &world;
    // The 0 is an index into world.objects and refers to the home pushed above.
    run.entities.push_back(RunEntity{EntityKind::Home, 0, false});
    try {
        prepareDrawables(run);
        // Reached only if nothing was thrown; FAIL records the failure and returns from the test.
        FAIL() << "no failure raised";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), ErrorKind::Fail);
        EXPECT_EQ(f.message(), "genList error");
    }
}

}  // namespace
