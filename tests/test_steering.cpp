/*
 * Checks how a mover picks its turn angle and throttle, and which obstacle it sees ahead. A turn
 * model holds inverse turn rates, and `throttleFor` uses them to weigh the time to reach a point
 * against the time to turn towards it. `steerTo` and `steerAround` derive an angle, positive to
 * the left, and their throttles follow the same rule, so a change to it shows in several tests.
 * `lookAhead` is tested apart, on lists of world objects.
 */
#include "sim/steering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the two rates that the turn model holds. They keep the sums easy: 45 degrees at the normal
// rate and 90 degrees at the hard rate both take 1.5 seconds.
TurnModel martianTurns() {
    VehicleParams params;
    params.turn = 30.0;
    params.hardTurn = 60.0;
    return makeTurnModel(params);
}

TEST(MakeTurnModel, HoldsTheInverseTurnRatesAndTheHardTurn) {
    const TurnModel model = martianTurns();
    EXPECT_EQ(model.invTurn, 1.0 / 30.0);
    EXPECT_EQ(model.invHardTurn, 1.0 / 60.0);
    EXPECT_EQ(model.hardTurn, 60.0);
}

struct ThrottleCase {
    std::string name;
    double angle;
    double distance;
    double speed;
    double expected;
};

// Speed 1 makes the time to arrive equal the distance; turn 30, hard turn 60.
TEST(ThrottleFor, ComparesArrivalWithTurningTime) {
    // Arriving later than 1.5 times the turning time accelerates, later than the turning time
    // itself rolls, and anything else brakes. A 45 degree turn takes 1.5 s and its margin ends at
    // 2.25 s, so 3 gives 1, 2 gives 0 and 1.5 gives -1. At 59 degrees the normal rate needs 1.97
    // s, so 2 rolls; the hard rate would need 0.98 s and accelerate.
    const std::vector<ThrottleCase> cases = {
        {"standing mover always accelerates", 170.0, 0.001, 0.09, 1.0},
        {"standing mover even for a non-number angle", kNaN, 1.0, 0.0, 1.0},
        {"plenty of time for a normal turn", 45.0, 3.0, 1.0, 1.0},
        {"enough time but no margin rolls", 45.0, 2.0, 1.0, 0.0},
        {"arrival exactly at turning time brakes", 45.0, 1.5, 1.0, -1.0},
        {"hard turn uses the hard rate: rolls", 90.0, 2.0, 1.0, 0.0},
        {"hard turn uses the hard rate: accelerates", 90.0, 2.3, 1.0, 1.0},
        {"angle just below the hard rate uses the normal rate", 59.0, 2.0, 1.0, 0.0},
        {"sharp right turn needs no turning time", -170.0, 0.001, 5.0, 1.0},
        {"tiny left angle needs no turning time", 0.05, 0.001, 5.0, 1.0},
        {"zero distance never arrives later than zero turning", 0.0, 0.0, 5.0, -1.0},
        {"non-number angle brakes once moving", kNaN, 100.0, 5.0, -1.0},
    };
    const TurnModel model = martianTurns();
    for (const ThrottleCase& c : cases) {
        const MotionState mover = makeMotionState(0.0, 0.0, 0.0, c.speed);
        EXPECT_EQ(throttleFor(c.angle, c.distance, mover, model), c.expected) << c.name;
    }
}

// The rule with other turn rates: a rate of 0 makes every turn take
// forever, a negative one makes the turning time negative. Each case is
// one outcome of the rule's comparisons.
TEST(ThrottleFor, FollowsTheRuleWithAnyTurnRates) {
    struct RatesCase {
        std::string name;
        double turn;
        double angle;
        double distance;
        double speed;
        double expected;
    };
    // A zero rate has an infinite inverse, so for 45 degrees even an arrival after 1e9 seconds is
    // too soon. The 0.05 degree row shows that a tiny angle counts as zero time and is not
    // multiplied out, which would give infinity too.
    const std::vector<RatesCase> cases = {
        {"zero rate: a turn is never made in time", 0.0, 45.0, 1e9, 1.0, -1.0},
        {"zero rate: a tiny angle still needs no time", 0.0, 0.05, 1.0, 1.0, 1.0},
        {"zero rate: standing still accelerates", 0.0, 45.0, 1.0, 0.0, 1.0},
        {"negative rate: any arrival is in time", -30.0, 45.0, 0.0, 1.0, 1.0},
        // Turning time -1.5: -2 is after 1.5 times it but not after it.
        {"negative rate: after the margin only", -30.0, 45.0, -2.0, 1.0, 1.0},
        {"speed not a number brakes", 30.0, 45.0, 10.0, kNaN, -1.0},
    };
    for (const RatesCase& c : cases) {
        VehicleParams params;
        params.turn = c.turn;
        params.hardTurn = 60.0;
        const MotionState mover = makeMotionState(0.0, 0.0, 0.0, c.speed);
        EXPECT_EQ(throttleFor(c.angle, c.distance, mover, makeTurnModel(params)), c.expected) << c.name;
    }
}

