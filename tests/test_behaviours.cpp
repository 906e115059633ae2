/*
 * Checks how enemies decide their controls: setting up a behaviour by name, blending weighted
 * steering votes, turning the blend into discrete turn and accel values, and the answers of
 * wander, pursue, guard and seek in scenes worked out by hand. The scenes pair a world from
 * martianWorld() with an enemy from enemy(), then call behaviourSteering() for the raw angle and
 * throttle or behaviourStep() when the stored control matters. Wander consumes random numbers, so
 * its tests read the coming draw from a copy of the source first and only then steer with the
 * original. Angles are in degrees, positive to the left.
 */
#include "sim/behaviours.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/failure.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The limits that the expected values below rest on: turn 30 separates a normal turn from a hard
// one, and 30 and 60 are inverted in the turn model. Changing them shifts the expected controls in
// several tests.
World martianWorld(std::vector<WorldObject> objects = {}) {
    World world;
    world.halfSize = 100.0;
    world.martianParams.maxSpeed = 10.0;
    world.martianParams.accel = 5.0;
    world.martianParams.brake = 10.0;
    world.martianParams.turn = 30.0;
    world.martianParams.hardTurn = 60.0;
    world.objects = std::move(objects);
    return world;
}

// Goes through setUpBehaviour() rather than filling in an EnemyState, so an unknown name throws a
// Failure from here and a known one comes back with its turn model derived from the world's
// martian parameters.
EnemyState enemy(const World& world, const std::string& behaviour, MotionState start, double view) {
    EnemyDesc desc;
    desc.id = 3;
    desc.behaviour = behaviour;
    desc.view = view;
    desc.start = start;
    return setUpBehaviour(desc, world);
}

WorldObject boulder(double x, double y, double r) { return {ObjectKind::Boulder, {{x, y}, r}}; }
WorldObject home() { return {ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}}; }

// Maps a uniform u to the change of the wander angle in degrees: u = 0 gives -2, 0.5 gives 0 and
// values close to 1 give almost +2. The tests compare exactly against results built from this, so
// the arithmetic must round as the code under test does.
double wanderStep(double u) { return -2 + 4 * u; }

// The uniform the next wanderer would draw, without disturbing `random`.
double peekUniform(const RandomSource& random) {
    // The copy carries its own generator state, so drawing from it leaves the caller's sequence
    // where it was.
    RandomSource copy = random;
    return copy.nextUniform();
}

TEST(SetUpBehaviour, BuildsAFreshEnemyForEachRegisteredName) {
    const World world = martianWorld();
    const MotionState start = makeMotionState(4.0, -3.0, 30.0, 2.5);
    const struct {
        const char* name;
        Behaviour kind;
    } names[] = {{"guard", Behaviour::Guard},
                 {"pursue", Behaviour::Pursue},
                 {"seek", Behaviour::Seek},
                 {"wander", Behaviour::Wander}};
    for (const auto& entry : names) {
        const EnemyState e = enemy(world, entry.name, start, 12.0);
        EXPECT_EQ(e.behaviour.kind, entry.kind) << entry.name;
        EXPECT_EQ(e.id, 3);
        EXPECT_EQ(e.view, 12.0);
        EXPECT_EQ(e.motion.pos.x, 4.0);
        EXPECT_EQ(e.motion.dir, 30.0);
        EXPECT_EQ(e.motion.speed, 2.5);
        EXPECT_EQ(e.control.turn, 0);
        EXPECT_EQ(e.control.accel, 0);
        EXPECT_EQ(e.behaviour.wanderAngle, 0.0);
        // The turn model holds reciprocals of the world's turn 30 and hardTurn 60, not the rates
        // themselves.
        EXPECT_EQ(e.behaviour.turnModel.invTurn, 1.0 / 30.0);
        EXPECT_EQ(e.behaviour.turnModel.invHardTurn, 1.0 / 60.0);
    }
}

TEST(SetUpBehaviour, RejectsAnyOtherNameExactly) {
    const World world = martianWorld();
    // Matching is exact: a capital, a space on either side, the empty name and a longer word that
    // begins with a valid one are each refused.
    for (const std::string name : {"Wander", "wander ", " guard", "", "chase", "seeker"}) {
        try {
            enemy(world, name, MotionState{}, 10.0);
            // Reached only when no exception was thrown; it records the failure and lets the loop
            // go on with the next name.
            ADD_FAILURE() << "accepted \"" << name << "\"";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), ErrorKind::Fail);
            EXPECT_EQ(failure.message(), "unknown AI behavior \"" + name + "\"");
        }
    }
}

