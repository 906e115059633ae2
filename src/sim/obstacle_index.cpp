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

// The grid's circles of `circles` (the list it was built over), slot by
// slot. Reorders the list in place, so that building the index never holds
// two copies of the circles.
std::vector<Obstacle> inSlotOrder(std::vector<Obstacle> circles, const CircleGrid& grid) {
    // source[s]: the list index of what slot s takes (the unindexed circles
    // after the grid's, to make it a permutation); a slot done is its own source.
    std::vector<std::uint32_t> source;
    source.reserve(circles.size());
    for (std::size_t slot = 0; slot < grid.indexedCount(); ++slot) source.push_back(grid.circleAt(slot));
    source.insert(source.end(), grid.unindexed().begin(), grid.unindexed().end());
    for (std::uint32_t start = 0; start < source.size(); ++start) {
        if (source[start] == start) continue;
        const Obstacle first = circles[start];
        std::uint32_t at = start;
        while (source[at] != start) {
            const std::uint32_t from = source[at];
            circles[at] = circles[from];
            source[at] = at;
            at = from;
        }
        circles[at] = first;
        source[at] = at;
    }
    circles.resize(grid.indexedCount());
    return circles;
}

// The smallest crossing within range, ties to the smaller index, whatever
// order the candidates are offered in. The index is asked for only when the
// crossing is within range.
struct FirstHit {
    double range;
    const Obstacle* circle = nullptr;
    std::uint32_t index = 0;
    double t = 0.0;

    template <typename Index>
    void offer(const Obstacle& candidate, double crossing, Index indexOf) {
        if (!(0 <= crossing && crossing <= range)) return;
        const std::uint32_t at = indexOf();
        if (circle == nullptr || crossing < t || (crossing == t && at < index)) {
            circle = &candidate;
            index = at;
            t = crossing;
        }
    }
};

}  // namespace

ObstacleIndex::ObstacleIndex(const std::vector<WorldObject>& objects)
    : ObstacleIndex(distinctLookAheadCircles(objects)) {}

ObstacleIndex::ObstacleIndex(std::vector<Obstacle> distinct) : grid_(distinct) {
    for (const std::uint32_t index : grid_.unindexed()) {
        const Obstacle& c = distinct[index];
        const double distance = std::hypot(c.pos.x, c.pos.y);
        if (!finiteCircle(c) || !std::isfinite(distance)) {
            plain_.push_back({c, index});
            continue;
        }
        const double radius = std::fabs(c.r);
        rims_.push_back({std::fabs(distance - radius) - kRimAbsolute - kRimRelative * (distance + radius), {c, index}});
    }
    std::sort(rims_.begin(), rims_.end(), [](const Rim& x, const Rim& y) {
        return x.key < y.key || (x.key == y.key && x.loose.index < y.loose.index);
    });
    slotted_ = inSlotOrder(std::move(distinct), grid_);
}

std::optional<Obstacle> ObstacleIndex::lookAhead(const MotionState& mover) const {
    const Point h = mover.heading;
    const double a = h.x * h.x + h.y * h.y;
    if (a == 0.0) return std::nullopt;
    const double range = lookAheadRange(mover);
    FirstHit best{range};
    const auto offerLoose = [&](const Loose& loose) {
        best.offer(loose.circle, firstCrossing(loose.circle, mover), [&] { return loose.index; });
    };

    // The segment the ray covers within range, boxed with slack; a box that
    // is not finite offers every circle.
    const Point end{mover.pos.x + range * h.x, mover.pos.y + range * h.y};
    const double magnitude =
        std::max({std::fabs(mover.pos.x), std::fabs(mover.pos.y), std::fabs(end.x), std::fabs(end.y)});
    const double margin = slack(magnitude);
    const Box segment{std::min(mover.pos.x, end.x) - margin, std::min(mover.pos.y, end.y) - margin,
                      std::max(mover.pos.x, end.x) + margin, std::max(mover.pos.y, end.y) + margin};

    for (const Loose& loose : plain_) offerLoose(loose);
    // Most maps have no rims: then the bound below (a hypot per query) is not needed.
    if (!rims_.empty()) {
        // The farthest point of the box from the origin is one of its corners.
        const double farthest = std::hypot(std::max(std::fabs(segment.minX), std::fabs(segment.maxX)),
                                           std::max(std::fabs(segment.minY), std::fabs(segment.maxY)));
        const double reach = farthest * (1 + kRimRelative);
        const bool bounded = std::isfinite(reach) && a >= kSmallestRimHeading && a <= kLargestRimHeading;
        for (const Rim& rim : rims_) {
            if (bounded && rim.key > reach) break;  // every rim from here on is farther
            offerLoose(rim.loose);
        }
    }
    grid_.visitIndexedSlots(segment, [&](std::size_t first, std::size_t afterLast) {
        for (std::size_t slot = first; slot != afterLast; ++slot) {
            const Obstacle& circle = slotted_[slot];
            best.offer(circle, firstCrossing(circle, mover), [&] { return grid_.circleAt(slot); });
        }
    });
    if (best.circle == nullptr) return std::nullopt;
    return *best.circle;
}