struct SteerToCase {
    Point target;
    double dir;
    double angle;
    double throttle;
};

TEST(SteerTo, TurnsTowardsTheTargetWithTheThrottleRule) {
    // At speed 5, (10, 10) is 14.14 away, 2.83 s against a 1.5 s turn, and accelerates; (3, 3) is
    // 0.85 s away and brakes. The sign of a zero y decides between bearing 180 and -180, and with
    // it the throttle, since a turn to the right counts as no turning time.
    const std::vector<SteerToCase> cases = {
        {{10.0, 10.0}, 0.0, 45.0, 1.0},
        {{3.0, 3.0}, 0.0, 45.0, -1.0},
        {{-10.0, 1.0}, 0.0, 174.28940686250036, -1.0},
        {{10.0, -10.0}, 0.0, -45.0, 1.0},
        // Both ends of [-180, 180] are kept as they are.
        {{-10.0, 0.0}, 0.0, 180.0, -1.0},
        {{-10.0, -0.0}, 0.0, -180.0, 1.0},
        // Bearing -180 seen from dir 1 is -181: brought to +179.
        {{-10.0, -0.0}, 1.0, 179.0, -1.0},
        // Bearing 180 seen from dir -1 is 181: brought to -179.
        {{-10.0, 0.0}, -1.0, -179.0, 1.0},
    };
    const TurnModel model = martianTurns();
    for (const SteerToCase& c : cases) {
        const MotionState mover = makeMotionState(0.0, 0.0, c.dir, 5.0);
        double distance = 0.0;
        const Steering s = steerTo(c.target, mover, model, distance);
        EXPECT_NEAR(s.angle, c.angle, 1e-12) << c.target.x << "," << c.target.y << " dir " << c.dir;
        EXPECT_EQ(s.throttle, c.throttle) << c.target.x << "," << c.target.y << " dir " << c.dir;
        EXPECT_DOUBLE_EQ(distance, std::hypot(c.target.x, c.target.y));
    }
}

TEST(SteerTo, MeasuresFromTheMoversPositionAndDirection) {
    const MotionState mover = makeMotionState(100.0, -50.0, 90.0, 5.0);
    // Seen from the mover the target is at (10, 10), a bearing of 45; minus the direction 90 that
    // gives -45. Taking the target's coordinates as they stand would give about -110.
    const Steering s = steerTo({110.0, -40.0}, mover, martianTurns());
    EXPECT_NEAR(s.angle, -45.0, 1e-12);
    EXPECT_EQ(s.throttle, 1.0);
}

TEST(SteerAround, AimsPastTheNearEdgeOfTheGrownCircle) {
    const TurnModel model = martianTurns();
    const MotionState mover = makeMotionState(0.0, 0.0, 0.0, 5.0);

    // The radius grows by 0.1 to 1.5. The centre is 10.198 away at bearing 11.310, and asin(1.5 /
    // 10.198) is 8.458 degrees, which leaves 2.852.
    const Steering left = steerAround({{10.0, 2.0}, 1.4}, mover, model);
    EXPECT_NEAR(left.angle, 2.8518, 5e-5);
    EXPECT_EQ(left.throttle, 1.0);

    const Steering right = steerAround({{10.0, -2.0}, 1.4}, mover, model);
    // Compared exactly: the mirrored circle has to give the mirrored angle without a rounding
    // difference.
    EXPECT_EQ(right.angle, -left.angle);
    EXPECT_EQ(right.throttle, 1.0);
}

TEST(SteerAround, PassesACircleDeadAheadOnItsLeft) {
    // At bearing 0 neither edge is nearer, so the tie goes to the positive angle, here asin(0.15),
    // about 8.63 degrees.
    const Steering s = steerAround({{10.0, 0.0}, 1.4}, makeMotionState(0.0, 0.0, 0.0, 5.0), martianTurns());
    EXPECT_NEAR(s.angle, std::asin(1.5 / 10.0) * 180.0 / kPi, 1e-12);
}

TEST(SteerAround, WithinTheClearanceGivesNoAngleAndBrakes) {
    // Grown radius 2.1 exceeds the distance 2.
    const Steering s = steerAround({{2.0, 0.0}, 2.0}, makeMotionState(0.0, 0.0, 0.0, 5.0), martianTurns());
    // The sine would have to be 1.05, which no real angle has, so the result is NaN. NaN is
    // unequal even to itself, hence isnan; comparisons with it are false too, which leaves braking
    // as the throttle.
    EXPECT_TRUE(std::isnan(s.angle));
    EXPECT_EQ(s.throttle, -1.0);
}

