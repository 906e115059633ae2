#include "sim/obstacle_index.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "sim/steering.h"

namespace {

struct Checked {
    int queries = 0;
    int hits = 0;
    int ties = 0;    // queries whose first crossing is shared by two objects
    int inside = 0;  // queries from within some circle
};

// Whether two objects share the smallest crossing within range.
bool firstCrossingTied(const std::vector<WorldObject>& objects, const MotionState& mover) {
    double best = std::numeric_limits<double>::infinity();
    int count = 0;
    for (const WorldObject& object : objects) {
        const double t = firstCrossing(lookAheadCircle(object), mover);
        if (!(0 <= t && t <= lookAheadRange(mover))) continue;
        if (t < best) {
            best = t;
            count = 1;
        } else if (t == best) {
            ++count;
        }
    }
    return count > 1;
}

bool insideSome(const std::vector<WorldObject>& objects, const MotionState& mover) {
    for (const WorldObject& object : objects) {
        const Obstacle c = lookAheadCircle(object);
        const double dx = mover.pos.x - c.pos.x;
        const double dy = mover.pos.y - c.pos.y;
        if (dx * dx + dy * dy < c.r * c.r) return true;
    }
    return false;
}

void expectSameAnswer(const std::vector<WorldObject>& objects, const ObstacleIndex& index,
                      const MotionState& mover, Checked& checked) {
    const std::optional<Obstacle> expected = lookAhead(objects, mover);
    const std::optional<Obstacle> actual = index.lookAhead(mover);
    ++checked.queries;
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << "mover " << mover.pos.x << "," << mover.pos.y << " heading " << mover.heading.x << ","
        << mover.heading.y << " speed " << mover.speed;
    if (!expected) return;
    ++checked.hits;
    if (firstCrossingTied(objects, mover)) ++checked.ties;
    if (insideSome(objects, mover)) ++checked.inside;
    // Bit for bit: a circle at -0.0 is not the one at 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual->pos.x), std::bit_cast<std::uint64_t>(expected->pos.x));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual->pos.y), std::bit_cast<std::uint64_t>(expected->pos.y));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(actual->r), std::bit_cast<std::uint64_t>(expected->r));
}

// Random maps with home first, then craters, then boulders. Some objects come
// in pairs mirrored about the x axis or about the diagonal y = x, so that
// movers on that line heading along it meet both at exactly the same t; some
// are exact duplicates. A diagonal pair spans different rows of cells, so the
// grid may offer the later-listed one first.
std::vector<WorldObject> randomMap(std::mt19937_64& rng, double halfSize, int count) {
    std::uniform_real_distribution<double> coordinate(-halfSize, halfSize);
    std::uniform_real_distribution<double> radius(0.1, 8.0);
    std::uniform_int_distribution<int> shape(0, 9);
    std::vector<WorldObject> objects{{ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}}};
    const int craters = count * 2 / 3;
    while (static_cast<int>(objects.size()) < count) {
        const ObjectKind kind = static_cast<int>(objects.size()) <= craters ? ObjectKind::Crater : ObjectKind::Boulder;
        const Obstacle circle{{coordinate(rng), coordinate(rng)}, radius(rng)};
        objects.push_back({kind, circle});
        const int form = shape(rng);
        if (form < 3) objects.push_back({kind, {{circle.pos.x, -circle.pos.y}, circle.r}});
        if (form == 3) objects.push_back({kind, circle});
        if (form == 4) objects.push_back({kind, {{circle.pos.x, 0.0}, circle.r}});
        if (form == 5 || form == 6) objects.push_back({kind, {{circle.pos.y, circle.pos.x}, circle.r}});
    }
    return objects;
}

