/*
 * Packs the driver's latest decision and its remembered circles into one record for drawing.
 */
#include "debug_drawing.h"

#include <algorithm>
#include <vector>

namespace bot {

namespace {

constexpr std::size_t kPointsPerSegment = 4;  // path steps of 0.5 units

}  // namespace

DebugRecord debugRecordOf(const Driver& driver, std::int64_t timeMs, int run) {
    DebugRecord record;
    record.t = timeMs;
    record.run = run;
    const Decision& decision = driver.lastDecision();
    std::vector<Vec2> path{decision.pose.pos};
    // The decision doesn't hold the path's points, so the path is planned again; this must happen
    // before the driver takes in another message, whose hazards could change it.
    driver.checkPath(decision.pose, decision.heading, &path);
    for (std::size_t from = 0; from + 1 < path.size(); from += kPointsPerSegment) {
        // Ten points give segments 0-4, 4-8 and 8-9, so the last may be shorter.
        const std::size_t to = std::min(from + kPointsPerSegment, path.size() - 1);
        record.lines.push_back({path[from].x, path[from].y, path[to].x, path[to].y, ""});
    }
    for (const SeenCircle& c : driver.knownCraters()) record.circles.push_back({c.x, c.y, c.r, "#ff8000"});
    for (const SeenCircle& b : driver.knownBoulders()) record.circles.push_back({b.x, b.y, b.r, "#00ffff"});
    record.text = describe(decision);
    return record;
}

}  // namespace bot