TEST(CombineVotes, DividesByTheWeightsOnlyWhenTheyExceedOne) {
    // No votes gives zero steering. The second row has weights summing to 0.2, so the sum 20 * 0.2
    // = 4 stands undivided, and the zero-weight vote adds nothing. The third sums to 4: angle (10
    // + 90) / 4 = 25, throttle (1 - 3) / 4 = -0.5. The last sums to 0.75 and stays at 5 + 7.5 =
    // 12.5. Weak votes therefore give weak steering instead of being scaled up.
    const struct {
        std::vector<Vote> votes;
        double angle;
        double throttle;
    } cases[] = {
        {{}, 0.0, 0.0},
        {{{{20.0, 1.0}, 0.2}, {{-90.0, -1.0}, 0.0}}, 4.0, 0.2},
        {{{{10.0, 1.0}, 1.0}, {{30.0, -1.0}, 3.0}}, 25.0, -0.5},
        {{{{10.0, 1.0}, 0.5}, {{30.0, -1.0}, 0.25}}, 12.5, 0.25},
    };
    for (const auto& c : cases) {
        const Steering s = combineVotes(c.votes.data(), c.votes.size());
        EXPECT_EQ(s.angle, c.angle) << c.votes.size() << " votes";
        EXPECT_EQ(s.throttle, c.throttle) << c.votes.size() << " votes";
    }
}

TEST(DecideControl, PicksTurnAndAccelOutsideTheDeadBands) {
    const VehicleParams params = martianWorld().martianParams;  // turn 30
    // The band limits themselves count as inside: an angle of 0.1 gives no turn, 30.0 is still a
    // normal turn and a throttle of -0.01 gives no accel. A throttle of -2 yields the same -1 as a
    // mild brake. NaN falls through to 0 on its own axis and leaves the other axis working, which
    // the behaviours depend on for degenerate positions.
    const struct {
        Steering steering;
        TurnState turn;
        AccelState accel;
    } cases[] = {
        {{45.0, 1.0}, 2, 1},    {{20.0, 1.0}, 1, 1},     {{0.05, 1.0}, 0, 1},  {{-45.0, 1.0}, -2, 1},
        {{-20.0, 1.0}, -1, 1},  {{30.0, 0.0}, 1, 0},     {{0.1, 0.0}, 0, 0},   {{-0.1, 0.0}, 0, 0},
        {{kNaN, 0.5}, 0, 1},    {{0.0, 0.005}, 0, 0},    {{0.0, 0.02}, 0, 1},  {{0.0, -0.02}, 0, -1},
        {{0.0, -0.01}, 0, 0},   {{0.0, -2.0}, 0, -1},    {{-90.0, kNaN}, -2, 0},
    };
    for (const auto& c : cases) {
        const ControlState control = decideControl(c.steering, params);
        EXPECT_EQ(control.turn, c.turn) << c.steering.angle << "," << c.steering.throttle;
        EXPECT_EQ(control.accel, c.accel) << c.steering.angle << "," << c.steering.throttle;
    }
}

TEST(ObstacleVote, ProbesAlongTheGivenHeadingButSteersFromTheRealOne) {
    const World world = martianWorld({boulder(0.0, 10.0, 1.0)});
    // The enemy faces +x while the boulder lies on +y, so the probe heading and the real heading
    // give different answers.
    const EnemyState e = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 5.0), 10.0);

    const Vote ahead = obstacleVote(e, 0.0, 100.0, world);
    EXPECT_EQ(ahead.weight, 0.0);
    EXPECT_EQ(ahead.steering.angle, 0.0);
    EXPECT_EQ(ahead.steering.throttle, 0.0);

    // Probing to the left finds the boulder (grown to 1.4) 10 away.
    const Vote left = obstacleVote(e, 90.0, 100.0, world);
    // The factor 100 divided by the distance 10.
    EXPECT_EQ(left.weight, 10.0);
    const Steering around = steerAround({{0.0, 10.0}, 1.4}, e.motion, e.behaviour.turnModel);
    EXPECT_EQ(left.steering.angle, around.angle);
    EXPECT_EQ(left.steering.throttle, around.throttle);
    // The angle is relative to the enemy's own direction 0, not to the probed 90: the boulder is
    // seen at 90, less asin(1.5 / 10), about 8.6 degrees, to pass on its near side. That makes
    // about 81.4. The 1.5 is the grown radius 1.4 plus a margin of 0.1.
    EXPECT_NEAR(left.steering.angle, 90.0 - std::asin(1.5 / 10.0) * 180.0 / kPi, 1e-12);

    // The probe keeps the enemy's speed: at 1 unit/s the boulder is out of range.
    EnemyState slow = e;
    slow.motion.speed = 1.0;
    EXPECT_EQ(obstacleVote(slow, 90.0, 100.0, world).weight, 0.0);
}