std::vector<MotionState> randomMovers(std::mt19937_64& rng, const std::vector<WorldObject>& objects,
                                      double halfSize, int count) {
    std::uniform_real_distribution<double> coordinate(-halfSize, halfSize);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double speeds[] = {0.0, 0.05, 1.0, 4.0, 10.0, 40.0, 1e5};
    std::vector<MotionState> movers;
    for (int i = 0; i < count; ++i) {
        MotionState m = makeMotionState(coordinate(rng), coordinate(rng), angle(rng), 0.0);
        m.speed = speeds[rng() % std::size(speeds)];
        const Obstacle& near = objects[rng() % objects.size()].obstacle;
        switch (rng() % 6) {
            case 0:  // on the x axis heading exactly along it
                m.pos.y = 0.0;
                m.heading = {rng() % 2 ? 1.0 : -1.0, 0.0};
                break;
            case 1:  // inside or close to an object
                m.pos = {near.pos.x + (unit(rng) - 0.5) * 2.5 * near.r, near.pos.y + (unit(rng) - 0.5) * 2.5 * near.r};
                break;
            case 2:  // exactly on the rim of an object, facing its centre
                m.pos = {near.pos.x - near.r, near.pos.y};
                m.heading = {1.0, 0.0};
                break;
            case 4:  // on the diagonal heading along it
                m.pos.y = m.pos.x;
                m.heading = rng() % 2 ? Point{1.0, 1.0} : Point{-1.0, -1.0};
                break;
            case 3:  // a heading that is not of unit length
                m.heading = {m.heading.x * 3.0, m.heading.y * 3.0};
                break;
            default:
                break;
        }
        movers.push_back(m);
    }
    return movers;
}

