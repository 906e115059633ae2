#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "protocol/sensor_view.h"

namespace {

VehicleParams viewParams(double front, double rear) {
    VehicleParams p;
    p.frontView = front;
    p.rearView = rear;
    return p;
}

WorldObject object(ObjectKind kind, double x, double y, double r) { return {kind, {{x, y}, r}}; }
WorldObject crater(double x, double y, double r) { return object(ObjectKind::Crater, x, y, r); }
WorldObject boulder(double x, double y, double r) { return object(ObjectKind::Boulder, x, y, r); }

// A world and a run over it built by hand: martians first, then the
// objects, as the entity list. The vehicle is at the origin heading +x.
struct Scene {
    World world;
    ::Run run;

    Scene(std::vector<WorldObject> objects, std::vector<Point> martians = {}) {
        world.halfSize = 1000;
        world.objects = std::move(objects);
        run.world = &world;
        for (std::size_t i = 0; i < martians.size(); ++i) {
            EnemyState enemy;
            enemy.id = static_cast<std::int32_t>(i);
            enemy.motion = makeMotionState(martians[i].x, martians[i].y, 0, 0);
            run.enemies.push_back(enemy);
            run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), false});
        }
        for (std::size_t i = 0; i < world.objects.size(); ++i) {
            run.entities.push_back({entityKindOf(world.objects[i].kind), static_cast<std::uint32_t>(i), false});
        }
        run.vehicle.motion = makeMotionState(0, 0, 0, 0);
    }

    std::vector<bool> flags() const {
        std::vector<bool> out;
        for (const RunEntity& e : run.entities) out.push_back(e.visible);
        return out;
    }

    // The sweep's list must agree with the flags it set.
    void expectSeenMatchesFlags() const {
        std::vector<std::uint32_t> fromFlags;
        for (std::uint32_t i = 0; i < run.entities.size(); ++i) {
            if (run.entities[i].visible) fromFlags.push_back(i);
        }
        EXPECT_EQ(run.seen, fromFlags);
    }
};

}  // namespace

TEST(MakeViewEllipse, PutsTheVehicleAtAFocus) {
    const ViewEllipse view = makeViewEllipse(viewParams(9, 1));
    EXPECT_EQ(view.offset, 4.0);
    EXPECT_EQ(view.semiMajor, 5.0);
    EXPECT_EQ(view.semiMinor, 3.0);
    EXPECT_EQ(view.degToRad, kPi / 180);

    const ViewEllipse circle = makeViewEllipse(viewParams(6, 6));
    EXPECT_EQ(circle.offset, 0.0);
    EXPECT_EQ(circle.semiMajor, 6.0);
    EXPECT_EQ(circle.semiMinor, 6.0);
}

TEST(SensorSweep, OppositeSignViewsMakeSemiMinorNaNAndSeeNothing) {
    const ViewEllipse view = makeViewEllipse(viewParams(5, -2));
    EXPECT_TRUE(std::isnan(view.semiMinor));
    Scene scene({crater(1.5, 0, 1), crater(0, 1, 1)}, {{1, 0}});
    sensorSweep(scene.run, view);
    EXPECT_TRUE(scene.run.seen.empty());
    scene.expectSeenMatchesFlags();
}

