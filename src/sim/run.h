#pragma once
// The state of one run: the movers, the entity list that the sensor sweep
// marks, and the scratch lists reused by every step so that a running game
// does not allocate. Created by makeRun at every run start.

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/behaviours.h"
#include "sim/motion.h"
#include "sim/obstacle_index.h"
#include "world/world.h"

enum class EntityKind { Martian, Home, Crater, Boulder };

// One element of the run's entity list. `index` points into Run::enemies for
// a Martian and into World::objects otherwise. `visible` is set by each
// sensor sweep; false when the run starts.
// The entity kind that shows a fixed object of the world.
EntityKind entityKindOf(ObjectKind kind);

struct RunEntity {
    EntityKind kind = EntityKind::Home;
    std::uint32_t index = 0;
    bool visible = false;
};

struct Run {
    const World* world = nullptr;
    VehicleState vehicle;
    std::vector<EnemyState> enemies;   // run order (map order)
    std::vector<RunEntity> entities;   // martians, then home, craters, boulders
    std::vector<std::uint32_t> seen;   // entities marked visible by the latest sweep, list order
    std::vector<std::uint32_t> occluders;  // sensor sweep scratch
    MotionModel vehicleModel;
    MotionModel enemyModel;
};

// A fresh run: vehicle at its start with speed 0 and controls (0, 0), one
// enemy per description (setUpBehaviour, may raise Fail for an unknown
// behaviour name), the entity list with every flag false, scratch reserved.
// The martians look ahead through `obstacles` (an index of world.objects,
// built once per world) or, without one, by scanning the objects.
Run makeRun(const World& world, const RunDesc& desc, std::shared_ptr<const ObstacleIndex> obstacles = nullptr);

// Centre of an entity now (a martian's current position) and the radius the
// sensor view uses (0.4 for a martian, the obstacle's own radius otherwise).
Point entityCentre(const Run& run, const RunEntity& entity);
double entityRadius(const Run& run, const RunEntity& entity);
