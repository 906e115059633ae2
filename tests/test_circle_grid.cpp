/*
 * Stresses the spatial index over circles with layouts that would make a plain grid huge, coarse
 * or wrong: stacked circles, enormous radii, negative radii, mixed scales and far outliers. Each
 * layout is checked against a brute-force distance test: a circle that reaches the query box must
 * be offered once, while extra offers are allowed up to a limit of one per circle. The generators
 * have fixed seeds, so layouts and queries come in a repeatable order.
 */
#include "sim/circle_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Distance from a centre to the box, as double arithmetic gives it.
double distanceToBox(Point p, const Box& box) {
    // The middle 0.0 wins when the centre lies within the box's span on that axis, so a centre
    // inside the box has distance 0.
    const double dx = std::max({box.minX - p.x, 0.0, p.x - box.maxX});
    const double dy = std::max({box.minY - p.y, 0.0, p.y - box.maxY});
    return std::sqrt(dx * dx + dy * dy);
}

struct Layout {
    std::string name;
    std::vector<Obstacle> circles;
    double queryExtent;  // queries are boxes about points in [-e, e]^2
};

std::vector<Layout> hostileLayouts() {
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Layout> layouts;
    // The radius is a function of the index, so a layout can mix sizes without drawing further
    // random numbers.
    const auto add = [&](std::string name, std::size_t count, double extent, auto radius, double queryExtent) {
        Layout layout{std::move(name), {}, queryExtent};
        for (std::size_t i = 0; i < count; ++i) {
            layout.circles.push_back({{extent * unit(rng), extent * unit(rng)}, radius(i)});
        }
        layouts.push_back(std::move(layout));
    };
    add("StackedAtOnePoint", 65536, 0.0, [](std::size_t) { return 40.0; }, 100);
    add("LargeOverASmallMap", 20000, 50.0, [](std::size_t) { return 1000.0; }, 100);
    add("Radius1e300", 30000, 50.0, [](std::size_t) { return 1e300; }, 100);
    add("NegativeAndZeroRadii", 20000, 50.0, [](std::size_t i) { return i % 2 ? -5.0 : 0.0; }, 60);
    add("MixedScales", 20000, 500.0, [](std::size_t i) { return std::pow(10.0, static_cast<double>(i % 9) - 4); },
        500);
    // An ordinary map with circles at the ends of the range of a double.
    add("OutliersAt1e300", 10000, 100.0, [](std::size_t) { return 2.0; }, 120);
    Layout& outliers = layouts.back();
    // Odd and even indices go to opposite ends in x; the first two of every four follow in y too,
    // and the other two stay at y = 3. The far ends are spread between 0.75e300 and 1.25e300.
    for (int i = 0; i < 400; ++i) {
        const double side = i % 2 ? 1e300 : -1e300;
        outliers.circles.push_back({{side * (1 + unit(rng) / 4), i % 4 < 2 ? side : 3.0}, 1.0});
    }
    return layouts;
}

TEST(CircleGrid, HoldsAFewWordsPerCircleAndOffersEveryCircleNearAQueryOnce) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Layout& layout : hostileLayouts()) {
        SCOPED_TRACE(layout.name);
        const CircleGrid grid(layout.circles);
        const std::size_t n = layout.circles.size();
        // A bound linear in the number of circles, so large radii cannot be paid for with an entry
        // in every cell they cover.
        EXPECT_LE(grid.heldWords(), 12 * n + 64);
        // Every circle is in one slot of the levels or among those every query offers.
        std::vector<int> held(n);
        for (std::size_t slot = 0; slot < grid.indexedCount(); ++slot) ++held[grid.circleAt(slot)];
        for (const std::uint32_t i : grid.unindexed()) ++held[i];
        // Counting the ones catches both a lost circle (0) and one stored twice (2 or more).
        EXPECT_EQ(static_cast<std::size_t>(std::count(held.begin(), held.end(), 1)), n);
        std::vector<int> offered(n);
        for (int query = 0; query < 60; ++query) {
            const Point at{layout.queryExtent * unit(rng), layout.queryExtent * unit(rng)};
            // Every third query is a single point; the others reach up to 10 in each direction.
            const double half = query % 3 == 0 ? 0.0 : 10.0 * std::fabs(unit(rng));
            const Box box{at.x - half, at.y - half, at.x + half, at.y + half};
            std::fill(offered.begin(), offered.end(), 0);
            grid.visitNear(box, [&](std::uint32_t i) { ++offered[i]; });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_LE(offered[i], 1) << "circle " << i;
                // The radius counts by its size, so -5 reaches as far as 5. For the 1e300 outliers
                // the squared distance overflows to infinity and the condition is simply false.
                if (distanceToBox(layout.circles[i].pos, box) <= std::fabs(layout.circles[i].r)) {
                    ASSERT_EQ(offered[i], 1) << "circle " << i << " query " << query;
                }
            }
        }
    }
}

// Circles far away do not make the grid coarse for the circles together.
TEST(CircleGrid, FarCirclesLeaveTheOrdinaryOnesFinelyIndexed) {
    const Layout outliers = hostileLayouts().back();
    const CircleGrid grid(outliers.circles);
    std::size_t offered = 0;
    grid.visitNear({10, 10, 12, 12}, [&](std::uint32_t) { ++offered; });
    // Some 8 of the 10400 circles really reach this box, so 100 leaves room for neighbouring cells
    // but not for a grid stretched to cover the outliers.
    EXPECT_LT(offered, 100u);
}

TEST(CircleGrid, CirclesThatAreNotFiniteAreAlwaysOffered) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Indices 0, 2 and 3 have a non-finite coordinate or radius. Index 4 is finite and far from
    // the first query, so it must not be offered; nothing is asked about index 1.
    const std::vector<Obstacle> circles{{{nan, 0}, 1}, {{1, 1}, 1}, {{0, inf}, 1}, {{5, 5}, nan}, {{100, 100}, 1}};
    const CircleGrid grid(circles);
    std::vector<std::uint32_t> offered;
    grid.visitNear({-200, -200, -199, -199}, [&](std::uint32_t i) { offered.push_back(i); });
    std::sort(offered.begin(), offered.end());
    const std::vector<std::uint32_t> notFinite{0, 2, 3};
    EXPECT_TRUE(std::includes(offered.begin(), offered.end(), notFinite.begin(), notFinite.end()));
    EXPECT_FALSE(std::binary_search(offered.begin(), offered.end(), 4u));
    offered.clear();
    // A box with an infinite side gets every circle, even the one at y = 100 that lies outside its
    // y range.
    grid.visitNear({0, 0, inf, 1}, [&](std::uint32_t i) { offered.push_back(i); });
    EXPECT_EQ(offered.size(), circles.size());
}

}  // namespace
