#include "protocol/occlusion_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Target {
    Point centre;
    double r;
    std::uint32_t self;  // the target's own object index when it is a boulder
};

struct Scene {
    std::string name;
    Point p;
    std::vector<WorldObject> boulders;
    std::vector<Target> targets;
};

struct Tally {
    int tests = 0;
    int hidden = 0;
};

// The index against the plain loop over the same boulders, for every
// target: built for any target radius, for the scene's largest (as the
// sweep builds it), and for half of that (the larger targets then beyond
// what the build kept).
void expectSameVerdicts(const Scene& scene, Tally& tally) {
    std::vector<std::uint32_t> occluders(scene.boulders.size());
    for (std::uint32_t i = 0; i < occluders.size(); ++i) occluders[i] = i;
    double largest = 0.0;
    for (const Target& target : scene.targets) largest = std::max(largest, target.r);
    for (const double kept : {kInf, largest, largest / 2}) {
        OcclusionIndex index;
        index.build(scene.p, scene.boulders, occluders, kept);
        for (std::size_t t = 0; t < scene.targets.size(); ++t) {
            const Target& target = scene.targets[t];
            const Point u = sightDirection(scene.p, target.centre);
            const double a = u.x * u.x + u.y * u.y;
            const bool expected = index.hiddenByAny(u, a, target.r, target.self);
            ASSERT_EQ(index.hidden(u, a, target.r, target.self), expected)
                << scene.name << ": built for radius " << kept << ", target " << t << " at " << target.centre.x
                << "," << target.centre.y << " r " << target.r;
            if (kept != kInf) continue;
            ++tally.tests;
            tally.hidden += expected;
        }
    }
}

WorldObject boulder(Point at, double r) { return {ObjectKind::Boulder, {at, r}}; }

Point along(Point p, double angle, double distance) {
    return {p.x + distance * std::cos(angle), p.y + distance * std::sin(angle)};
}

// Boulders scattered about p at scale `scale`, with targets among and
// behind them, some targets being the boulders themselves.
Scene scattered(std::mt19937_64& rng, const std::string& name, Point p, double scale, int count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Scene scene{name, p, {}, {}};
    for (int i = 0; i < count; ++i) {
        const double r = scale * (i % 5 == 0 ? 3.0 : 0.2) * unit(rng) * (i % 7 == 0 ? -1.0 : 1.0);
        scene.boulders.push_back(boulder(along(p, 2 * kPi * unit(rng), scale * 20 * unit(rng)), r));
    }
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 0) {
            const WorldObject& b = scene.boulders[static_cast<std::size_t>(i)];
            scene.targets.push_back({b.obstacle.pos, b.obstacle.r, static_cast<std::uint32_t>(i)});
        } else {
            const double r = scale * (i % 4 == 0 ? 30.0 : 2.0) * unit(rng);
            scene.targets.push_back({along(p, 2 * kPi * unit(rng), scale * 40 * unit(rng)), r, UINT32_MAX});
        }
    }
    return scene;
}

