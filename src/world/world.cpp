#include "world/world.h"

#include <cmath>

double normalizeAngle(double d) {
    if (!std::isfinite(d)) return d;
    // Beyond this magnitude adding 360 may not change the value at all; fmod
    // lands in the same class of angles without looping.
    if (std::fabs(d) > 1e6) d = std::fmod(d, 360.0);
    while (d < -180.0) d += 360.0;
    while (d > 180.0) d -= 360.0;
    return d;
}

Point headingVector(double degrees) {
    const double theta = degrees * kPi / 180.0;
    return {std::cos(theta), std::sin(theta)};
}

MotionState makeMotionState(double x, double y, double dir, double speed) {
    MotionState s;
    s.pos = {x, y};
    s.dir = normalizeAngle(dir);
    s.heading = headingVector(dir);
    s.speed = speed;
    return s;
}