WorldObject object(ObjectKind kind, double x, double y, double r) { return {kind, {{x, y}, r}}; }
WorldObject home() { return object(ObjectKind::Home, 0.0, 0.0, kHomeRadius); }
WorldObject crater(double x, double y, double r) { return object(ObjectKind::Crater, x, y, r); }
WorldObject boulder(double x, double y, double r) { return object(ObjectKind::Boulder, x, y, r); }

struct LookAheadCase {
    std::string name;
    std::vector<WorldObject> objects;
    MotionState mover;
    std::optional<Obstacle> expected;
};

TEST(LookAhead, FindsTheFirstObjectWithinFiveSeconds) {
    const MotionState east = makeMotionState(0.0, 0.0, 0.0, 5.0);  // range 25
    MotionState stopped = east;
    stopped.speed = 0.0;
    MotionState noHeading = east;
    noHeading.heading = {0.0, 0.0};
    // Two craters mirrored about the ray: exactly the same first crossing.
    const WorldObject upper = crater(10.0, 1.0, 2.0);
    const WorldObject lower = crater(10.0, -1.0, 2.0);
    // Summed the way a boulder of radius 1.6 is grown, so that crater and boulder meet the ray at
    // the same distance. A difference in the last bit would break the tie.
    const double grown = 1.6 + 0.4;

    // The range is measured to the point of entry, not to the centre: a circle at 26 with radius 1
    // is entered at 25 and counts, one at 26.5 is entered at 25.5 and does not. In the tie of home
    // and crater both centres lie 3 from the ray and both radii are 5.4, so the entries are equal.
    const std::vector<LookAheadCase> cases = {
        {"nothing to hit", {}, east, std::nullopt},
        {"home grows to 5.4 about the origin", {home()}, makeMotionState(20.0, 0.0, 180.0, 5.0),
         Obstacle{{0.0, 0.0}, 5.4}},
        {"crater as it is", {crater(10.0, 0.5, 1.0)}, east, Obstacle{{10.0, 0.5}, 1.0}},
        {"boulder grows by 0.4", {boulder(10.0, 0.5, 1.0)}, east, Obstacle{{10.0, 0.5}, 1.4}},
        {"circle beside the ray is missed", {crater(10.0, 5.0, 1.0)}, east, std::nullopt},
        {"circle behind is ignored", {crater(-10.0, 0.0, 1.0)}, east, std::nullopt},
        {"entry exactly at the range counts", {crater(26.0, 0.0, 1.0)}, east, Obstacle{{26.0, 0.0}, 1.0}},
        {"entry beyond the range does not", {crater(26.5, 0.0, 1.0)}, east, std::nullopt},
        {"mover inside a circle does not see it", {crater(1.0, 0.0, 3.0)}, east, std::nullopt},
        {"nearest entry wins over list order", {crater(20.0, 0.0, 1.0), boulder(10.0, 0.0, 1.0)}, east,
         Obstacle{{10.0, 0.0}, 1.4}},
        {"equal entry: earlier crater wins", {upper, lower}, east, upper.obstacle},
        {"equal entry: earlier crater wins, swapped", {lower, upper}, east, lower.obstacle},
        {"equal entry: crater before boulder", {crater(10.0, 1.0, grown), boulder(10.0, -1.0, 1.6)}, east,
         Obstacle{{10.0, 1.0}, grown}},
        {"equal entry: home before crater", {home(), crater(0.0, 6.0, 5.4)},
         makeMotionState(10.0, 3.0, 180.0, 5.0), Obstacle{{0.0, 0.0}, 5.4}},
        {"speed 0 sees a circle touched at t = 0", {crater(2.0, 0.0, 2.0)}, stopped,
         Obstacle{{2.0, 0.0}, 2.0}},
        {"speed 0 sees nothing further", {crater(3.0, 0.0, 2.0)}, stopped, std::nullopt},
        {"zero heading sees nothing", {crater(3.0, 0.0, 2.0)}, noHeading, std::nullopt},
    };
    for (const LookAheadCase& c : cases) {
        const std::optional<Obstacle> hit = lookAhead(c.objects, c.mover);
        ASSERT_EQ(hit.has_value(), c.expected.has_value()) << c.name;
        if (!hit) continue;
        // Compared exactly: the centre must come back unchanged, and only the radius may have
        // grown.
        EXPECT_EQ(hit->pos.x, c.expected->pos.x) << c.name;
        EXPECT_EQ(hit->pos.y, c.expected->pos.y) << c.name;
        EXPECT_EQ(hit->r, c.expected->r) << c.name;
    }
}

}  // namespace
