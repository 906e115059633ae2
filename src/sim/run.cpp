/*
 * Sets up a run and answers where its entities are and how large. makeRun fills the enemies first,
 * because the entity list and the scratch sizes depend on their number. The run points into the
 * world instead of copying it, so the world must outlive the run.
 */
#include "sim/run.h"

#include <algorithm>
#include <cassert>
#include <memory>

namespace {

constexpr double kMartianRadius = 0.4;

}  // namespace

EntityKind entityKindOf(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Home: return EntityKind::Home;
        case ObjectKind::Crater: return EntityKind::Crater;
        case ObjectKind::Boulder: break;
    }
    return EntityKind::Boulder;
}

EntityList::EntityList(std::initializer_list<RunEntity> entities) {
    for (const RunEntity& entity : entities) push_back(entity);
}

// Keeps only the address of the objects, so that list must stay alive and in place. With 3
// martians and 10 objects there are 13 flags, and position 5 is object 2.
void EntityList::assignRunStart(std::uint32_t martians, const std::vector<WorldObject>& objects) {
    objects_ = &objects;
    martians_ = martians;
    stored_.clear();
    visible_.assign(martians + objects.size(), false);
}

void EntityList::push_back(const RunEntity& entity) { insert(size(), entity); }

void EntityList::insert(std::size_t position, const RunEntity& entity) {
    assert(objects_ == nullptr);
    // Both vectors grow at the same position, so that a flag stays with its entity.
    stored_.insert(stored_.begin() + static_cast<std::ptrdiff_t>(position), entity);
    visible_.insert(visible_.begin() + static_cast<std::ptrdiff_t>(position), entity.visible);
}

Run makeRun(const World& world, const RunDesc& desc, std::shared_ptr<const ObstacleIndex> obstacles) {
    Run run;
    run.world = &world;
    run.vehicle.motion = desc.vehicle;
    run.vehicle.motion.speed = 0.0;
    run.vehicle.control = {0, 0};

    // Must come before the loop: each behaviour gets a raw pointer from run.obstacles, which is
    // null until this move and then keeps the index alive.
    run.obstacles = std::move(obstacles);
    run.enemies.reserve(desc.enemies.size());
    for (const EnemyDesc& enemy : desc.enemies) {
        run.enemies.push_back(setUpBehaviour(enemy, world));
        run.enemies.back().behaviour.obstacleIndex = run.obstacles.get();
    }

    run.entities.assignRunStart(static_cast<std::uint32_t>(run.enemies.size()), world.objects);
    // For example, 5 martians and 1000 objects reserve 261 places.
    const std::size_t reserved = run.enemies.size() + std::min(world.objects.size(), kReservedSeen);
    run.seen.reserve(reserved);
    run.occluders.reserve(reserved);

    run.vehicleModel = makeMotionModel(world.vehicleParams);
    run.enemyModel = makeMotionModel(world.martianParams);
    return run;
}

Point entityCentre(const Run& run, const RunEntity& entity) {
    if (entity.kind == EntityKind::Martian) return run.enemies[entity.index].motion.pos;
    return run.world->objects[entity.index].obstacle.pos;
}

double entityRadius(const Run& run, const RunEntity& entity) {
    if (entity.kind == EntityKind::Martian) return kMartianRadius;
    return run.world->objects[entity.index].obstacle.r;
}
