#include "sim/obstacle_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sim/steering.h"

namespace {

std::vector<Obstacle> lookAheadCircles(const std::vector<WorldObject>& objects) {
    std::vector<Obstacle> circles;
    circles.reserve(objects.size());
    for (const WorldObject& object : objects) circles.push_back(lookAheadCircle(object));
    return circles;
}

// A point where the ray's computed first crossing lies is within rounding
// of both the circle and the ray's segment. This slack, added to the
// segment's box, covers that rounding many times over, so no circle that
// yields a candidate is left out. Testing extra circles never changes the
// answer.
double slack(double magnitude) { return 1e-3 + 1e-6 * magnitude; }

// The smallest crossing within range, ties to the smaller list index,
// whatever order the candidates are offered in.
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
    : circles_(lookAheadCircles(objects)), grid_(circles_) {}

std::optional<Obstacle> ObstacleIndex::lookAhead(const MotionState& mover) const {
    const Point h = mover.heading;
    if (h.x * h.x + h.y * h.y == 0.0) return std::nullopt;
    const double range = lookAheadRange(mover);
    FirstHit best{range};

    // The segment the ray covers within range, boxed with slack; a box that
    // is not finite offers every circle.
    const Point end{mover.pos.x + range * h.x, mover.pos.y + range * h.y};
    const double magnitude =
        std::max({std::fabs(mover.pos.x), std::fabs(mover.pos.y), std::fabs(end.x), std::fabs(end.y)});
    const double margin = slack(magnitude);
    const Box segment{std::min(mover.pos.x, end.x) - margin, std::min(mover.pos.y, end.y) - margin,
                      std::max(mover.pos.x, end.x) + margin, std::max(mover.pos.y, end.y) + margin};
    grid_.visitNear(segment, [&](std::uint32_t index) { best.offer(index, firstCrossing(circles_[index], mover)); });
    if (!best.found) return std::nullopt;
    return circles_[best.index];
}
