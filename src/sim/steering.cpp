#include "sim/steering.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kStandingSpeed = 0.1;   // below it a mover counts as standing
constexpr double kNoTurnAngle = 0.1;     // degrees below which no turning time is needed
constexpr double kTurnTimeFactor = 1.5;  // margin on the turning time
constexpr double kClearance = 0.1;       // added to a circle's radius when passing it
constexpr double kEnemyRadius = 0.4;     // grows home and boulders in the look-ahead

double length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Degrees counter-clockwise from +x of the vector (dx, dy).
double bearing(double dx, double dy) { return std::atan2(dy, dx) * 180.0 / kPi; }

}  // namespace

TurnModel makeTurnModel(const VehicleParams& params) {
    TurnModel model;
    model.invHardTurn = 1.0 / params.hardTurn;
    model.invTurn = 1.0 / params.turn;
    model.hardTurn = params.hardTurn;
    return model;
}

double throttleFor(double angle, double distance, const MotionState& mover, const TurnModel& model) {
    const double v = mover.speed;
    if (v < kStandingSpeed) return 1.0;
    const double timeToArrive = distance / v;
    double turningTime;
    if (angle < kNoTurnAngle) {
        turningTime = 0.0;
    } else if (angle < model.hardTurn) {
        turningTime = angle * model.invTurn;
    } else {
        turningTime = angle * model.invHardTurn;
    }
    if (timeToArrive > kTurnTimeFactor * turningTime) return 1.0;
    if (timeToArrive > turningTime) return 0.0;
    return -1.0;
}

Steering steerTo(Point target, const MotionState& mover, const TurnModel& model) {
    const double dx = target.x - mover.pos.x;
    const double dy = target.y - mover.pos.y;
    const double angle = normalizeAngle(bearing(dx, dy) - mover.dir);
    return {angle, throttleFor(angle, length(dx, dy), mover, model)};
}

Steering steerAround(const Obstacle& circle, const MotionState& mover, const TurnModel& model) {
    const double dx = circle.pos.x - mover.pos.x;
    const double dy = circle.pos.y - mover.pos.y;
    const double distance = length(dx, dy);
    const double relativeBearing = normalizeAngle(bearing(dx, dy) - mover.dir);
    // NaN when the mover is within the clearance of the circle.
    const double halfWidth = std::asin((circle.r + kClearance) / distance) * 180.0 / kPi;
    const double angle = relativeBearing > 0.0 ? relativeBearing - halfWidth : relativeBearing + halfWidth;
    return {angle, throttleFor(angle, distance, mover, model)};
}

Obstacle lookAheadCircle(const WorldObject& object) {
    switch (object.kind) {
        case ObjectKind::Home: return {{0.0, 0.0}, kHomeRadius + kEnemyRadius};
        case ObjectKind::Boulder: return {object.obstacle.pos, object.obstacle.r + kEnemyRadius};
        case ObjectKind::Crater: break;
    }
    return object.obstacle;
}

std::optional<Obstacle> lookAhead(const std::vector<WorldObject>& objects, const MotionState& mover) {
    const Point h = mover.heading;
    // A stopped-dead bounce can leave a zero heading: it points nowhere.
    if (h.x * h.x + h.y * h.y == 0.0) return std::nullopt;
    const double range = lookAheadRange(mover);

    std::optional<Obstacle> first;
    double firstT = 0.0;
    for (const WorldObject& object : objects) {
        const Obstacle circle = lookAheadCircle(object);
        const double t = firstCrossing(circle, mover);
        if (!(0 <= t && t <= range)) continue;
        if (!first || t < firstT) {
            first = circle;
            firstT = t;
        }
    }
    return first;
}