TEST(Wander, StepsTheWanderAngleByOneUniformAndClampsIt) {
    const World world = martianWorld();
    const MotionState vehicle = makeMotionState(1.0, 0.0, 0.0, 0.0);
    RandomSource random;
    // The source is carried through the loop, so the repeated -89.5 meets a different draw each
    // time.
    for (double startAngle : {0.0, 89.5, -89.5, 60.0, -89.5}) {
        // Must be copied before steering; afterwards the draw that the enemy used would be gone.
        RandomSource expectedAfter = random;
        const double u = expectedAfter.nextUniform();
        EnemyState e = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 10.0);
        e.behaviour.wanderAngle = startAngle;
        behaviourSteering(e, vehicle, world, random);
        const double unclamped = startAngle + wanderStep(u);
        EXPECT_EQ(e.behaviour.wanderAngle, std::fmin(90.0, std::fmax(-90.0, unclamped))) << startAngle;
        // Exactly two naturals were drawn.
        EXPECT_EQ(random.nextNatural(), expectedAfter.nextNatural());
    }
}

TEST(Wander, ClampsAtBothLimits) {
    const World world = martianWorld();
    const MotionState vehicle = makeMotionState(1.0, 0.0, 0.0, 0.0);
    RandomSource random;
    // Guards the setup: from 89.5 a step above 0.5 is needed to pass 90. If the generator's
    // default sequence changed, this would stop the test instead of letting it check nothing.
    ASSERT_GT(wanderStep(peekUniform(random)), 0.5);  // the first step is about +0.85
    EnemyState up = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 10.0);
    up.behaviour.wanderAngle = 89.5;
    behaviourSteering(up, vehicle, world, random);
    EXPECT_EQ(up.behaviour.wanderAngle, 90.0);

    while (wanderStep(peekUniform(random)) > -0.5) random.nextUniform();
    EnemyState down = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 10.0);
    down.behaviour.wanderAngle = -89.5;
    behaviourSteering(down, vehicle, world, random);
    EXPECT_EQ(down.behaviour.wanderAngle, -90.0);
}

// A standing wanderer at the origin facing +x: its wander target is
// (1 + cos a, sin a), seen under a / 2, and every throttle is 1.
TEST(Wander, ChasesOnlyWhenTheVehicleIsBeyondItsView) {
    const World world = martianWorld();
    const double view = 10.0;
    // The weights fit 25 / (d - view): 25 / (15 - 10) = 5 and 25 / (110 - 10) = 0.25. At or inside
    // the view the weight is 0, so the chase angle in those rows has no effect.
    const struct {
        const char* name;
        Point vehicle;
        double chaseWeight;
        double chaseAngle;
    } cases[] = {
        {"vehicle inside the view", {0.0, 5.0}, 0.0, 90.0},
        {"vehicle exactly at the view", {0.0, 10.0}, 0.0, 90.0},
        {"vehicle just beyond", {0.0, 15.0}, 5.0, 90.0},
        {"vehicle far away", {0.0, -110.0}, 0.25, -90.0},
    };
    for (const auto& c : cases) {
        RandomSource random;
        EnemyState e = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), view);
        // Starts the angle one step short of 40, so that the draw about to happen brings it there.
        // The subtraction and addition round, hence the near comparison below.
        e.behaviour.wanderAngle = 40.0 - wanderStep(peekUniform(random));
        const MotionState vehicle = makeMotionState(c.vehicle.x, c.vehicle.y, 0.0, 3.0);
        const Steering s = behaviourSteering(e, vehicle, world, random);
        const double wanderAngle = e.behaviour.wanderAngle;
        ASSERT_NEAR(wanderAngle, 40.0, 1e-12);
        const double weights = 0.2 + c.chaseWeight;
        // Repeats the rule of combineVotes(). Just beyond the view the weights sum to 5.2, giving
        // (4 + 450) / 5.2, about 87.3 degrees at full throttle. Far away they sum to 0.45 and are
        // not divided, giving 4 - 22.5 = -18.5 degrees at throttle 0.45.
        const double norm = weights > 1.0 ? weights : 1.0;
        EXPECT_NEAR(s.angle, (0.2 * wanderAngle / 2 + c.chaseWeight * c.chaseAngle) / norm, 1e-9) << c.name;
        EXPECT_NEAR(s.throttle, weights / norm, 1e-12) << c.name;
    }
}