// Stage 1 against frontView 9, rearView 1: ellipse centre C = (4, 0),
// semi-major 5 along +x, semi-minor 3 across. Each target is a crater of
// radius 1 unless a martian.
struct ViewCase {
    const char* name;
    double dir;       // vehicle direction in degrees
    Point centre;     // of the target
    double radius;    // < 0: the target is a martian at `centre`
    bool seen;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class InsideView : public testing::TestWithParam<ViewCase> {};

TEST_P(InsideView, MarksWhetherTheCircleReachesIntoTheEllipse) {
    const ViewCase& c = GetParam();
    const bool martian = c.radius < 0;
    Scene scene(martian ? std::vector<WorldObject>{} : std::vector<WorldObject>{crater(c.centre.x, c.centre.y, c.radius)},
                martian ? std::vector<Point>{c.centre} : std::vector<Point>{});
    scene.run.vehicle.motion = makeMotionState(0, 0, c.dir, 0);
    sensorSweep(scene.run, makeViewEllipse(viewParams(9, 1)));
    EXPECT_EQ(scene.run.entities[0].visible, c.seen);
    scene.expectSeenMatchesFlags();
}

const double kDiagonal = std::sqrt(0.5);
// Radius of the ellipse at 45 degrees from its axis: sqrt(9 * 25 / 17).
const double kDiagonalRadius = std::sqrt(225.0 / 17.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, InsideView,
    testing::Values(
        ViewCase{"TouchingAtSemiMinor", 0, {4, 4}, 1, true},
        ViewCase{"JustPastSemiMinorAcross", 0, {4, 4.001}, 1, false},
        ViewCase{"AheadSlightlyLessThanFront", 0, {9.99, 0}, 1, true},
        ViewCase{"AheadAtSemiMajorUsesTheFullFormula", 0, {10, 0}, 1, false},
        ViewCase{"AheadBeyondSemiMajor", 0, {10.01, 0}, 1, false},
        ViewCase{"BehindSlightlyLessThanRear", 0, {-1.99, 0}, 1, true},
        ViewCase{"BehindSlightlyMoreThanRear", 0, {-2.01, 0}, 1, false},
        ViewCase{"CentredOnTheEllipseCentre", 0, {4, 0}, 0.5, true},
        ViewCase{"PointAtTheEllipseCentre", 0, {4, 0}, 0, true},
        ViewCase{"DiagonalInside", 0,
                 {4 + (kDiagonalRadius - 0.01 + 1) * kDiagonal, (kDiagonalRadius - 0.01 + 1) * kDiagonal}, 1, true},
        ViewCase{"DiagonalOutside", 0,
                 {4 + (kDiagonalRadius + 0.01 + 1) * kDiagonal, (kDiagonalRadius + 0.01 + 1) * kDiagonal}, 1, false},
        // Facing +y the long axis turns with the vehicle: C = (0, 4).
        ViewCase{"TurnedAheadAlongItsHeading", 90, {0, 8.5}, 1, true},
        ViewCase{"TurnedAcrossItsHeading", 90, {4.5, 4}, 1, false},
        // A martian's circle has radius 0.4 about its current position.
        ViewCase{"MartianJustInside", 0, {4, 3.39}, -1, true},
        ViewCase{"MartianJustOutside", 0, {4, 3.41}, -1, false}),
    [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

TEST(SensorSweep, EqualViewsMakeACircleAroundTheVehicle) {
    const ViewEllipse view = makeViewEllipse(viewParams(6, 6));
    for (const double degrees : {0.0, 33.0, 90.0, 180.0, -120.0}) {
        const Point u = headingVector(degrees);
        // Nearest points 5.99 and 6.01 away; each crater has radius 2.
        Scene scene({crater(7.99 * u.x, 7.99 * u.y, 2), crater(8.01 * u.x, 8.01 * u.y, 2)});
        scene.run.vehicle.motion = makeMotionState(0, 0, 71, 0);
        sensorSweep(scene.run, view);
        EXPECT_EQ(scene.flags(), (std::vector<bool>{true, false})) << degrees << " degrees";
    }
}

TEST(SensorSweep, SeenListsVisibleEntitiesInListOrder) {
    // C = (17, 0), semi-major 15. Nearest points from C: martians 14.6
    // (straight behind, inside), 56.6 and 15.63; home 12, craters 12 and 19.
    Scene scene({object(ObjectKind::Home, 0, 0, 5), crater(30, 0, 1), crater(-3, 0, 1)},
                {{2, 0}, {-40, 0}, {1, 1}});
    scene.run.vehicle.motion = makeMotionState(12, 0, 0, 0);
    sensorSweep(scene.run, makeViewEllipse(viewParams(20, 10)));
    EXPECT_EQ(scene.run.seen, (std::vector<std::uint32_t>{0, 3, 4}));
    scene.expectSeenMatchesFlags();
}

TEST(SensorSweep, MarksStayUntilTheNextSweep) {
    Scene scene({}, {{3, 0}});
    const ViewEllipse view = makeViewEllipse(viewParams(9, 1));
    sensorSweep(scene.run, view);
    ASSERT_EQ(scene.run.seen, (std::vector<std::uint32_t>{0}));
    scene.run.enemies[0].motion.pos = {-50, 0};
    EXPECT_TRUE(scene.run.entities[0].visible);
    sensorSweep(scene.run, view);
    EXPECT_FALSE(scene.run.entities[0].visible);
    EXPECT_TRUE(scene.run.seen.empty());
}

// Stage 2, by default with a circular view of radius 50 about the vehicle
// so that every object below but one passes stage 1.
struct OcclusionCase {
    const char* name;
    Point vehicle;
    double dir;
    std::vector<WorldObject> objects;
    std::vector<bool> seen;
    double front = 50;
    double rear = 50;
};

void PrintTo(const OcclusionCase& c, std::ostream* os) { *os << c.name; }

class Occlusion : public testing::TestWithParam<OcclusionCase> {};

TEST_P(Occlusion, SeenBouldersHideWhatTheLineOfSightEntersThemBefore) {
    const OcclusionCase& c = GetParam();
    Scene scene(c.objects);
    scene.run.vehicle.motion = makeMotionState(c.vehicle.x, c.vehicle.y, c.dir, 0);
    sensorSweep(scene.run, makeViewEllipse(viewParams(c.front, c.rear)));
    EXPECT_EQ(scene.flags(), c.seen);
    scene.expectSeenMatchesFlags();
}

const Point kAt25{20 * std::cos(25 * kPi / 180), 20 * std::sin(25 * kPi / 180)};

INSTANTIATE_TEST_SUITE_P(
    Cases, Occlusion,
    testing::Values(
        // Home's radius 5 is the reach: the line enters the boulder 3 from the vehicle.
        OcclusionCase{"BoulderNearTheVehicleHidesHome", {20, 0}, 180,
                      {object(ObjectKind::Home, 0, 0, 5), boulder(16, 0, 1)}, {false, true}},
        OcclusionCase{"BoulderFartherThanHomeRadiusDoesNot", {20, 0}, 180,
                      {object(ObjectKind::Home, 0, 0, 5), boulder(12, 0, 1)}, {true, true}},
        OcclusionCase{"SmallTargetRightBehindABoulderStaysSeen", {0, 0}, 0,
                      {crater(10, 0, 0.5), boulder(3, 0, 1)}, {true, true}},
        // The first boulder hides the second, which still hides the third
        // at 25 degrees that the first one misses.
        OcclusionCase{"HiddenBoulderStillHides", {0, 0}, 0,
                      {boulder(3, 0, 1), boulder(6, 0, 3), boulder(kAt25.x, kAt25.y, 4)},
                      {true, false, false}},
        // The line of sight starts at the vehicle, not at the ellipse centre (15, 0).
        OcclusionCase{"LineOfSightFromTheVehicle", {0, 0}, 0, {crater(10, 0, 3), boulder(3, 0, 1)}, {false, true},
                      40, 10},
        OcclusionCase{"BoulderNeverHidesItself", {0, 0}, 0, {boulder(5, 0, 3)}, {true}},
        OcclusionCase{"BoulderBehindTheVehicle", {0, 0}, 0, {crater(5, 0, 5), boulder(-3, 0, 1)}, {true, true}},
        OcclusionCase{"VehicleInsideTheBoulder", {0, 0}, 0, {crater(10, 0, 3), boulder(0.5, 0, 2)}, {true, true}},
        // L = 0: every test with the not-a-number distance fails.
        OcclusionCase{"TargetOnTheVehicleKeepsItsMark", {7, 7}, 0, {crater(7, 7, 1), boulder(8.5, 7, 1)}, {true, true}},
        // L < 1e-5: the line's direction stays unnormalised, so its entry
        // parameter 0.5 / 1e-6 exceeds the radius.
        OcclusionCase{"TargetAlmostOnTheVehicle", {0, 0}, 0, {crater(1e-6, 0, 2), boulder(1.5, 0, 1)}, {true, true}},
        // A boulder that stage 1 did not see hides nothing.
        OcclusionCase{"UnseenBoulderHidesNothing", {0, 0}, 0, {crater(80, 0, 35), boulder(60, 0, 2)}, {true, false}}),
    [](const testing::TestParamInfo<OcclusionCase>& info) { return info.param.name; });

TEST(SensorSweep, ManySeenBouldersAllTakePart) {
    // 600 small boulders on a ring of radius 30 hide nothing; the last
    // boulder, listed after them, hides the crater but not itself.
    std::vector<WorldObject> objects{crater(20, 0, 4)};
    for (int i = 0; i < 600; ++i) {
        const Point at = headingVector(i * 0.6);
        objects.push_back(boulder(30 * at.x, 30 * at.y, 0.1));
    }
    objects.push_back(boulder(5, 0, 3));
    Scene scene(objects);
    sensorSweep(scene.run, makeViewEllipse(viewParams(50, 50)));
    std::vector<bool> expected(objects.size(), true);
    expected[0] = false;
    EXPECT_EQ(scene.flags(), expected);
    scene.expectSeenMatchesFlags();
}