TEST(ObstacleIndex, AnswersExactlyAsThePlainScanOnRandomMaps) {
    std::mt19937_64 rng(7);
    Checked checked;
    const struct {
        double halfSize;
        int objects;
    } maps[] = {{30.0, 1}, {30.0, 12}, {100.0, 300}, {300.0, 3000}, {1000.0, 10000}, {50.0, 2000}};
    for (const auto& map : maps) {
        for (int round = 0; round < 3; ++round) {
            const std::vector<WorldObject> objects = randomMap(rng, map.halfSize, map.objects);
            const ObstacleIndex index(objects);
            for (const MotionState& mover : randomMovers(rng, objects, map.halfSize * 1.1, 1500)) {
                expectSameAnswer(objects, index, mover, checked);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    // The comparison covered hits, ties and movers inside circles.
    EXPECT_GT(checked.hits, checked.queries / 10);
    EXPECT_GT(checked.ties, 20);
    EXPECT_GT(checked.inside, 100);
}

// Maps a hostile author could write: circles stacked at one point, radii
// far beyond the map or negative, and circles at the ends of the range of
// a double beside an ordinary map.
TEST(ObstacleIndex, AnswersExactlyAsThePlainScanOnHostileMaps) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto map = [&](int count, double extent, auto radius) {
        std::vector<WorldObject> objects{{ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}}};
        for (int i = 0; i < count; ++i) {
            const ObjectKind kind = i % 2 ? ObjectKind::Boulder : ObjectKind::Crater;
            objects.push_back({kind, {{extent * unit(rng), extent * unit(rng)}, radius(i)}});
        }
        return objects;
    };
    std::vector<std::vector<WorldObject>> maps{
        map(3000, 0.0, [](int) { return 40.0; }),
        map(2000, 50.0, [](int i) { return i % 3 ? 1000.0 : 2.0; }),
        map(2000, 50.0, [](int i) { return i % 2 ? 1e300 : -5.0; }),
        map(2000, 50.0, [](int i) { return i % 2 ? -5.0 : 0.0; }),
        map(3000, 100.0, [](int i) { return 0.5 + i % 4; }),
    };
    for (int i = 0; i < 300; ++i) {
        const double side = i % 2 ? 1e300 : -1e300;
        maps.back().push_back({ObjectKind::Boulder, {{side * (1 + unit(rng) / 4), i % 4 < 2 ? side : 3.0}, 1.0}});
    }
    Checked checked;
    for (const std::vector<WorldObject>& objects : maps) {
        const ObstacleIndex index(objects);
        for (const MotionState& mover : randomMovers(rng, objects, 110.0, 1500)) {
            expectSameAnswer(objects, index, mover, checked);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(checked.hits, checked.queries / 10);
}

// Circles too large for the grid's cells whose rims run across the
// terrain, among many others holding the whole terrain or lying far off
// it: movers just inside and outside the rims, on them, deep inside, with
// headings of tiny and huge length; circles stacked in the same bits and
// pairs that differ only in the sign of a zero.
TEST(ObstacleIndex, AnswersExactlyAsThePlainScanAboutTheRimsOfLargeCircles) {
    std::mt19937_64 rng(34);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Checked checked;
    for (const double radius : {150.0, 1e4, 1e9}) {
        std::vector<WorldObject> objects{{ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}}};
        for (int i = 0; i < 600; ++i) {
            const ObjectKind kind = i % 3 ? ObjectKind::Crater : ObjectKind::Boulder;
            const double angle = kPi * unit(rng);
            const double r = radius * (1 + unit(rng) / 10);
            // The rim within 60 of the origin (or the terrain well inside, or far outside).
            const double distance = i % 5 == 0 ? r * (i % 2 ? 0.2 : 3.0) : r + 60 * unit(rng);
            const Obstacle circle{{distance * std::cos(angle), distance * std::sin(angle)}, i % 7 ? r : -r};
            objects.push_back({kind, circle});
            if (i % 11 == 0) objects.push_back({kind, circle});
            if (i % 13 == 0) objects.push_back({kind, {{circle.pos.x, 0.0}, circle.r}});
            if (i % 13 == 0) objects.push_back({kind, {{circle.pos.x, -0.0}, circle.r}});
        }
        for (int i = 0; i < 100; ++i) objects.push_back({ObjectKind::Boulder, {{40 * unit(rng), 40 * unit(rng)}, 1.0}});
        const ObstacleIndex index(objects);
        std::vector<MotionState> movers = randomMovers(rng, objects, 70.0, 1500);
        for (int i = 0; i < 1500; ++i) {
            // Near a rim, heading across it at a random angle.
            const Obstacle& c = lookAheadCircle(objects[1 + rng() % (objects.size() - 1)]);
            const double angle = kPi * unit(rng);
            const double at = std::fabs(c.r) + (i % 3 == 0 ? 0.0 : 2 * unit(rng));
            MotionState m = makeMotionState(c.pos.x + at * std::cos(angle), c.pos.y + at * std::sin(angle),
                                            180 * unit(rng), (i % 4 + 1) * 2.0);
            movers.push_back(m);
        }
        for (std::size_t i = 0; i < movers.size(); i += 4) {
            MotionState m = movers[i];
            const double scale = std::array{1e-60, 1e-160, 1e55, 1e120}[i / 4 % 4];
            m.heading = {m.heading.x * scale, m.heading.y * scale};
            movers.push_back(m);
        }
        for (const MotionState& mover : movers) {
            expectSameAnswer(objects, index, mover, checked);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    EXPECT_GT(checked.hits, checked.queries / 10);
    EXPECT_GT(checked.inside, 1000);
}

TEST(ObstacleIndex, HandlesDegenerateMoversAndMaps) {
    const std::vector<WorldObject> objects{{ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}},
                                           {ObjectKind::Crater, {{20.0, 0.0}, 2.0}},
                                           {ObjectKind::Boulder, {{-20.0, 0.0}, 1.0}}};
    const ObstacleIndex index(objects);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<MotionState> movers;
    for (double speed : {0.0, 3.0, 1e300, inf, nan, -4.0}) {
        for (Point heading : {Point{1.0, 0.0}, Point{-1.0, 0.0}, Point{0.0, 0.0}, Point{nan, 0.0}}) {
            MotionState m = makeMotionState(10.0, 0.0, 0.0, speed);
            m.heading = heading;
            movers.push_back(m);
        }
    }
    movers.push_back(makeMotionState(nan, 0.0, 0.0, 3.0));
    movers.push_back(makeMotionState(1e300, 0.0, 180.0, 3.0));
    Checked checked;
    for (const MotionState& mover : movers) expectSameAnswer(objects, index, mover, checked);
    EXPECT_GT(checked.hits, 3);

    // No objects, and objects no grid can hold: the same answers as the scan.
    const std::vector<std::vector<WorldObject>> odd{
        {},
        {{ObjectKind::Crater, {{inf, 0.0}, 1.0}}, {ObjectKind::Crater, {{14.0, 0.0}, 1.0}}},
        {{ObjectKind::Crater, {{1e308, 0.0}, 1.0}}, {ObjectKind::Crater, {{-1e308, 0.0}, 1.0}},
         {ObjectKind::Crater, {{14.0, 0.0}, 1.0}}},
        {{ObjectKind::Crater, {{14.0, 0.0}, 0.0}}, {ObjectKind::Boulder, {{14.0, 0.0}, -0.4}}},
    };
    for (const std::vector<WorldObject>& map : odd) {
        const ObstacleIndex oddIndex(map);
        for (double speed : {0.0, 1.0, 5.0}) {
            expectSameAnswer(map, oddIndex, makeMotionState(10.0, 0.0, 0.0, speed), checked);
            expectSameAnswer(map, oddIndex, makeMotionState(14.0, 0.0, 0.0, speed), checked);
        }
    }
}

}  // namespace