TEST(Wander, InsideTheViewOnlyWandersAtAFifth) {
    const World world = martianWorld();
    RandomSource random;
    EnemyState e = enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 10.0);
    e.behaviour.wanderAngle = 40.0 - wanderStep(peekUniform(random));  // wander vote about (20, 1.0)
    // The vector holds a copy, so e keeps its starting wander angle and can be steered again
    // below. A new source then repeats the same first draw.
    std::vector<EnemyState> enemies{e};
    behaviourStep(enemies, makeMotionState(3.0, 3.0, 0.0, 0.0), world, random);
    // The blend is angle 4 and throttle 0.2: small, but outside both dead bands, so the enemy
    // still turns and accelerates normally.
    EXPECT_EQ(enemies[0].control.turn, 1);
    EXPECT_EQ(enemies[0].control.accel, 1);

    RandomSource again;
    const Steering s = behaviourSteering(e, makeMotionState(3.0, 3.0, 0.0, 0.0), world, again);
    EXPECT_NEAR(s.angle, 4.0, 1e-12);
    EXPECT_NEAR(s.throttle, 0.2, 1e-15);
}

// The same scene turned about the origin: the probe follows the enemy's dir.
TEST(Wander, AvoidsABoulderAhead) {
    for (double turn : {0.0, 90.0, -135.0}) {
        const Point h = headingVector(turn);
        // Rotates a point by the unit vector h, so the geometry in the enemy's own frame is the
        // same for each turn and one set of expected numbers serves them all.
        const auto turned = [h](double x, double y) { return Point{x * h.x - y * h.y, x * h.y + y * h.x}; };
        const Point rock = turned(10.0, 0.5);
        const Point vehicle = turned(3.0, 0.0);
        const World world = martianWorld({boulder(rock.x, rock.y, 1.0)});
        RandomSource random;
        EnemyState e = enemy(world, "wander", makeMotionState(0.0, 0.0, turn, 5.0), 10.0);
        // Cancels the coming step exactly, since -s + s is 0 in floating point; the check below
        // can therefore ask for equality.
        e.behaviour.wanderAngle = -wanderStep(peekUniform(random));  // wander target straight ahead
        const Steering s = behaviourSteering(e, makeMotionState(vehicle.x, vehicle.y, 0.0, 0.0), world, random);
        ASSERT_EQ(e.behaviour.wanderAngle, 0.0);

        // Votes: wander (0, 1.0) at 0.2; obstacle: round the grown boulder, a right turn.
        const double d = std::sqrt(10.0 * 10.0 + 0.5 * 0.5);
        // The boulder is seen 2.86 degrees to the left and needs 8.62 degrees of clearance, so the
        // vote is about -5.75, to the right.
        const double avoidAngle = std::atan2(0.5, 10.0) * 180.0 / kPi - std::asin(1.5 / d) * 180.0 / kPi;
        const double weight = 100.0 / d;
        // The divisor is weight + 1.0, not weight + 0.2: the result is as if wander and chase were
        // blended first and that blend joined the obstacle vote with weight 1. With weight about
        // 9.99 the angle is about -5.23 and the throttle about 0.93.
        EXPECT_NEAR(s.angle, weight * avoidAngle / (weight + 1.0), 1e-9) << turn;
        EXPECT_NEAR(s.throttle, (weight * 1.0 + 0.2) / (weight + 1.0), 1e-12) << turn;
    }
}

TEST(Pursue, LeadsTheVehicleOnlyWhenFarOff) {
    const World world = martianWorld();
    // Vehicle 10 ahead heading +y; time to reach it at speed 5 is 2 s.
    const MotionState vehicle = makeMotionState(10.0, 0.0, 90.0, 20.0);
    const struct {
        double view;
        double angle;
        TurnState turn;
    } cases[] = {
        {40.0, 0.0, 0},                                       // d < view / 2: aim at the vehicle
        {10.0, std::atan2(2.0, 10.0) * 180.0 / kPi, 1},       // aim 2 units along its unit heading
        {20.0, std::atan2(2.0, 10.0) * 180.0 / kPi, 1},       // d == view / 2 already leads
    };
    RandomSource random;
    for (const auto& c : cases) {
        EnemyState e = enemy(world, "pursue", makeMotionState(0.0, 0.0, 0.0, 5.0), c.view);
        const Steering s = behaviourSteering(e, vehicle, world, random);
        EXPECT_NEAR(s.angle, c.angle, 1e-12) << c.view;
        EXPECT_NEAR(s.throttle, 1.0, 1e-15) << c.view;
        EXPECT_EQ(decideControl(s, world.martianParams).turn, c.turn) << c.view;
    }
}

