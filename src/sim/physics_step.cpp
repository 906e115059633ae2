/*
 * Gives every mover its new position before the collision stage runs, so that stage never sees a
 * half-moved run.
 */
#include "sim/physics_step.h"

CollisionReport physicsStep(Run& run) {
    run.vehicle.motion =
        advanceMotion(run.vehicle.motion, run.vehicle.control, run.vehicleModel, kPhysicsDt);
    for (EnemyState& enemy : run.enemies) {
        enemy.motion = advanceMotion(enemy.motion, enemy.control, run.enemyModel, kPhysicsDt);
    }
    return collisionStage(run);
}
