/*
 * Checks one physics step of a mover, and long runs of such steps, against values worked out by
 * hand. Each test turns VehicleParams into a MotionModel, then passes a state, a control of turn
 * and accel, the model and kPhysicsDt to advanceMotion. The returned state is examined or fed back
 * in as the next start. Tolerances are used where rounding may differ, and exact or bitwise
 * comparison where a value must be carried over or recomputed identically.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "sim/motion.h"

namespace {

// The expected numbers below depend on these values. Acceleration balances drag at maxSpeed, so
// the drag factor is 2 / 10^2 = 0.02. One step of 0.01 turns by 30 * 0.01 = 0.3 or 100 * 0.01 = 1
// degree.
VehicleParams testParams() {
    VehicleParams p;
    p.maxSpeed = 10.0;
    p.accel = 2.0;
    p.brake = 4.0;
    p.turn = 30.0;
    p.hardTurn = 100.0;
    return p;
}

MotionState stateAt(double x, double y, double dir, double speed) {
    return makeMotionState(x, y, dir, speed);
}

}  // namespace

// Speed becomes 5 + (2 - 0.02 * 25) * 0.01 = 5.015, and the distance is the mean speed times the
// step, 5.0075 * 0.01 = 0.050075. The move follows the mean of the old and new heading: x is
// 0.050075 * (1 + 0.9999862922) / 2 = 0.0500746568.
TEST(AdvanceMotion, WorkedStepTurningLeftWhileAccelerating) {
    const MotionModel model = makeMotionModel(testParams());
    const MotionState next = advanceMotion(stateAt(0, 0, 0, 5.0), {+1, +1}, model, kPhysicsDt);
    EXPECT_NEAR(next.speed, 5.015, 1e-12);
    EXPECT_NEAR(next.dir, 0.3, 1e-12);
    EXPECT_NEAR(next.heading.x, 0.9999862922, 1e-9);
    EXPECT_NEAR(next.heading.y, 0.0052359638, 1e-9);
    EXPECT_NEAR(next.pos.x, 0.0500746568, 1e-9);
    EXPECT_NEAR(next.pos.y, 0.0001310954, 1e-9);
}

struct SpeedCase {
    const char* name;
    AccelState accel;
    double speed;
    double expectedSpeed;
    double expectedDistance;  // along +x, the heading
};

// Found by GoogleTest through its argument type, so that a failure shows the case by name and not
// as raw bytes.
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class SpeedLaw : public testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedLaw, NewSpeedAndDistanceAlongHeading) {
    const SpeedCase& c = GetParam();
    const MotionModel model = makeMotionModel(testParams());
    const MotionState next = advanceMotion(stateAt(3, 4, 0, c.speed), {0, c.accel}, model, kPhysicsDt);
    EXPECT_NEAR(next.speed, c.expectedSpeed, 1e-12);
    // A stop must give plain zero: -0.0 would pass the comparison above, since it equals 0.0.
    EXPECT_FALSE(std::signbit(next.speed));
    EXPECT_NEAR(next.pos.x - 3, c.expectedDistance, 1e-12);
    EXPECT_EQ(next.pos.y, 4.0);
}

// The case name also becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedLaw,
    testing::Values(
        // 0 + 2 * 0.01; moves (0 + 0.02) / 2 * 0.01
        SpeedCase{"FromRestAccelerating", +1, 0.0, 0.02, 0.0001},
        // 0.03 - 4 * 0.01 < 0: stops exactly, covering half the old speed's step
        SpeedCase{"BrakingBelowOneStepStops", -1, 0.03, 0.0, 0.00015},
        SpeedCase{"BrakingAtRestStaysAtRest", -1, 0.0, 0.0, 0.0},
        // 5 - 0.02 * 25 * 0.01; moves (5 + 4.995) / 2 * 0.01
        SpeedCase{"RollingSlowsOnlyByDrag", 0, 5.0, 4.995, 0.049975},
        SpeedCase{"RollingAtRestDoesNotMove", 0, 0.0, 0.0, 0.0}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

TEST(AdvanceMotion, SpeedApproachesMaxSpeedFromEitherSideWithoutCrossing) {
    const MotionModel model = makeMotionModel(testParams());
    // From 0 the speed climbs toward 10. From 15 it falls even under acceleration, because drag
    // outweighs it: 2 - 0.02 * 225 = -2.5. Equality is allowed in the loop, since near the limit a
    // step may no longer change the rounded value.
    for (const double start : {0.0, 15.0}) {
        MotionState s = stateAt(0, 0, 0, start);
        for (int step = 0; step < 3000; ++step) {
            const MotionState next = advanceMotion(s, {0, +1}, model, kPhysicsDt);
            if (start < 10.0) {
                ASSERT_GE(next.speed, s.speed) << "step " << step;
                ASSERT_LE(next.speed, 10.0) << "step " << step;
            } else {
                ASSERT_LE(next.speed, s.speed) << "step " << step;
                ASSERT_GE(next.speed, 10.0) << "step " << step;
            }
            s = next;
        }
        EXPECT_NEAR(s.speed, 10.0, 1e-3) << "from " << start;
    }
}

struct TurnCase {
    TurnState turn;
    double expectedDir;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << "turn " << c.turn; }

class TurnLaw : public testing::TestWithParam<TurnCase> {};

TEST_P(TurnLaw, EachStateTurnsByItsRateAndStoppedMoverStaysPut) {
    const TurnCase& c = GetParam();
    const MotionModel model = makeMotionModel(testParams());
    // Rolling and braking both leave a stopped mover at speed 0, so turning can be checked without
    // any travel. Accelerating would move it.
    for (const AccelState accel : {0, -1}) {
        const MotionState next = advanceMotion(stateAt(7, -2, 0, 0.0), {c.turn, accel}, model, kPhysicsDt);
        EXPECT_NEAR(next.dir, c.expectedDir, 1e-12);
        const Point h = headingVector(next.dir);
        // Exact equality requires the new heading to come from the new direction through
        // headingVector, not from rotating the old vector, which would gather rounding errors.
        EXPECT_EQ(next.heading.x, h.x);
        EXPECT_EQ(next.heading.y, h.y);
        EXPECT_EQ(next.pos.x, 7.0);
        EXPECT_EQ(next.pos.y, -2.0);
        EXPECT_EQ(next.speed, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnLaw,
                         testing::Values(TurnCase{-2, -1.0}, TurnCase{-1, -0.3}, TurnCase{+1, 0.3},
                                         TurnCase{+2, 1.0}),
                         [](const testing::TestParamInfo<TurnCase>& info) {
                             // A minus sign is not allowed in a test name, so the sign is spelt
                             // out: -2 becomes TurnMinus2.
                             return "Turn" + std::string(info.param.turn < 0 ? "Minus" : "Plus") +
                                    std::to_string(std::abs(info.param.turn));
                         });

TEST(AdvanceMotion, TurningPastOneEightyWrapsToNegative) {
    VehicleParams p = testParams();
    p.hardTurn = 1000.0;
    const MotionState next = advanceMotion(stateAt(0, 0, 179, 1.0), {+2, 0}, makeMotionModel(p), kPhysicsDt);
    // 179 + 1000 * 0.01 = 189, and 189 - 360 = -171.
    EXPECT_EQ(next.dir, -171.0);
    EXPECT_EQ(next.heading.x, headingVector(-171.0).x);
    EXPECT_EQ(next.heading.y, headingVector(-171.0).y);
}

TEST(AdvanceMotion, StraightAheadCarriesDirAndHeadingBitForBit) {
    // Neither a normalised dir nor a heading that matches it: a straight step
    // must not recompute or renormalise either.
    MotionState s;
    s.dir = 200.0;
    s.heading = {0.6000000000000001, 0.7999999999999999};
    s.speed = 2.0;
    const MotionState next = advanceMotion(s, {0, +1}, makeMotionModel(testParams()), kPhysicsDt);
    EXPECT_EQ(std::memcmp(&next.dir, &s.dir, sizeof s.dir), 0);
    EXPECT_EQ(std::memcmp(&next.heading, &s.heading, sizeof s.heading), 0);
    // The position must come from the stored heading; one derived from the direction of 200
    // degrees would point elsewhere.
    const double distance = (2.0 + next.speed) / 2 * kPhysicsDt;
    EXPECT_EQ(next.pos.x, s.heading.x * distance);
    EXPECT_EQ(next.pos.y, s.heading.y * distance);
}

// With maxSpeed 0 no finite drag factor can balance a non-zero acceleration, so dividing by its
// square would bring infinity or NaN into the state. The test wants the mover to stand still and
// its position to stay finite, whatever the sign of accel.
TEST(AdvanceMotion, ZeroMaxSpeedGivesAMoverThatCannotGatherSpeed) {
    for (const double accel : {2.0, 0.0, -2.0}) {
        VehicleParams p = testParams();
        p.maxSpeed = 0.0;
        p.accel = accel;
        const MotionModel model = makeMotionModel(p);
        for (const double start : {0.0, 3.0}) {
            MotionState s = stateAt(1, 1, 0, start);
            for (int step = 0; step < 100; ++step) s = advanceMotion(s, {+1, +1}, model, kPhysicsDt);
            EXPECT_EQ(s.speed, 0.0) << "accel " << accel << " start " << start;
            EXPECT_TRUE(std::isfinite(s.pos.x) && std::isfinite(s.pos.y));
            // Allows the travel of a single step that ends at rest: from speed 3 that is 3 / 2 *
            // 0.01 = 0.015. A mover that took longer to stop would go further.
            EXPECT_LE(std::hypot(s.pos.x - 1, s.pos.y - 1), start / 2 * kPhysicsDt + 1e-12);
        }
    }
}
