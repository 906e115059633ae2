/*
 * Checks the collision rules from the single bounce up to a whole physics step. The pure functions
 * bounceOff(), edgeContact() and scoreFor() are tested from tables; the stage tests build a world
 * and a run by hand, place the vehicle, mark what is seen and then call collisionStage(). That
 * order matters, because building clears the run, and entities count for the vehicle only when
 * marked. The last tests drive physicsStep(), which moves everything before it looks for
 * collisions, and check the scores at the ends of the time range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "sim/collisions.h"
#include "sim/physics_step.h"

namespace {

constexpr double kHalfSize = 50.0;
constexpr double kLimit = 49.5;  // halfSize - vehicle radius

WorldObject object(ObjectKind kind, double x, double y, double r) { return {kind, {{x, y}, r}}; }
WorldObject home() { return object(ObjectKind::Home, 0, 0, kHomeRadius); }

MotionState moving(double x, double y, double dir, double speed) {
    return makeMotionState(x, y, dir, speed);
}

// A world and a run over it built by hand: the martians, then the world's
// objects, as the entity list; nothing marked seen.
class CollisionStage : public testing::Test {
protected:
    // Replaces the whole run, so vehicle motion and seen marks must be set after this call. It may
    // be called again within one test. The run points at the fixture's world, which has to outlive
    // it.
    void build(std::vector<WorldObject> objects, std::vector<MotionState> martians = {}) {
        world.halfSize = kHalfSize;
        world.timeLimit = fromMillis(60000);
        world.objects = std::move(objects);
        // The qualified name is needed because testing::Test has a member called Run that would be
        // found first.
        run = ::Run{};
        run.world = &world;
        for (std::size_t i = 0; i < martians.size(); ++i) {
            EnemyState enemy;
            enemy.id = static_cast<std::int32_t>(i);
            enemy.motion = martians[i];
            run.enemies.push_back(enemy);
            // Martians enter the list before the objects, and the collision stage lets the earlier
            // entry decide, so this order is part of what the priority tests check. The index
            // refers to run.enemies here and to world.objects below.
            run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), false});
        }
        for (std::size_t i = 0; i < world.objects.size(); ++i) {
            run.entities.push_back({entityKindOf(world.objects[i].kind), static_cast<std::uint32_t>(i), false});
        }
    }

    // What a sweep leaves behind: the flags set and run.seen listing them.
    void markSeen(std::initializer_list<std::uint32_t> entityIndices) {
        for (std::uint32_t i = 0; i < run.entities.size(); ++i) run.entities.setVisible(i, false);
        run.seen.clear();
        for (const std::uint32_t i : entityIndices) {
            run.entities.setVisible(i, true);
            run.seen.push_back(i);
        }
    }

    void markAllSeen() {
        run.seen.clear();
        for (std::uint32_t i = 0; i < run.entities.size(); ++i) {
            run.entities.setVisible(i, true);
            run.seen.push_back(i);
        }
    }

    World world;
    ::Run run;
};

}  // namespace

// The normal is the direction in which the body is pushed, and the depth is how far it has sunk
// in. The body moves along the normal by depth + 0.1 and its velocity component along the normal
// comes back at half size.
struct BounceCase {
    const char* name;
    MotionState before;
    Point normal;
    double depth;
    MotionState expected;
};

void PrintTo(const BounceCase& c, std::ostream* os) { *os << c.name; }

class BounceOff : public testing::TestWithParam<BounceCase> {};

TEST_P(BounceOff, ReflectsVelocityAndPushesOut) {
    const BounceCase& c = GetParam();
    // The head-on row: velocity 4 along +x against normal (-1, 0) becomes 4 - 1.5 * 4 = -2, so
    // speed 2 and direction 180, and x moves by -(0.2 + 0.1) = -0.3.
    const MotionState after = bounceOff(c.before, c.normal, c.depth);
    EXPECT_NEAR(after.speed, c.expected.speed, 1e-12);
    EXPECT_NEAR(after.dir, c.expected.dir, 1e-9);
    EXPECT_NEAR(after.heading.x, c.expected.heading.x, 1e-12);
    EXPECT_NEAR(after.heading.y, c.expected.heading.y, 1e-12);
    EXPECT_NEAR(after.pos.x, c.expected.pos.x, 1e-12);
    EXPECT_NEAR(after.pos.y, c.expected.pos.y, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BounceOff,
    testing::Values(
        // Head-on: half the speed back the other way.
        BounceCase{"HeadOn", moving(0, 0, 0, 4), {-1, 0}, 0.2, {{-0.3, 0}, 180, {-1, 0}, 2}},
        // Grazing: velocity along the surface is kept.
        BounceCase{"Grazing", {{0, 0}, 90, {0, 1}, 3}, {-1, 0}, 0.05, {{-0.15, 0}, 90, {0, 1}, 3}},
        // 45 degrees in: u = (sqrt2, sqrt2) -> (-sqrt2 / 2, sqrt2).
        BounceCase{"Oblique",
                   {{0, 0}, 45, {std::sqrt(0.5), std::sqrt(0.5)}, 2},
                   {-1, 0},
                   0.0,
                   {{-0.1, 0},
                    std::atan2(std::sqrt(2.0), -std::sqrt(0.5)) * 180 / kPi,
                    {-std::sqrt(0.5) / std::sqrt(2.5), std::sqrt(2.0) / std::sqrt(2.5)},
                    std::sqrt(2.5)}},
        // Moving away from the surface is reflected all the same: -2 + 1.5 * 2.
        BounceCase{"MovingAway", {{0, 0}, 180, {-1, 0}, 2}, {-1, 0}, 0.0, {{-0.1, 0}, 0, {1, 0}, 1}},
        // Too slow to normalise: the heading is the tiny velocity itself.
        BounceCase{"TooSlowToNormalise", moving(0, 0, 0, 1e-6), {0, 1}, 0.0, {{0, 0.1}, 0, {1e-6, 0}, 1e-6}},
        // Stopped: heading becomes the zero vector, dir atan2(0, 0) = 0.
        BounceCase{"Stopped", moving(1, 1, 90, 0), {0, -1}, 0.3, {{1, 0.6}, 0, {0, 0}, 0}}),
    [](const testing::TestParamInfo<BounceCase>& info) { return info.param.name; });

// Normal and depth are compared only when hit is true; rows without contact leave them empty.
struct EdgeCase {
    const char* name;
    Point pos;
    bool hit;
    Point normal;
    double depth;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeTest, FirstEdgePassedGivesInwardNormalAndDepth) {
    const EdgeCase& c = GetParam();
    const EdgeContact contact = edgeContact(c.pos, kLimit);
    ASSERT_EQ(contact.hit, c.hit);
    if (!c.hit) return;
    EXPECT_EQ(contact.normal.x, c.normal.x);
    EXPECT_EQ(contact.normal.y, c.normal.y);
    EXPECT_NEAR(contact.depth, c.depth, 1e-12);
}

// Contact needs a position strictly past the limit. In the corner row y is deeper, by 0.4 against
// 0.1, yet the x edge is reported because it is tested first, not because it is the worse one.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeTest,
    testing::Values(EdgeCase{"Inside", {10, -10}, false, {}, 0},
                    EdgeCase{"ExactlyOnLimitIsInside", {kLimit, -kLimit}, false, {}, 0},
                    EdgeCase{"Left", {-49.7, 0}, true, {1, 0}, 0.2},
                    EdgeCase{"Right", {49.8, 0}, true, {-1, 0}, 0.3},
                    EdgeCase{"Bottom", {0, -49.6}, true, {0, 1}, 0.1},
                    EdgeCase{"Top", {0, 50.5}, true, {0, -1}, 1.0},
                    EdgeCase{"CornerTakesXFirst", {-49.6, 49.9}, true, {1, 0}, 0.1}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(CollisionStage, VehicleOverTheEdgeBouncesAndTestsNoEntity) {
    // A visible martian sits right on the vehicle: the bounce still ends the stage.
    build({}, {moving(kLimit + 0.2, 0, 0, 0)});
    markAllSeen();
    run.vehicle.motion = moving(kLimit + 0.2, 0, 0, 4);
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, StepResult::Bounced);
    const MotionState& v = run.vehicle.motion;
    // The vehicle was 0.2 past the limit and is pushed by 0.2 + 0.1. An edge bounce thus ends 0.1
    // inside, whatever the depth was.
    EXPECT_NEAR(v.pos.x, kLimit - 0.1, 1e-12);
    EXPECT_EQ(v.pos.y, 0.0);
    EXPECT_NEAR(v.speed, 2.0, 1e-12);
    EXPECT_EQ(v.heading.x, -1.0);
    EXPECT_EQ(v.heading.y, 0.0);
    EXPECT_EQ(v.dir, 180.0);
}

TEST_F(CollisionStage, VehicleParallelBeyondTheEdgeKeepsVelocity) {
    build({});
    // The heading is written out as exactly (0, 1): computed from 90 degrees its x would be a tiny
    // non-zero number, and the exact comparisons below would fail.
    run.vehicle.motion = {{kLimit + 0.05, 3}, 90, {0, 1}, 3};
    EXPECT_EQ(collisionStage(run).result, StepResult::Bounced);
    const MotionState& v = run.vehicle.motion;
    EXPECT_NEAR(v.pos.x, kLimit - 0.1, 1e-12);
    EXPECT_EQ(v.pos.y, 3.0);
    EXPECT_EQ(v.speed, 3.0);
    EXPECT_EQ(v.heading.x, 0.0);
    EXPECT_EQ(v.heading.y, 1.0);
    EXPECT_EQ(v.dir, 90.0);
}

TEST_F(CollisionStage, MartianOverTheEdgeBouncesSilentlyBeforeTheVehicleIsTested) {
    // Past the edge by 0.8 the martian lands at L - 0.1, 0.8 from the vehicle;
    // where it was it would be 1.7 away and harmless.
    build({}, {moving(kLimit + 0.8, 0, 0, 4), moving(-kLimit - 0.3, 0, 180, 1)});
    run.vehicle.motion = moving(kLimit - 0.9, 0, 0, 0);
    // Only the second martian is seen. The first still bounces, which shows that edges apply to
    // unseen martians, but it cannot kill although it ends 0.8 from the vehicle. A martian's
    // bounce is not reported either, so the result is Nothing.
    markSeen({1});
    EXPECT_EQ(collisionStage(run).result, StepResult::Nothing);
    EXPECT_NEAR(run.enemies[0].motion.pos.x, kLimit - 0.1, 1e-12);
    EXPECT_NEAR(run.enemies[0].motion.speed, 2.0, 1e-12);
    EXPECT_NEAR(run.enemies[1].motion.pos.x, -kLimit + 0.1, 1e-12);

    build({}, {moving(kLimit + 0.8, 0, 0, 4)});
    run.vehicle.motion = moving(kLimit - 0.9, 0, 0, 0);
    // The same scene with the martian seen: after its bounce it is within reach, so the run ends.
    // Testing the vehicle before moving martians back inside would miss this.
    markSeen({0});
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, StepResult::Ended);
    EXPECT_EQ(report.outcome, Outcome::KilledByMartian);
}

TEST_F(CollisionStage, HeadOnIntoBoulderHalvesSpeedAndPushesOut) {
    build({object(ObjectKind::Boulder, 10, 0, 1)});
    run.vehicle.motion = moving(8.6, 0, 0, 3);
    markAllSeen();
    EXPECT_EQ(collisionStage(run).result, StepResult::Bounced);
    const MotionState& v = run.vehicle.motion;
    // The centres are 1.4 apart while the radii 1 and 0.5 add up to 1.5, so the depth is 0.1 and
    // the push 0.2, which leaves a distance of 1.6.
    EXPECT_NEAR(10 - v.pos.x, 1.6, 1e-12);
    EXPECT_NEAR(v.speed, 1.5, 1e-12);
    EXPECT_NEAR(v.heading.x, -1.0, 1e-12);
    EXPECT_NEAR(v.heading.y, 0.0, 1e-12);
}

TEST_F(CollisionStage, OnlyTheFirstTouchingBoulderBounces) {
    // Touching both; the first in the list decides alone and pushes along +y.
    build({object(ObjectKind::Boulder, 0, 18.8, 1), object(ObjectKind::Boulder, 1.2, 20, 1)});
    run.vehicle.motion = moving(0, 20, 0, 0);
    markAllSeen();
    EXPECT_EQ(collisionStage(run).result, StepResult::Bounced);
    EXPECT_EQ(run.vehicle.motion.pos.x, 0.0);
    EXPECT_NEAR(run.vehicle.motion.pos.y, 20 + 0.3 + 0.1, 1e-12);
}

TEST_F(CollisionStage, BoulderCentreOnTheVehicleUsesTheUnnormalisedNormal) {
    build({object(ObjectKind::Boulder, 20, 20, 1)});
    run.vehicle.motion = moving(20 + 1e-6, 20, 0, 0);
    markAllSeen();
    EXPECT_EQ(collisionStage(run).result, StepResult::Bounced);
    // n = (1e-6, 0), depth 1.5 - 1e-6: pushed only (1.6 - 1e-6) * 1e-6.
    EXPECT_NEAR(run.vehicle.motion.pos.x - 20, 1e-6 + (1.6 - 1e-6) * 1e-6, 1e-12);
}

// The two distances lie on either side of the kill distance 0.9; the value itself is not tested,
// since rounding could tip it either way.
struct ContactCase {
    const char* name;
    double martianDistance;  // from the vehicle along +x
    bool ended;
};

void PrintTo(const ContactCase& c, std::ostream* os) { *os << c.name; }

class MartianContact : public CollisionStage, public testing::WithParamInterface<ContactCase> {};

TEST_P(MartianContact, KillsOnlyWithinPointNine) {
    const ContactCase& c = GetParam();
    build({}, {moving(20 + c.martianDistance, 0, 0, 0)});
    run.vehicle.motion = moving(20, 0, 0, 0);
    markAllSeen();
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, c.ended ? StepResult::Ended : StepResult::Nothing);
    if (c.ended) {
        EXPECT_EQ(report.outcome, Outcome::KilledByMartian);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MartianContact,
                         testing::Values(ContactCase{"At085Killed", 0.85, true},
                                         ContactCase{"At095Nothing", 0.95, false}),
                         [](const testing::TestParamInfo<ContactCase>& info) { return info.param.name; });

TEST_F(CollisionStage, UnseenThingsCannotBeHit) {
    // The martian sits almost on the home, so the first position would be fatal twice over if the
    // seen marks were ignored.
    build({home(), object(ObjectKind::Crater, 20, 0, 3), object(ObjectKind::Boulder, -20, 0, 3)},
          {moving(0.2, 0, 0, 0)});
    // Puts the vehicle on the centre of each object in turn, where contact would be certain. The
    // speed of 1 would show a wrong bounce in the motion.
    for (const Point p : {Point{0, 0}, Point{20, 0}, Point{-20, 0}}) {
        run.vehicle.motion = moving(p.x, p.y, 0, 1);
        markSeen({});
        EXPECT_EQ(collisionStage(run).result, StepResult::Nothing);
        EXPECT_EQ(run.vehicle.motion.pos.x, p.x);
    }
}

TEST_F(CollisionStage, HomeEndsTheRunOnlyOnceSeen) {
    build({home()});
    run.vehicle.motion = moving(4.9, 0, 180, 2);
    // This first call must leave the vehicle where it is, because the second one repeats the test
    // from the same place with only the marks changed.
    EXPECT_EQ(collisionStage(run).result, StepResult::Nothing);
    markAllSeen();
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, StepResult::Ended);
    EXPECT_EQ(report.outcome, Outcome::ReachedHome);
    run.vehicle.motion = moving(5.0, 0, 180, 2);  // on the circle is outside
    EXPECT_EQ(collisionStage(run).result, StepResult::Nothing);
}

// Each row places the vehicle where two entities would act at once, so the reported outcome tells
// which of them was taken.
struct PriorityCase {
    const char* name;
    std::vector<WorldObject> objects;
    std::vector<MotionState> martians;
    Point vehicle;
    CollisionReport expected;
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class Priority : public CollisionStage, public testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, EarlierListEntryDecides) {
    const PriorityCase& c = GetParam();
    build(c.objects, c.martians);
    run.vehicle.motion = moving(c.vehicle.x, c.vehicle.y, 0, 1);
    markAllSeen();
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, c.expected.result);
    EXPECT_EQ(report.outcome, c.expected.outcome);
    // A boulder handled before the deciding entry would have pushed the vehicle away, even if the
    // run had then ended correctly.
    EXPECT_EQ(run.vehicle.motion.pos.x, c.vehicle.x);  // no bounce happened
    EXPECT_EQ(run.vehicle.motion.pos.y, c.vehicle.y);
}

// At (2, 0) the vehicle is 0.5 from the martian and well inside home. At (4, 0) it is inside home
// and on the crater's centre. At (20, 0.5) it is 0.5 from the centre of a crater of radius 2 and
// about 0.71 from a boulder it touches within 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Priority,
    testing::Values(
        PriorityCase{"MartianBeforeHome", {home()}, {moving(2.5, 0, 0, 0)}, {2, 0},
                     {StepResult::Ended, Outcome::KilledByMartian}},
        PriorityCase{"HomeBeforeCrater", {home(), object(ObjectKind::Crater, 4, 0, 2)}, {}, {4, 0},
                     {StepResult::Ended, Outcome::ReachedHome}},
        PriorityCase{"CraterBeforeBoulder",
                     {home(), object(ObjectKind::Crater, 20, 0, 2), object(ObjectKind::Boulder, 20.5, 0, 1)},
                     {},
                     {20, 0.5},
                     {StepResult::Ended, Outcome::CrashedIntoCrater}}),
    [](const testing::TestParamInfo<PriorityCase>& info) { return info.param.name; });

TEST_F(CollisionStage, CraterNeedsTheCentreInside) {
    build({object(ObjectKind::Crater, 20, 0, 2)});
    // The distance of 2.1 is less than 2 + 0.5, so the outlines overlap, but craters compare the
    // vehicle's centre with their own radius alone.
    run.vehicle.motion = moving(22.1, 0, 0, 1);  // overlapping, centre outside
    markAllSeen();
    EXPECT_EQ(collisionStage(run).result, StepResult::Nothing);
    run.vehicle.motion = moving(21.9, 0, 0, 1);
    const CollisionReport report = collisionStage(run);
    EXPECT_EQ(report.result, StepResult::Ended);
    EXPECT_EQ(report.outcome, Outcome::CrashedIntoCrater);
}

// Reaching home scores the elapsed time. The deaths fit twice the limit less the elapsed time plus
// a penalty: 120000 - 5000 + 600 = 115600 for a martian and + 1000 for a crater. Dying early
// therefore scores worse than dying late. Running out of time gives 60000 + 100.
struct ScoreCase {
    Outcome outcome;
    std::int64_t elapsedMs;
    std::int64_t scoreMs;
    const char* text;
    char letter;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.text; }

class Outcomes : public testing::TestWithParam<ScoreCase> {};

TEST_P(Outcomes, ScoreTextAndLetter) {
    const ScoreCase& c = GetParam();
    EXPECT_EQ(toMillis(scoreFor(c.outcome, fromMillis(c.elapsedMs), fromMillis(60000))), c.scoreMs);
    EXPECT_STREQ(outcomeText(c.outcome), c.text);
    EXPECT_EQ(outcomeLetter(c.outcome), c.letter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Outcomes,
                         testing::Values(ScoreCase{Outcome::ReachedHome, 12340, 12340, "reached home", 'S'},
                                         ScoreCase{Outcome::KilledByMartian, 5000, 115600, "killed by Martian", 'K'},
                                         ScoreCase{Outcome::CrashedIntoCrater, 5000, 116000, "crashed into crater", 'C'},
                                         ScoreCase{Outcome::TimeLimitExceeded, 60000, 60100, "time limit exceeded", '\0'}),
                         [](const testing::TestParamInfo<ScoreCase>& info) {
                             // The time-limit outcome has the letter '\0', which cannot be part of
                             // a test name, so T stands in for it.
                             return std::string(1, info.param.letter ? info.param.letter : 'T');
                         });

// Adds nothing to the fixture; it gives the physics tests a suite name of their own.
class PhysicsStep : public CollisionStage {};

TEST_F(PhysicsStep, MovesVehicleAndMartiansWithTheirOwnModels) {
    build({}, {moving(10, 10, 0, 0), moving(-10, 10, 90, 0)});
    VehicleParams vehicle;
    vehicle.maxSpeed = 10;
    vehicle.accel = 2;
    VehicleParams martian;
    martian.maxSpeed = 5;
    martian.accel = 1;
    martian.turn = 30;
    run.vehicleModel = makeMotionModel(vehicle);
    run.enemyModel = makeMotionModel(martian);
    run.vehicle.control = {0, +1};
    run.enemies[0].control = {0, +1};
    run.enemies[1].control = {+1, 0};

    EXPECT_EQ(physicsStep(run).result, StepResult::Nothing);
    // Speeds show the step of 0.01 s: accel 2 gives 0.02 for the vehicle and accel 1 gives 0.01
    // for the martian. Its position gains 0.5 * 1 * 0.01^2 = 0.00005, and the turning martian
    // gains 30 * 0.01 = 0.3 degrees. Swapped models would show at once in these numbers.
    EXPECT_NEAR(run.vehicle.motion.speed, 0.02, 1e-15);
    EXPECT_NEAR(run.enemies[0].motion.speed, 0.01, 1e-15);
    EXPECT_NEAR(run.enemies[0].motion.pos.x, 10.00005, 1e-15);
    EXPECT_NEAR(run.enemies[1].motion.dir, 90.3, 1e-12);
    EXPECT_EQ(run.enemies[1].control.turn, +1);  // controls are only read
}

TEST_F(PhysicsStep, CollisionsSeeThePositionsAfterTheMove) {
    // 0.95 apart before the step; the vehicle covers 0.0999 and is then caught.
    build({}, {moving(20.95, 0, 0, 0)});
    VehicleParams params;
    params.maxSpeed = 10;
    params.accel = 2;
    run.vehicleModel = makeMotionModel(params);
    run.enemyModel = run.vehicleModel;
    run.vehicle.motion = moving(20, 0, 0, 10);
    markAllSeen();
    const CollisionReport report = physicsStep(run);
    EXPECT_EQ(report.result, StepResult::Ended);
    EXPECT_EQ(report.outcome, Outcome::KilledByMartian);
}

// The longest and the most negative time limit the loader accepts: every
// score of a run with that limit is exact (the sanitizer build reports an
// overflow), the crater at the start being the largest, 2^63 - 1 ns less
// than a second.
TEST(ScoreAtTheTimeLimitBounds, IsExactForEveryOutcome) {
    // Twice this limit plus the crater's 1000 ms is 9,223,372,036,854 ms, which leaves 775,807 ns
    // below the largest 64-bit value. A limit one millisecond longer would add two to that score
    // and overflow.
    const Time longest = fromMillis(4'611'686'017'927);
    const Time mostNegative = fromMillis(-4'611'686'018'427);
    struct Case {
        Outcome outcome;
        Time elapsed;
        Time limit;
        std::int64_t expectedMs;
    };
    // The deaths use an elapsed time of 0, which makes their scores as large as they can be for
    // the limit. The other rows end at the limit itself, the last one with a negative limit.
    for (const Case& c : {Case{Outcome::CrashedIntoCrater, 0, longest, 9'223'372'036'854},
                          Case{Outcome::KilledByMartian, 0, longest, 9'223'372'036'454},
                          Case{Outcome::ReachedHome, longest, longest, 4'611'686'017'927},
                          Case{Outcome::TimeLimitExceeded, longest, longest, 4'611'686'018'027},
                          Case{Outcome::TimeLimitExceeded, mostNegative, mostNegative, -4'611'686'018'327}}) {
        EXPECT_EQ(scoreFor(c.outcome, c.elapsed, c.limit), fromMillis(c.expectedMs)) << outcomeText(c.outcome);
    }
}