// Boundary cases for lines of sight at random angles: boulders tangent to
// the line, boulders whose rim lies exactly at the target's radius along
// it, the vehicle on a rim, just inside or just outside one, each nudged
// by a unit in the last place either way.
Scene boundaries(std::mt19937_64& rng, const std::string& name, Point p, double scale) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Scene scene{name, p, {}, {}};
    const auto nudged = [](double x, int way) {
        return way == 0 ? x : std::nextafter(x, way > 0 ? kInf : -kInf);
    };
    for (int i = 0; i < 300; ++i) {
        const double angle = 2 * kPi * unit(rng) - kPi;
        const double q = scale * (0.1 + 2 * unit(rng));
        const double d = scale * (1 + 8 * unit(rng));
        // Tangent lines decide only for targets larger than the tangent point's distance.
        const double r = i % 5 == 0 ? d + 3 * q : scale * (0.5 + 4 * unit(rng));
        const Point target = along(p, angle, scale * (10 + 30 * unit(rng)));
        const int way = static_cast<int>(i % 3) - 1;
        const auto index = static_cast<std::uint32_t>(scene.boulders.size());
        switch (i % 5) {
            case 0: {  // tangent: centre q off the line, at distance d along it
                const Point foot = along(p, angle, d);
                scene.boulders.push_back(boulder(along(foot, angle + kPi / 2, nudged(q, way)), q));
                break;
            }
            case 1:  // the rim at exactly t = r along the line
                scene.boulders.push_back(boulder(along(p, angle, nudged(r + q, way)), q));
                break;
            case 2:  // the vehicle on the rim, the boulder off to one side of the line
                scene.boulders.push_back(boulder(along(p, angle + 2 * unit(rng) - 1, nudged(q, way)), q));
                break;
            case 3:  // a duplicate of another boulder
                scene.boulders.push_back(scene.boulders[rng() % scene.boulders.size()]);
                break;
            default:  // the vehicle just inside: at 0.999999 q
                scene.boulders.push_back(boulder(along(p, angle, q * (1 - 1e-6 * unit(rng))), q));
                break;
        }
        scene.targets.push_back({target, r, UINT32_MAX});
        scene.targets.push_back({scene.boulders.back().obstacle.pos, q, index});
    }
    return scene;
}

// Lines of sight too short to be normalised, of length 0, and around the
// length at which they start to be.
Scene shortSights(const std::string& name, Point p) {
    Scene scene{name, p, {}, {}};
    for (double q : {1e-7, 1e-6, 3e-6, 1e-3}) {
        for (double d : {0.0, 1e-9, 1.5e-6, 4e-6}) scene.boulders.push_back(boulder({p.x + d, p.y + q + d}, q));
    }
    for (double length : {0.0, 1e-300, 1e-160, 1e-45, 1e-30, 1e-12, 1e-6, 9.999999e-6, 1e-5, 1.0000001e-5, 2e-5}) {
        for (double angle : {0.0, 1.0, kPi / 2, -2.5}) {
            for (double r : {0.5, 1e-3, 1e5}) scene.targets.push_back({along(p, angle, length), r, UINT32_MAX});
        }
    }
    return scene;
}

