#pragma once
// Pure steering functions of the martians' behaviours.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "world/world.h"

// angle: degrees to turn from the mover's dir, positive = left.
// throttle: 1 accelerate, 0 roll, -1 brake.
struct Steering {
    double angle = 0.0;
    double throttle = 0.0;
};

struct TurnModel {
    double invHardTurn = 0.0;  // seconds per degree in a hard turn
    double invTurn = 0.0;      // seconds per degree in a normal turn
    double hardTurn = 0.0;     // degrees per second, the params' hard turn
};

TurnModel makeTurnModel(const VehicleParams& params);

// Throttle that lets the mover make a turn of `angle` degrees before covering
// `distance`. Compares the signed angle: every right turn has turning time 0.
double throttleFor(double angle, double distance, const MotionState& mover, const TurnModel& model);

// Turn to face `target`. The second form also gives the distance from the
// mover to `target`: sqrt(dx * dx + dy * dy) of target - mover.pos.
Steering steerTo(Point target, const MotionState& mover, const TurnModel& model);
Steering steerTo(Point target, const MotionState& mover, const TurnModel& model, double& distance);

// Turn to pass `circle`, grown by 0.1, on its near side. The second form
// also gives the distance from the mover to the circle's centre, computed
// as steerTo's.
Steering steerAround(const Obstacle& circle, const MotionState& mover, const TurnModel& model);
Steering steerAround(const Obstacle& circle, const MotionState& mover, const TurnModel& model,
                     double& distance);

// The circle the look-ahead tests for one object: home grown to 5.4 about the
// origin, a boulder grown by 0.4, a crater as it is.
Obstacle lookAheadCircle(const WorldObject& object);

// How far along its heading the look-ahead reaches, in heading lengths:
// speed times the 5 s horizon.
inline double lookAheadRange(const MotionState& mover) { return mover.speed * 5.0; }

// The parameter t, in heading lengths, at which the mover's ray first enters
// `circle`; NaN when the ray misses it, negative when the circle lies behind
// the mover or around it. The heading must not be the zero vector. Inline:
// the look-ahead index calls it for every candidate of a query.
inline double firstCrossing(const Obstacle& circle, const MotionState& mover) {
    const Point h = mover.heading;
    const double a = h.x * h.x + h.y * h.y;
    const double ox = mover.pos.x - circle.pos.x;
    const double oy = mover.pos.y - circle.pos.y;
    const double b = 2 * (h.x * ox + h.y * oy);
    const double c = (ox * ox + oy * oy) - circle.r * circle.r;
    const double disc = b * b - 4 * a * c;
    if (disc < 0) return std::numeric_limits<double>::quiet_NaN();
    return (-b - std::sqrt(disc)) / (2 * a);
}

// The first fixed object the mover would run into within 5 s at its heading
// and speed: home grown to 5.4 about the origin, boulders grown by 0.4,
// craters as they are. Smallest entry distance wins; ties to the earlier
// object. Returns the test circle that was hit.
std::optional<Obstacle> lookAhead(const std::vector<WorldObject>& objects, const MotionState& mover);
