#pragma once
// One 10 ms physics step: move the vehicle, then every martian in run order,
// with advanceMotion and kPhysicsDt, then run the collision stage. The caller
// (the run sequence) keeps the run clock, sends messages and re-queues.

#include "sim/collisions.h"
#include "sim/run.h"

CollisionReport physicsStep(Run& run);