TEST(Pursue, AtRestNeverStartsMoving) {
    const World world = martianWorld();
    RandomSource random;
    // The vehicle is about 28.3 away, so the views 0 and 10 fall under the leading rule and 100
    // under direct aim. A standing pursuer stays put in both.
    for (double view : {0.0, 10.0, 100.0}) {
        std::vector<EnemyState> enemies{enemy(world, "pursue", makeMotionState(0.0, 0.0, 0.0, 0.0), view)};
        // Starts from a non-zero control, so the zeros below prove that the step wrote them.
        enemies[0].control = {2, 1};
        behaviourStep(enemies, makeMotionState(20.0, 20.0, 0.0, 4.0), world, random);
        EXPECT_EQ(enemies[0].control.turn, 0) << view;
        EXPECT_EQ(enemies[0].control.accel, 0) << view;
    }
}

// Guard with view 20 and the vehicle right beside it, so that only home pulls.
// Home itself, grown to 5.4, is the object ahead when heading home.
TEST(Guard, HomeVoteIgnoresTheInsideAndBrakesNearby) {
    const World world = martianWorld({home()});
    const struct {
        const char* name;
        MotionState guard;
        TurnState turn;
        AccelState accel;
    } cases[] = {
        {"inside home: no pull", makeMotionState(3.0, 0.0, 0.0, 0.0), 0, 0},
        {"outside home: turns back", makeMotionState(6.0, 0.0, 0.0, 0.0), 2, 1},
        {"near and fast: brakes", makeMotionState(8.0, 0.0, 180.0, 8.0), 1, -1},
        {"near and slow: accelerates", makeMotionState(8.0, 0.0, 180.0, 6.0), 1, 1},
        {"fast but far: accelerates", makeMotionState(12.0, 0.0, 180.0, 8.0), 1, 1},
    };
    RandomSource random;
    for (const auto& c : cases) {
        EnemyState e = enemy(world, "guard", c.guard, 20.0);
        const MotionState vehicle = makeMotionState(c.guard.pos.x, c.guard.pos.y + 1.0, 0.0, 0.0);
        const ControlState control = decideControl(behaviourSteering(e, vehicle, world, random),
                                                   world.martianParams);
        EXPECT_EQ(control.turn, c.turn) << c.name;
        EXPECT_EQ(control.accel, c.accel) << c.name;
    }
}

// Without any object ahead the home vote is the whole answer.
TEST(Guard, NearAndFastTheHomeVoteBrakesAtMinusTwo) {
    const World world = martianWorld();
    // Braking needs both a distance below 10 and a speed above 7: the rows 8.0 at 7.0 and 10.0 at
    // 8.0 sit on the limits and still accelerate. The pull goes to the origin even though this
    // world holds no home object.
    const struct {
        double x;
        double speed;
        double throttle;
    } cases[] = {{8.0, 8.0, -2.0}, {9.9, 7.5, -2.0}, {8.0, 7.0, 1.0}, {10.0, 8.0, 1.0}};
    RandomSource random;
    for (const auto& c : cases) {
        EnemyState e = enemy(world, "guard", makeMotionState(c.x, 0.0, 180.0, c.speed), 20.0);
        const Steering s = behaviourSteering(e, makeMotionState(c.x, 1.0, 0.0, 0.0), world, random);
        EXPECT_EQ(s.angle, 0.0) << c.x << " at " << c.speed;
        EXPECT_EQ(s.throttle, c.throttle) << c.x << " at " << c.speed;
    }
}

