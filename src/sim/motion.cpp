#include "sim/motion.h"

#include <cmath>
#include <limits>

MotionModel makeMotionModel(const VehicleParams& params) {
    double drag = params.accel / (params.maxSpeed * params.maxSpeed);
    // A maxSpeed of zero (or one whose square underflows) gives an infinite
    // or undefined coefficient. An infinite positive drag makes every new
    // speed -inf or NaN, which the law clamps to 0: such a mover cannot move.
    if (!std::isfinite(drag)) drag = std::numeric_limits<double>::infinity();
    return {params, drag};
}

namespace {

// Degrees per second for a turning state: +-turn, +-hardTurn, else straight.
double turnRate(TurnState turn, const VehicleParams& params) {
    switch (turn) {
        case -2: return -params.hardTurn;
        case -1: return -params.turn;
        case 1: return params.turn;
        case 2: return params.hardTurn;
        default: return 0.0;
    }
}

// Units per second squared for an acceleration state: -brake, 0 or +accel.
double acceleration(AccelState accel, const VehicleParams& params) {
    switch (accel) {
        case -1: return -params.brake;
        case 1: return params.accel;
        default: return 0.0;
    }
}

}  // namespace

MotionState advanceMotion(const MotionState& state, ControlState control,
                          const MotionModel& model, double dt) {
    const double omega = turnRate(control.turn, model.params);
    const double a = acceleration(control.accel, model.params);
    const double v = state.speed;
    const double k = model.drag;

    double speed = v + a * dt - k * v * v * dt;
    if (!(speed >= 0.0)) speed = 0.0;  // negative or NaN: stopped, never reversing

    MotionState next;
    if (omega == 0.0) {
        next.dir = state.dir;
        next.heading = state.heading;
    } else {
        next.dir = normalizeAngle(state.dir + omega * dt);
        next.heading = headingVector(next.dir);
    }
    next.speed = speed;

    const double distance = (v + speed) / 2 * dt;
    next.pos.x = state.pos.x + ((state.heading.x + next.heading.x) / 2) * distance;
    next.pos.y = state.pos.y + ((state.heading.y + next.heading.y) / 2) * distance;
    return next;
}
