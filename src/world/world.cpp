#include "world/world.h"

#include <cmath>

double normalizeFarAngle(double d) {
    // Beyond this magnitude adding 360 may not change the value at all; fmod
    // lands in the same class of angles without looping (exactly, and up to
    // 2^56 each +-360 step is exact too, so both give the same angle). An
    // infinity becomes NaN, which the loops leave alone.
    if (!std::isfinite(d) || std::fabs(d) > 1e6) d = std::fmod(d, 360.0);
    while (d < -180.0) d += 360.0;
    while (d > 180.0) d -= 360.0;
    return d;
}

MotionState makeMotionState(double x, double y, double dir, double speed) {
    MotionState s;
    s.pos = {x, y};
    s.dir = normalizeAngle(dir);
    s.heading = headingVector(dir);
    s.speed = speed;
    return s;
}
