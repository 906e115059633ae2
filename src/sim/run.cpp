#include "sim/run.h"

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

Run makeRun(const World& world, const RunDesc& desc, std::shared_ptr<const ObstacleIndex> obstacles) {
    Run run;
    run.world = &world;
    run.vehicle.motion = desc.vehicle;
    run.vehicle.motion.speed = 0.0;
    run.vehicle.control = {0, 0};

    run.enemies.reserve(desc.enemies.size());
    for (const EnemyDesc& enemy : desc.enemies) {
        run.enemies.push_back(setUpBehaviour(enemy, world));
        run.enemies.back().behaviour.obstacleIndex = obstacles;
    }

    run.entities.reserve(run.enemies.size() + world.objects.size());
    for (std::size_t i = 0; i < run.enemies.size(); ++i) {
        run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), false});
    }
    for (std::size_t i = 0; i < world.objects.size(); ++i) {
        run.entities.push_back({entityKindOf(world.objects[i].kind), static_cast<std::uint32_t>(i), false});
    }
    run.seen.reserve(run.entities.size());
    run.occluders.reserve(run.entities.size());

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
