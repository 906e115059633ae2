#pragma once
// The motion law shared by the vehicle and every martian.

#include <cstdint>

#include "base/time.h"
#include "world/world.h"

// -2 hard right, -1 right, 0 straight, +1 left, +2 hard left; positive turns
// increase dir (counter-clockwise).
using TurnState = std::int32_t;
// -1 brake, 0 roll, +1 accelerate.
using AccelState = std::int32_t;

struct ControlState {
    TurnState turn = 0;
    AccelState accel = 0;
};

// The vehicle during a run: its moving state and the controls the commands set.
struct VehicleState {
    MotionState motion;
    ControlState control;
};

// What the law needs besides the state. drag = accel / (maxSpeed * maxSpeed),
// so maxSpeed is where full acceleration and drag balance.
struct MotionModel {
    VehicleParams params;
    double drag = 0.0;
};

constexpr Time kPhysicsPeriod = fromMillis(10);
constexpr double kPhysicsDt = 0.01;  // the physics period in seconds

MotionModel makeMotionModel(const VehicleParams& params);

// One step of the law: quadratic drag, speed clamped at 0 (never reverses),
// dir and heading carried over bit for bit when not turning, position moved
// along the mean of old and new heading at the mean of old and new speed.
MotionState advanceMotion(const MotionState& state, ControlState control,
                          const MotionModel& model, double dt);
