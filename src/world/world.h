#pragma once
// The in-memory map: built once by the loader, then read-only for the whole
// process. Lengths are map units, angles degrees counter-clockwise from +x,
// speeds units per second, turn rates degrees per second.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

constexpr double kPi = 3.141592653589793;
constexpr double kHomeRadius = 5.0;  // home is this circle about the origin

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Kinematic state of every mover. `heading` is (cos, sin) of `dir`; `dir` is
// within [-180, 180] once normalised; `speed` is along the heading.
struct MotionState {
    Point pos;
    double dir = 0.0;
    Point heading{1.0, 0.0};
    double speed = 0.0;
};

struct VehicleParams {
    double maxSpeed = 0.0;
    double accel = 0.0;     // units per second squared while accelerating
    double brake = 0.0;     // units per second squared while braking
    double turn = 0.0;      // degrees per second, normal turn
    double hardTurn = 0.0;  // degrees per second, hard turn
    double frontView = 0.0;
    double rearView = 0.0;
};

struct Obstacle {
    Point pos;
    double r = 0.0;
};

enum class ObjectKind { Boulder, Crater, Home };

struct WorldObject {
    ObjectKind kind = ObjectKind::Boulder;
    Obstacle obstacle;
};

struct EnemyDesc {
    std::int32_t id = 0;  // position in its run's enemy list, from 0
    std::string behaviour;
    double view = 0.0;
    MotionState start;
};

struct RunDesc {
    MotionState vehicle;  // speed always 0.0
    std::vector<EnemyDesc> enemies;
};

struct World {
    double halfSize = 0.0;  // the terrain spans -halfSize .. +halfSize on both axes
    Time timeLimit = 0;     // whole milliseconds, held in nanoseconds
    VehicleParams vehicleParams;
    VehicleParams martianParams;
    std::vector<WorldObject> objects;  // home, then craters, then boulders, map order
    std::vector<RunDesc> runs;         // never empty
};

// normalizeAngle for an angle outside [-540, 540] or not a number: the loop
// of +-360 steps, with fmod first where the steps would not terminate.
double normalizeFarAngle(double degrees);

// Brings an angle into the closed interval [-180, 180] by repeated +-360.
// Terminates for every double: non-finite values and values too large for
// +-360 to change are reduced with fmod instead of looping. Inline, and
// without a branch on the angle within +-540 (where one step at most is
// due): every mover's heading passes through it each step, and whether it
// steps varies from mover to mover.
inline double normalizeAngle(double degrees) {
    if (!(std::fabs(degrees) <= 540.0)) return normalizeFarAngle(degrees);
    // d - 360 * 1, d - 360 * -1 and d - 360 * 0 are exactly the loop's
    // d - 360, d + 360 and d (also for d = -0).
    const int steps = static_cast<int>(degrees > 180.0) - static_cast<int>(degrees < -180.0);
    return degrees - 360.0 * steps;
}

// The unit vector (cos t, sin t) with t = degrees * pi / 180.
inline Point headingVector(double degrees) {
    const double theta = degrees * kPi / 180.0;
    return {std::cos(theta), std::sin(theta)};
}

// A start state: dir normalised, heading taken from the angle as written.
MotionState makeMotionState(double x, double y, double dir, double speed);
