#pragma once
// What the vehicle sees: an ellipse with the vehicle at one focus, frontView
// ahead and rearView behind, minus what seen boulders hide.

#include <memory>
#include <utility>

#include "protocol/occlusion_index.h"
#include "protocol/view_index.h"
#include "sim/run.h"
#include "world/world.h"

struct ViewEllipse {
    double offset = 0.0;     // (F - R) / 2, from the vehicle to the centre along the heading
    double semiMajor = 0.0;  // (F + R) / 2, along the heading
    double semiMinor = 0.0;  // sqrt(semiMajor^2 - offset^2), across the heading
    double degToRad = kPi / 180.0;
};

ViewEllipse makeViewEllipse(const VehicleParams& vehicleParams);

// Sets every entity's visible flag from the vehicle's current state and
// fills run.seen with the visible entities in list order. Reuses the run's
// scratch lists; does not allocate once they have grown. The plain form:
// every entity is tested against the view and every seen entity against
// every seen boulder (seen x seen boulders tests), the reference for the
// indexed sweep below.
void sensorSweep(Run& run, const ViewEllipse& view);

// What the indexed sweep keeps: the view index over the world's objects
// (its grid built once, or shared with other games on the same objects),
// and the occlusion index, rebuilt by every sweep in reused buffers.
struct SweepIndexes {
    explicit SweepIndexes(const std::vector<WorldObject>& objects) : view(objects) {}
    explicit SweepIndexes(std::shared_ptr<const CircleGrid> viewGrid) : view(std::move(viewGrid)) {}
    ViewIndex view;
    OcclusionIndex occlusion;
};

// The same flags and run.seen as sensorSweep(run, view), testing only the
// martians and the objects that the view index offers near the ellipse's
// centre, and each seen target only against the boulders that the
// occlusion index offers near its line of sight. The indexes must be built
// from run.world->objects, the entity list must be the run's enemies in
// order followed by those objects in order (as makeRun builds it), and the
// flags set must be exactly those of run.seen, as they are at a run start
// and after every sweep.
void sensorSweep(Run& run, const ViewEllipse& view, SweepIndexes& indexes);