TEST(Guard, WeighsTheObjectAheadByOneOverItsDistance) {
    const World world = martianWorld({home(), boulder(20.0, 0.5, 1.0)});
    // Heading home from (30, 0); home weight max(1, 1 / (30 - 10)) = 1.
    EnemyState e = enemy(world, "guard", makeMotionState(30.0, 0.0, 180.0, 8.0), 20.0);
    RandomSource random;
    const Steering s = behaviourSteering(e, makeMotionState(30.0, 1.0, 0.0, 0.0), world, random);

    const double d = std::sqrt(10.0 * 10.0 + 0.5 * 0.5);
    // Facing -x, the boulder at y = 0.5 is on the right, about -2.86 degrees. Clearing it
    // therefore turns left, to about +5.75.
    const double relative = std::atan2(0.5, -10.0) * 180.0 / kPi - 180.0;
    const double avoidAngle = relative + std::asin(1.5 / d) * 180.0 / kPi;
    const double weight = 1.0 / d;
    // The home vote has angle 0 and only dilutes the avoidance: 0.1 * 5.75 / 1.1 is about 0.52
    // degrees. Guards swerve far less than wanderers, whose obstacle factor is 100.
    EXPECT_NEAR(s.angle, weight * avoidAngle / (1.0 + weight), 1e-9);
}

TEST(Seek, AvoidsTheObjectAheadOrHeadsForTheVehicle) {
    const MotionState vehicle = makeMotionState(0.0, 20.0, 0.0, 0.0);
    const MotionState start = makeMotionState(0.0, 0.0, 0.0, 5.0);
    RandomSource random;

    const World open = martianWorld();
    EnemyState free = enemy(open, "seek", start, 10.0);
    const Steering toVehicle = behaviourSteering(free, vehicle, open, random);
    EXPECT_NEAR(toVehicle.angle, 90.0, 1e-12);

    const World blocked = martianWorld({boulder(10.0, 0.5, 1.0)});
    EnemyState seeker = enemy(blocked, "seek", start, 10.0);
    const Steering around = behaviourSteering(seeker, vehicle, blocked, random);
    const Steering expected = steerAround({{10.0, 0.5}, 1.4}, start, seeker.behaviour.turnModel);
    // Exact equality holds because seek does not blend: an object ahead replaces the vehicle as
    // the goal altogether.
    EXPECT_EQ(around.angle, expected.angle);
    EXPECT_EQ(around.throttle, expected.throttle);
    EXPECT_EQ(decideControl(around, blocked.martianParams).turn, -1);
}

// Non-numbers flow through the rules: a vehicle exactly on a standing enemy.
TEST(Behaviours, VehicleOnTopOfAStandingEnemyGivesBoundedControls) {
    const World world = martianWorld();
    // The distance to the vehicle is 0 here, so its direction is undefined. The guard still turns
    // round because home, 40 behind it, supplies a proper direction.
    const struct {
        const char* name;
        TurnState turn;
        AccelState accel;
    } cases[] = {{"pursue", 0, 0}, {"seek", 0, 1}, {"guard", 2, 1}};
    RandomSource random;
    for (const auto& c : cases) {
        std::vector<EnemyState> enemies{enemy(world, c.name, makeMotionState(40.0, 0.0, 0.0, 0.0), 10.0)};
        behaviourStep(enemies, makeMotionState(40.0, 0.0, 0.0, 0.0), world, random);
        EXPECT_EQ(enemies[0].control.turn, c.turn) << c.name;
        EXPECT_EQ(enemies[0].control.accel, c.accel) << c.name;
    }
}

TEST(BehaviourStep, DecidesEveryEnemyInOrderAndSharesTheRandomSource) {
    const World world = martianWorld();
    const MotionState vehicle = makeMotionState(0.0, 50.0, 0.0, 0.0);
    std::vector<EnemyState> enemies{
        enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 100.0),
        enemy(world, "seek", makeMotionState(0.0, 0.0, 0.0, 0.0), 100.0),
        enemy(world, "wander", makeMotionState(0.0, 0.0, 0.0, 0.0), 100.0),
    };
    RandomSource random;
    RandomSource reference;
    const double first = reference.nextUniform();
    // The seeker between the wanderers draws nothing, so the second uniform belongs to enemies[2].
    // Changing the order of enemies, or adding a draw, changes the outcome of a run with the same
    // source.
    const double second = reference.nextUniform();

    behaviourStep(enemies, vehicle, world, random);
    EXPECT_EQ(enemies[0].behaviour.wanderAngle, wanderStep(first));
    EXPECT_EQ(enemies[2].behaviour.wanderAngle, wanderStep(second));
    EXPECT_NE(enemies[0].behaviour.wanderAngle, enemies[2].behaviour.wanderAngle);
    EXPECT_EQ(enemies[1].control.turn, 2);  // the seeker turns hard left towards the vehicle
    EXPECT_EQ(enemies[1].control.accel, 1);
    EXPECT_EQ(random.nextNatural(), reference.nextNatural());
}

}  // namespace
