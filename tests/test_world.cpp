#include "world/world.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace {

struct AngleCase {
    double in;
    double out;
};

void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.in << " -> " << c.out; }

class NormalizeAngleTest : public testing::TestWithParam<AngleCase> {};

TEST_P(NormalizeAngleTest, BringsIntoClosedInterval) {
    EXPECT_EQ(normalizeAngle(GetParam().in), GetParam().out) << "angle " << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Ordinary, NormalizeAngleTest,
    testing::Values(
        // Both ends belong to the interval; each side is approached from its own direction.
        AngleCase{180.0, 180.0}, AngleCase{-180.0, -180.0}, AngleCase{540.0, 180.0}, AngleCase{-540.0, -180.0},
        AngleCase{181.0, -179.0}, AngleCase{-181.0, 179.0}, AngleCase{0.0, 0.0}, AngleCase{360.0, 0.0},
        AngleCase{-360.0, 0.0}, AngleCase{719.75, -0.25}, AngleCase{-190.0, 170.0}, AngleCase{450.0, 90.0}));

// Far from the interval the result is still the one repeated +-360 gives:
// every such step is exact for these magnitudes.
INSTANTIATE_TEST_SUITE_P(Large, NormalizeAngleTest,
                         testing::Values(AngleCase{1000000.5, -79.5}, AngleCase{-1000000.5, 79.5},
                                         AngleCase{2000000.5, -159.5}, AngleCase{1e17, -80.0},
                                         AngleCase{-1e17, 80.0}));

TEST(NormalizeAngle, EndsWithBoundedResultForExtremeValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double d : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300, -1e300,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()}) {
        const double r = normalizeAngle(d);
        // NaN compares false, so it counts as bounded; an infinity does not.
        EXPECT_FALSE(std::fabs(r) > 180.0) << "angle " << d << " gave " << r;
    }
}

// Within +-540 the angle takes at most one step, chosen without a branch;
// it must be the step the loop takes, to the bit (-0 stays -0), also next
// to the ends of the interval and of the range where the choice applies.
TEST(NormalizeAngle, NearTheIntervalMatchesRepeatedStepsBitForBit) {
    const auto byRepeatedSteps = [](double d) {
        while (d < -180.0) d += 360.0;
        while (d > 180.0) d -= 360.0;
        return d;
    };
    std::vector<double> angles = {-0.0, 0.0};
    for (const double edge : {-540.0, -360.0, -180.0, 180.0, 360.0, 540.0}) {
        double below = edge;
        double above = edge;
        for (int i = 0; i < 3; ++i) {
            angles.push_back(below = std::nextafter(below, -1e9));
            angles.push_back(above = std::nextafter(above, 1e9));
        }
        angles.push_back(edge);
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> anywhere(-541.0, 541.0);
    for (int i = 0; i < 2000; ++i) angles.push_back(anywhere(random));
    for (const double d : angles) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(normalizeAngle(d)), std::bit_cast<std::uint64_t>(byRepeatedSteps(d)))
            << "angle " << d;
    }
}

TEST(HeadingVector, PointsAlongTheAngle) {
    EXPECT_EQ(headingVector(0.0).x, 1.0);
    EXPECT_EQ(headingVector(0.0).y, 0.0);
    EXPECT_EQ(headingVector(90.0).y, 1.0);
    EXPECT_NEAR(headingVector(90.0).x, 0.0, 1e-15);
    EXPECT_EQ(headingVector(180.0).x, -1.0);
    EXPECT_NEAR(headingVector(-90.0).y, -1.0, 1e-15);
}

// Results are compared to the bit elsewhere, so the angle must be turned
// into radians as (d * pi) / 180: at 3 degrees d * (pi / 180) gives another
// cosine or sine, at 33 degrees (d / 180) * pi does.
TEST(HeadingVector, RadiansAreDegreesTimesPiOver180InThatOrder) {
    for (double d : {3.0, 33.0}) {
        const double theta = d * kPi / 180.0;
        EXPECT_EQ(headingVector(d).x, std::cos(theta)) << d;
        EXPECT_EQ(headingVector(d).y, std::sin(theta)) << d;
    }
}

TEST(MakeMotionState, NormalisesDirButTakesHeadingFromTheAngleAsWritten) {
    const MotionState s = makeMotionState(1.5, -2.5, 450.0, 3.25);
    EXPECT_EQ(s.pos.x, 1.5);
    EXPECT_EQ(s.pos.y, -2.5);
    EXPECT_EQ(s.dir, 90.0);
    EXPECT_EQ(s.speed, 3.25);
    // cos(450 deg) and cos(90 deg) differ in the last bits.
    ASSERT_NE(headingVector(450.0).x, headingVector(90.0).x);
    EXPECT_EQ(s.heading.x, headingVector(450.0).x);
    EXPECT_EQ(s.heading.y, headingVector(450.0).y);
}

TEST(MakeMotionState, NegativeAngleBeyondTheInterval) {
    const MotionState s = makeMotionState(0.0, 0.0, -190.0, 0.0);
    EXPECT_EQ(s.dir, 170.0);
    EXPECT_EQ(s.heading.x, headingVector(-190.0).x);
    EXPECT_EQ(s.heading.y, headingVector(-190.0).y);
    EXPECT_NEAR(s.heading.x, std::cos(170.0 * kPi / 180.0), 1e-15);
}

}  // namespace
