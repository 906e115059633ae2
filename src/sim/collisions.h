#pragma once
// The collision stage that closes every physics step, the bounce, and the
// outcomes of a run with their scores.

#include "sim/run.h"
#include "base/time.h"
#include "world/world.h"

constexpr double kVehicleRadius = 0.5;
constexpr double kEnemyRadius = 0.4;

enum class Outcome { KilledByMartian, CrashedIntoCrater, TimeLimitExceeded, ReachedHome };

// "killed by Martian", "crashed into crater", "time limit exceeded", "reached home".
const char* outcomeText(Outcome outcome);
// 'K', 'C', 'S'; '\0' for TimeLimitExceeded, which sends no event letter.
char outcomeLetter(Outcome outcome);
// Score from the elapsed run time t and the map's time limit T:
// home t; martian 600 + 2T - t; crater 1000 + 2T - t; time limit 100 + T.
Time scoreFor(Outcome outcome, Time elapsed, Time timeLimit);

// Where a centre lies beyond the edge limit L: the inward normal and how far
// past. First case of x < -L, x > L, y < -L, y > L; strict comparisons.
struct EdgeContact {
    bool hit = false;
    Point normal;
    double depth = 0.0;
};
EdgeContact edgeContact(Point pos, double limit);

// Reflects the velocity with restitution 1.5 about the unit normal n and
// pushes the centre depth + 0.1 along n.
MotionState bounceOff(const MotionState& state, Point normal, double depth);

enum class StepResult { Nothing, Bounced, Ended };

// What the stage did. Bounced: the vehicle bounced (send "B", then an
// immediate one-shot telemetry). Ended: `outcome` ends the run (send its
// letter, then end the run). Martians bounce silently.
struct CollisionReport {
    StepResult result = StepResult::Nothing;
    Outcome outcome = Outcome::ReachedHome;
};

// Martians against the edge, the vehicle against the edge, then the vehicle
// against the entities the latest sweep marked visible, in list order.
CollisionReport collisionStage(Run& run);
