#include "sim/obstacle_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "sim/steering.h"

namespace {

// The look-ahead circle of each object, each distinct one (bit for bit)
// once, in the order first listed.
std::vector<Obstacle> distinctLookAheadCircles(const std::vector<WorldObject>& objects) {
    std::vector<Obstacle> all;
    all.reserve(objects.size());
    for (const WorldObject& object : objects) all.push_back(lookAheadCircle(object));
    const auto bits = [&all](std::uint32_t i) {
        return std::array<std::uint64_t, 3>{std::bit_cast<std::uint64_t>(all[i].pos.x),
                                            std::bit_cast<std::uint64_t>(all[i].pos.y),
                                            std::bit_cast<std::uint64_t>(all[i].r)};
    };
    std::vector<std::uint32_t> order(all.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&bits](std::uint32_t x, std::uint32_t y) {
        const auto bx = bits(x), by = bits(y);
        return bx < by || (bx == by && x < y);
    });
    std::vector<bool> first(all.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        first[order[k]] = k == 0 || bits(order[k]) != bits(order[k - 1]);
    }
    std::vector<Obstacle> distinct;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (first[i]) distinct.push_back(all[i]);
    }
    return distinct;
}

// A point where the ray's computed first crossing lies is within rounding
// of both the circle and the ray's segment. This slack, added to the
// segment's box, covers that rounding many times over, so no circle that
// yields a candidate is left out. Testing extra circles never changes the
// answer.
double slack(double magnitude) { return 1e-3 + 1e-6 * magnitude; }

// Margins of the rims' proof, as the slack: a rim farther from every point
// of the box than kRimAbsolute + kRimRelative (distance of the centre +
// radius + extent of the box) is either crossed nowhere near the path or
// holds the mover so deep inside that its computed crossing is negative.
constexpr double kRimAbsolute = 1e-3;
constexpr double kRimRelative = 1e-6;
// Within these squared heading lengths the products of the crossing
// formula for a mover deep inside a circle neither underflow nor overflow.
constexpr double kSmallestRimHeading = 1e-100;
constexpr double kLargestRimHeading = 1e100;

bool finiteCircle(const Obstacle& c) {
    return std::isfinite(c.pos.x) && std::isfinite(c.pos.y) && std::isfinite(c.r);
}

// The smallest crossing within range, ties to the smaller index, whatever
// order the candidates are offered in.
struct FirstHit {
    double range;
    bool found = false;
    std::uint32_t index = 0;
    double t = 0.0;

    void offer(std::uint32_t candidate, double crossing) {
        if (!(0 <= crossing && crossing <= range)) return;
        if (!found || crossing < t || (crossing == t && candidate < index)) {
            found = true;
            index = candidate;
            t = crossing;
        }
    }
};

}  // namespace

ObstacleIndex::ObstacleIndex(const std::vector<WorldObject>& objects)
    : circles_(distinctLookAheadCircles(objects)), grid_(circles_) {
    for (const std::uint32_t index : grid_.unindexed()) {
        const Obstacle& c = circles_[index];
        const double distance = std::hypot(c.pos.x, c.pos.y);
        if (!finiteCircle(c) || !std::isfinite(distance)) {
            plain_.push_back(index);
            continue;
        }
        const double radius = std::fabs(c.r);
        rims_.push_back({std::fabs(distance - radius) - kRimAbsolute - kRimRelative * (distance + radius), index});
    }
    std::sort(rims_.begin(), rims_.end(),
              [](const Rim& x, const Rim& y) { return x.key < y.key || (x.key == y.key && x.circle < y.circle); });
}

std::optional<Obstacle> ObstacleIndex::lookAhead(const MotionState& mover) const {
    const Point h = mover.heading;
    const double a = h.x * h.x + h.y * h.y;
    if (a == 0.0) return std::nullopt;
    const double range = lookAheadRange(mover);
    FirstHit best{range};
    const auto offer = [&](std::uint32_t index) { best.offer(index, firstCrossing(circles_[index], mover)); };

    // The segment the ray covers within range, boxed with slack; a box that
    // is not finite offers every circle.
    const Point end{mover.pos.x + range * h.x, mover.pos.y + range * h.y};
    const double magnitude =
        std::max({std::fabs(mover.pos.x), std::fabs(mover.pos.y), std::fabs(end.x), std::fabs(end.y)});
    const double margin = slack(magnitude);
    const Box segment{std::min(mover.pos.x, end.x) - margin, std::min(mover.pos.y, end.y) - margin,
                      std::max(mover.pos.x, end.x) + margin, std::max(mover.pos.y, end.y) + margin};

    for (const std::uint32_t index : plain_) offer(index);
    // The farthest point of the box from the origin is one of its corners.
    const double farthest = std::hypot(std::max(std::fabs(segment.minX), std::fabs(segment.maxX)),
                                       std::max(std::fabs(segment.minY), std::fabs(segment.maxY)));
    const double reach = farthest * (1 + kRimRelative);
    const bool bounded = std::isfinite(reach) && a >= kSmallestRimHeading && a <= kLargestRimHeading;
    for (const Rim& rim : rims_) {
        if (bounded && rim.key > reach) break;  // every rim from here on is farther
        offer(rim.circle);
    }
    grid_.visitIndexed(segment, offer);
    if (!best.found) return std::nullopt;
    return circles_[best.index];
}