// Lines of sight along the axes from the origin lie exactly on the edges
// of direction buckets (0, pi/2, pi, -pi/2). One boulder tangent to such a
// line from either side, nudged by a unit in the last place, has an extent
// that ends on the same edge: whether it hides the target rests on the
// rounding of the discriminant alone. A few far boulders make the levels
// finer.
std::vector<Scene> bucketEdges() {
    std::vector<Scene> scenes;
    const Point axes[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (const Point axis : axes) {
        const Point side{-axis.y, axis.x};
        for (double d : {3.0, 7.5, 12.0}) {
            for (double q : {0.01, 0.3, 1.7}) {
                for (double sign : {1.0, -1.0}) {
                    for (double offset : {std::nextafter(q, 0.0), q, std::nextafter(q, kInf)}) {
                        Scene scene{"BucketEdge", {0, 0}, {}, {}};
                        scene.boulders.push_back(
                            boulder({d * axis.x + sign * offset * side.x, d * axis.y + sign * offset * side.y}, q));
                        for (int i = 0; i < 40; ++i) scene.boulders.push_back(boulder(along({0, 0}, i, 1e4), 1));
                        scene.targets.push_back({{40 * axis.x, 40 * axis.y}, 20, UINT32_MAX});
                        scenes.push_back(scene);
                    }
                }
            }
        }
    }
    return scenes;
}

TEST(OcclusionIndex, HidesExactlyWhatThePlainLoopHides) {
    std::mt19937_64 rng(20261224);
    std::vector<Scene> scenes;
    for (double scale : {1.0, 1e-3, 1e4}) {
        scenes.push_back(scattered(rng, "Scattered" + std::to_string(scale), {3.5, -2.0}, scale, 800));
        scenes.push_back(boundaries(rng, "Boundaries" + std::to_string(scale), {-10.0, 7.25}, scale));
    }
    scenes.push_back(scattered(rng, "FarFromTheOrigin", {1e12, -3e11}, 1.0, 600));
    scenes.push_back(boundaries(rng, "BoundariesFarOut", {1e200, 1e200}, 1e190));
    scenes.push_back(boundaries(rng, "BoundariesTiny", {0.0, 0.0}, 1e-150));
    scenes.push_back(shortSights("ShortSights", {1.0, 2.0}));
    for (const Scene& scene : bucketEdges()) scenes.push_back(scene);
    scenes.push_back(shortSights("ShortSightsAtTheOrigin", {0.0, 0.0}));

    // Stacked at the vehicle, stacked on a target's line, and ends of the range.
    Scene stacked{"Stacked", {5, 5}, {}, {}};
    for (int i = 0; i < 200; ++i) {
        stacked.boulders.push_back(boulder({5, 5}, 1 + i % 3));
        stacked.boulders.push_back(boulder({8, 5}, i % 2 ? 0.5 : -0.5));
        stacked.boulders.push_back(boulder({5, 5}, 0.0));
    }
    for (int i = 0; i < 100; ++i) {
        stacked.targets.push_back({along({5, 5}, i * 0.0628, 1 + i % 9), 0.5 + i % 4, UINT32_MAX});
    }
    stacked.targets.push_back({{8, 5}, 0.5, 1});
    stacked.targets.push_back({{5, 5}, 3, 0});
    scenes.push_back(stacked);
    Scene extremes{"Extremes", {0, 0}, {}, {}};
    for (double x : {1e300, -1e300, 1.7e308, 1e154, 1e-300}) {
        extremes.boulders.push_back(boulder({x, 1}, 1));
        extremes.boulders.push_back(boulder({1, x}, x));
        extremes.boulders.push_back(boulder({2, 2}, x));
        extremes.targets.push_back({{x, 0}, 1e300, UINT32_MAX});
        extremes.targets.push_back({{3, 3}, x, UINT32_MAX});
    }
    scenes.push_back(extremes);

    Tally tally;
    for (const Scene& scene : scenes) {
        expectSameVerdicts(scene, tally);
        if (HasFatalFailure()) return;
    }
    // Both verdicts were met often.
    EXPECT_GT(tally.hidden, tally.tests / 10);
    EXPECT_LT(tally.hidden, tally.tests * 9 / 10);
}

// A boulder behind the vehicle, one past the target's radius and one beside
// the line never hide; one crossing the line near the vehicle does.
TEST(OcclusionIndex, KeepsThePlainRulesOfOcclusion) {
    const std::vector<WorldObject> boulders{boulder({-5, 0}, 1), boulder({20, 0}, 1), boulder({5, 3}, 1),
                                            boulder({3, 0.5}, 1)};
    OcclusionIndex index;
    index.build({0, 0}, boulders, {0, 1, 2});
    const Point u = sightDirection({0, 0}, {30, 0});
    EXPECT_FALSE(index.hidden(u, 1.0, 5, UINT32_MAX));
    EXPECT_TRUE(index.hidden(u, 1.0, 20, UINT32_MAX));  // the far boulder's rim at 19 < 20
    EXPECT_FALSE(index.hidden(u, 1.0, 20, 1));           // but not the far boulder itself
    index.build({0, 0}, boulders, {0, 1, 2, 3});
    EXPECT_TRUE(index.hidden(u, 1.0, 5, UINT32_MAX));
    EXPECT_FALSE(index.hidden(u, 1.0, -5, UINT32_MAX));  // a negative radius is never hidden
    EXPECT_FALSE(index.hidden({0, 0}, 0.0, 5, UINT32_MAX));
}

}  // namespace
