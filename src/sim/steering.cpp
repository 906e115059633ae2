#include "sim/steering.h"

#include <cmath>
#include <limits>

#include "base/choose.h"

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

// The rule's comparisons come out differently from mover to mover, so it is
// evaluated without a branch: the turning time is chosen, every comparison
// is made, and their outcomes index the rule's table of answers.
double throttleFor(double angle, double distance, const MotionState& mover, const TurnModel& model) {
    const double v = mover.speed;
    const double timeToArrive = distance / v;
    const double secondsPerDegree = choose(angle < model.hardTurn, model.invTurn, model.invHardTurn);
    const double turningTime = choose(angle < kNoTurnAngle, 0.0, angle * secondsPerDegree);
    // Indexed by standing, arriving with the margin, arriving in time.
    static constexpr double kRule[8] = {-1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    const unsigned outcome = (static_cast<unsigned>(v < kStandingSpeed) << 2) |
                             (static_cast<unsigned>(timeToArrive > kTurnTimeFactor * turningTime) << 1) |
                             static_cast<unsigned>(timeToArrive > turningTime);
    return kRule[outcome];
}

Steering steerTo(Point target, const MotionState& mover, const TurnModel& model) {
    double distance;
    return steerTo(target, mover, model, distance);
}

Steering steerTo(Point target, const MotionState& mover, const TurnModel& model, double& distance) {
    const double dx = target.x - mover.pos.x;
    const double dy = target.y - mover.pos.y;
    const double angle = normalizeAngle(bearing(dx, dy) - mover.dir);
    distance = length(dx, dy);
    return {angle, throttleFor(angle, distance, mover, model)};
}

Steering steerAround(const Obstacle& circle, const MotionState& mover, const TurnModel& model) {
    double distance;
    return steerAround(circle, mover, model, distance);
}

Steering steerAround(const Obstacle& circle, const MotionState& mover, const TurnModel& model,
                     double& distance) {
    const double dx = circle.pos.x - mover.pos.x;
    const double dy = circle.pos.y - mover.pos.y;
    distance = length(dx, dy);
    const double relativeBearing = normalizeAngle(bearing(dx, dy) - mover.dir);
    // NaN when the mover is within the clearance of the circle.
    const double halfWidth = std::asin((circle.r + kClearance) / distance) * 180.0 / kPi;
    const double angle =
        choose(relativeBearing > 0.0, relativeBearing - halfWidth, relativeBearing + halfWidth);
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
