/*
 * Checks a spatial index over circular world objects against brute force. The ViewIndex tests
 * query the index directly: an answer may hold too many objects but must not miss one within
 * reach, and a null answer means the index declines to narrow the search. The IndexedSweep test
 * then drives two identical runs through one sequence of states, one with the plain sensorSweep
 * and one with the overload that takes SweepIndexes, and compares the results after each sweep.
 * Random engines have fixed seeds, and many circles sit within rounding distance of a limit, where
 * a slightly different formula would show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "protocol/sensor_view.h"
#include "protocol/view_index.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

VehicleParams viewParams(double front, double rear) {
    VehicleParams p;
    p.frontView = front;
    p.rearView = rear;
    return p;
}

WorldObject object(ObjectKind kind, double x, double y, double r) { return {kind, {{x, y}, r}}; }

// d - r from c to the circle, as the sweep computes it.
double gap(const Obstacle& circle, Point c) {
    // Keep this order of operations. Testing d <= reach + r instead can round differently, and the
    // tests place circles a single unit in the last place from the limit.
    const double dx = circle.pos.x - c.x;
    const double dy = circle.pos.y - c.y;
    return std::sqrt(dx * dx + dy * dy) - circle.r;
}

// A run over `world` as a run start builds it: martians, then the objects.
::Run runOver(const World& world, std::size_t martians) {
    ::Run run;
    // Only the address is stored, so the world must outlive the run.
    run.world = &world;
    for (std::size_t i = 0; i < martians; ++i) {
        EnemyState enemy;
        enemy.id = static_cast<std::int32_t>(i);
        run.enemies.push_back(enemy);
        run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), false});
    }
    for (std::size_t i = 0; i < world.objects.size(); ++i) {
        // The index restarts at 0 for objects, so it is a position in world.objects and not in
        // run.entities: after 30 martians, object 0 is entity 30.
        run.entities.push_back({entityKindOf(world.objects[i].kind), static_cast<std::uint32_t>(i), false});
    }
    return run;
}

std::vector<bool> flagsOf(const ::Run& run) {
    std::vector<bool> flags;
    for (const RunEntity& entity : run.entities) flags.push_back(entity.visible);
    return flags;
}

// Home, then craters and boulders at random over [-extent, extent]^2.
std::vector<WorldObject> scatter(std::mt19937& random, int count, double extent, double minRadius, double maxRadius) {
    std::uniform_real_distribution<double> place(-extent, extent);
    std::uniform_real_distribution<double> size(minRadius, maxRadius);
    std::bernoulli_distribution boulder(0.6);
    // Home takes index 0, so the result holds count + 1 objects.
    std::vector<WorldObject> objects{object(ObjectKind::Home, 0, 0, kHomeRadius)};
    for (int i = 0; i < count; ++i) {
        const double x = place(random);
        const double y = place(random);
        objects.push_back(object(boulder(random) ? ObjectKind::Boulder : ObjectKind::Crater, x, y, size(random)));
    }
    return objects;
}

}  // namespace

TEST(ViewIndex, OffersEveryObjectWithinReachAscendingOnce) {
    std::mt19937 random(11);
    std::vector<WorldObject> objects = scatter(random, 3000, 500, 0.2, 6);
    // Objects exactly at reach, and one unit in the last place either side of it.
    const Point c{37.5, -120.25};
    const double reach = 29;
    for (int i = 0; i < 200; ++i) {
        // 200 steps of 1.8 degrees go once round the full circle.
        const Point u = headingVector(i * 1.8);
        const double r = 0.5 + (i % 7);
        // Puts the near edge at reach: for i = 8, r is 1.5 and distance 30.5, then nudged down
        // because 8 % 3 is 2. Adding the centre rounds again, so the check below asks gap() which
        // side a circle landed on and does not rely on i % 3.
        double distance = reach + r;
        if (i % 3 == 1) distance = std::nextafter(distance, kInf);
        if (i % 3 == 2) distance = std::nextafter(distance, 0.0);
        objects.push_back(object(ObjectKind::Crater, c.x + distance * u.x, c.y + distance * u.y, r));
    }
    ViewIndex index(objects);
    std::uniform_real_distribution<double> place(-600, 600);
    // A negative reach can still match, because gap() is negative inside a circle: one unit from
    // the centre of a circle of radius 6 it is -5.
    std::uniform_real_distribution<double> reaches(-10, 80);
    for (int query = 0; query < 300; ++query) {
        // Query 0 aims at the ring of borderline circles. The random centres go out to 600, past
        // the objects' 500, so some queries start off the populated area.
        const Point centre = query == 0 ? c : Point{place(random), place(random)};
        const double queryReach = query == 0 ? reach : reaches(random);
        const std::vector<std::uint32_t>* found = index.candidates(centre, queryReach);
        ASSERT_NE(found, nullptr) << "query " << query;
        EXPECT_TRUE(std::is_sorted(found->begin(), found->end()));
        // is_sorted accepts equal neighbours, so duplicates need this separate check. The binary
        // search below relies on the sorted order.
        EXPECT_EQ(std::adjacent_find(found->begin(), found->end()), found->end());
        for (std::uint32_t i = 0; i < objects.size(); ++i) {
            // Tested in one direction only: extra candidates are allowed, a missing one is not.
            if (gap(objects[i].obstacle, centre) <= queryReach) {
                ASSERT_TRUE(std::binary_search(found->begin(), found->end(), i)) << "query " << query << " object " << i;
            }
        }
        // The grid has to save work: a short reach offers few of the objects.
        if (query > 0 && queryReach < 30) {
            // There are 3001 scattered objects and 200 on the ring, so the limit is 320. Query 0
            // is exempt because the ring was put at its reach on purpose.
            EXPECT_LT(found->size(), objects.size() / 10) << "query " << query;
        }
    }
}

TEST(ViewIndex, GivesUpOnlyWhenTheAnswerCannotBeBounded) {
    std::mt19937 random(5);
    ViewIndex index(scatter(random, 500, 100, 0.5, 3));
    EXPECT_EQ(index.candidates({kNaN, 0}, 10), nullptr);
    EXPECT_EQ(index.candidates({0, kInf}, 10), nullptr);
    EXPECT_EQ(index.candidates({0, 0}, kNaN), nullptr);
    EXPECT_EQ(index.candidates({0, 0}, kInf), nullptr);
    EXPECT_EQ(index.candidates({0, 0}, 1e6), nullptr);  // more cells than objects
    // An empty list is a definite answer, unlike null: a gap of -1e6 would need a radius of at
    // least a million.
    const std::vector<std::uint32_t>* none = index.candidates({0, 0}, -1e6);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->empty());
}

TEST(ViewIndex, AlwaysOffersObjectsOutsideTheGrid) {
    // Not-a-number and infinite circles, and one whose radius spans the map.
    const std::vector<WorldObject> objects{object(ObjectKind::Home, 0, 0, kHomeRadius),
                                           object(ObjectKind::Crater, kNaN, 0, 1),
                                           object(ObjectKind::Crater, 10, 10, 1),
                                           object(ObjectKind::Boulder, kInf, 5, 1),
                                           object(ObjectKind::Boulder, 20, 20, kNaN),
                                           object(ObjectKind::Crater, -30, 40, 1),
                                           object(ObjectKind::Boulder, 0, 20, 2000)};
    ViewIndex index(objects);
    const std::vector<std::uint32_t>* found = index.candidates({-30, 40}, 2);
    ASSERT_NE(found, nullptr);
    // Object 5 is at the query point and object 6 covers it. Objects 1, 3 and 4 have a NaN or
    // infinite gap, yet must be offered so that the caller decides. Home and object 2, 50 units
    // away, are left out. The unbounded objects must be merged in index order, not appended.
    EXPECT_EQ(*found, (std::vector<std::uint32_t>{1, 3, 4, 5, 6}));

    // Here no object has a finite position, so there is nothing to lay a grid over.
    ViewIndex onlyUnbounded({object(ObjectKind::Crater, kNaN, kNaN, 1), object(ObjectKind::Boulder, 1, kInf, 1)});
    found = onlyUnbounded.candidates({0, 0}, 5);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, (std::vector<std::uint32_t>{0, 1}));
}

// The sweep through the index against the plain sweep, on random worlds and
// a long random sequence of vehicle and martian states: flags and seen lists
// must agree after every sweep.
struct SweepCase {
    // Also becomes part of the test's name, so it must be unique and free of spaces and
    // punctuation.
    const char* name;
    double front;
    double rear;
    int objects = 2000;
    double extent = 400;
    double minRadius = 0.3;
    double maxRadius = 4;
    bool oddObjects = false;  // add not-a-number, infinite, negative and huge circles
    int farObjects = 0;       // circles at about +-1e300 beside the others
};

// Without this, GoogleTest would print the struct as raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class IndexedSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(IndexedSweep, MarksExactlyWhatThePlainSweepMarks) {
    const SweepCase& c = GetParam();
    std::mt19937 random(20261222);
    const ViewEllipse view = makeViewEllipse(viewParams(c.front, c.rear));
    std::uniform_real_distribution<double> place(-1.2 * c.extent, 1.2 * c.extent);
    std::uniform_real_distribution<double> angle(-180, 180);
    std::uniform_real_distribution<double> step(-20, 20);

    // Vehicle states, some of them with NaN or infinite parts.
    std::vector<MotionState> states;
    for (int i = 0; i < 150; ++i) {
        // Every third state is a short move from the one before and the others jump anywhere, so
        // the reused indexes meet both kinds of change.
        const Point at = i % 3 == 2 && !states.empty()
                             ? Point{states.back().pos.x + step(random), states.back().pos.y + step(random)}
                             : Point{place(random), place(random)};
        states.push_back(makeMotionState(at.x, at.y, angle(random), 0));
    }
    states.push_back(makeMotionState(kNaN, 3, 10, 0));
    states.push_back(makeMotionState(5, 3, kNaN, 0));
    states.push_back(makeMotionState(kInf, 3, 10, 0));
    // An ordinary state comes last, to show that the NaN and infinite ones before it leave no
    // lasting effect.
    states.push_back(makeMotionState(20, -7, 45, 0));

    std::vector<WorldObject> objects = scatter(random, c.objects, c.extent, c.minRadius, c.maxRadius);
    // For a few states, circles whose computed d - r from the ellipse centre
    // lies on either side of semiMajor and of semiMinor by a unit in the
    // last place.
    for (std::size_t s = 0; s < states.size(); s += 37) {
        // Picks states 0, 37, 74, 111 and 148, all from the finite random part, which adds 120
        // circles.
        const MotionState& v = states[s];
        const Point centre{v.pos.x + view.offset * v.heading.x, v.pos.y + view.offset * v.heading.y};
        for (int i = 0; i < 24; ++i) {
            const Point u = headingVector(angle(random));
            const double r = 0.5 + i % 4;
            // Should an axis be NaN, the circle's position becomes NaN too, and both sweeps still
            // have to agree on it.
            double distance = (i % 2 == 0 ? view.semiMajor : view.semiMinor) + r;
            if (i % 3 == 1) distance = std::nextafter(distance, kInf);
            // Stepping towards minus infinity goes down even if distance is zero or negative,
            // which stepping towards 0 would not.
            if (i % 3 == 2) distance = std::nextafter(distance, -kInf);
            const ObjectKind kind = i % 4 == 0 ? ObjectKind::Boulder : ObjectKind::Crater;
            objects.push_back(object(kind, centre.x + distance * u.x, centre.y + distance * u.y, r));
        }
    }
    if (c.oddObjects) {
        objects.push_back(object(ObjectKind::Crater, kNaN, 10, 1));
        objects.push_back(object(ObjectKind::Boulder, 15, -kInf, 2));
        objects.push_back(object(ObjectKind::Crater, -5, 5, kInf));
        objects.push_back(object(ObjectKind::Boulder, 3, 2, -1.5));
        // With extent 400 this is centred at x = 2800 with radius 2400, so its edge just touches
        // the map's border at x = 400. The next circle is centred far away but covers the whole
        // map.
        objects.push_back(object(ObjectKind::Crater, 7 * c.extent, 0, 6 * c.extent));
        objects.push_back(object(ObjectKind::Boulder, -1e9, 1e9, 1e12));
    }

    for (int i = 0; i < c.farObjects; ++i) {
        // Squaring a coordinate near 1e300 overflows a double to infinity. Half of these circles
        // are far away in x only, the rest in both x and y.
        const double side = i % 2 ? 1e300 : -1e300;
        objects.push_back(object(i % 3 ? ObjectKind::Boulder : ObjectKind::Crater, side * (1 + step(random) / 80),
                                 i % 4 < 2 ? side : step(random), 1 + i % 3));
    }
    World world;
    world.halfSize = c.extent;
    world.objects = objects;
    const std::size_t martians = 30;
    ::Run plain = runOver(world, martians);
    ::Run indexed = runOver(world, martians);
    // Built once, after the last object is added, from the same vector both runs refer to, so that
    // object numbers agree.
    SweepIndexes indexes(world.objects);

    for (std::size_t s = 0; s < states.size(); ++s) {
        for (std::size_t m = 0; m < martians; ++m) {
            const MotionState& v = states[s];
            // Even martians stay within 20 units of the vehicle on each axis, odd ones land
            // anywhere. The state is made once and copied to both runs, since drawing it twice
            // would give them different martians.
            const MotionState enemy =
                m % 2 == 0 ? makeMotionState(v.pos.x + step(random), v.pos.y + step(random), 0, 0)
                           : makeMotionState(place(random), place(random), 0, 0);
            plain.enemies[m].motion = enemy;
            indexed.enemies[m].motion = enemy;
        }
        plain.vehicle.motion = states[s];
        indexed.vehicle.motion = states[s];
        sensorSweep(plain, view);
        sensorSweep(indexed, view, indexes);
        // Neither run is rebuilt between states, so visibility flags carry over from one sweep to
        // the next, and entities that drop out of view are compared as well as new ones.
        ASSERT_EQ(indexed.seen, plain.seen) << "state " << s;
        ASSERT_EQ(flagsOf(indexed), flagsOf(plain)) << "state " << s;
    }
}

// Fields are filled by position, so a case that sets oddObjects or farObjects must restate the
// defaults before it. LongViewOverADenseMap has 4000 objects on 600 by 600, about one per 90
// square units against one per 320 by default. AllObjectsAtOnePoint has extent 0, which collapses
// the placement range and stacks the scattered objects on the origin. Negative radii make d - r
// larger than d.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexedSweep,
    testing::Values(SweepCase{"OrdinaryView", 50, 8}, SweepCase{"CircularView", 12, 12},
                    SweepCase{"PointView", 0, 0}, SweepCase{"LongViewOverADenseMap", 150, 40, 4000, 300},
                    SweepCase{"ViewOverTheWholeMap", 5000, 5000},
                    SweepCase{"OppositeSignViewsNaNSemiMinor", 30, -4},
                    SweepCase{"NegativeViews", -6, -3}, SweepCase{"NaNView", kNaN, 8},
                    SweepCase{"InfiniteView", kInf, 8},
                    SweepCase{"OddObjects", 50, 8, 2000, 400, 0.3, 4, true},
                    SweepCase{"OddObjectsInfiniteView", kInf, 8, 500, 400, 0.3, 4, true},
                    SweepCase{"LargeRadii", 40, 10, 1500, 400, 0.1, 90},
                    SweepCase{"AllObjectsAtOnePoint", 50, 8, 300, 0, 1, 1},
                    SweepCase{"FarObjects", 50, 8, 2000, 400, 0.3, 4, false, 200},
                    SweepCase{"FarObjectsUnboundedView", 1e300, 1e300, 1000, 400, 0.3, 4, false, 200},
                    SweepCase{"NegativeRadii", 60, 20, 2000, 100, -5, -1}),
    [](const testing::TestParamInfo<SweepCase>& info) { return info.param.name; });
