/*
 * Closes a physics step by testing positions against the map edge and the entities seen, and maps
 * each outcome to its text, letter and score. The stage works on the run in place: a contact
 * yields a normal and a depth, which bounceOff turns into a new motion state that replaces the old
 * one. Martians are bounced first, so the vehicle is then tested against their corrected
 * positions. The vehicle's first contact ends the stage, so a step reports at most one event for
 * it.
 */
#include "sim/collisions.h"

#include <cassert>
#include <cmath>

const char* outcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::KilledByMartian: return "killed by Martian";
        case Outcome::CrashedIntoCrater: return "crashed into crater";
        case Outcome::TimeLimitExceeded: return "time limit exceeded";
        case Outcome::ReachedHome: return "reached home";
    }
    return "";
}

char outcomeLetter(Outcome outcome) {
    switch (outcome) {
        case Outcome::KilledByMartian: return 'K';
        case Outcome::CrashedIntoCrater: return 'C';
        case Outcome::TimeLimitExceeded: return '\0';
        case Outcome::ReachedHome: return 'S';
    }
    return '\0';
}

// With elapsed within the limit, a run that reaches home scores at most T and each failure scores
// above T. An earlier death costs more: with T = 20000 ms, a martian kill at 5000 ms gives 600 +
// 40000 - 5000 = 35600 ms. The time limit case ignores elapsed.
Time scoreFor(Outcome outcome, Time elapsed, Time timeLimit) {
    switch (outcome) {
        case Outcome::ReachedHome: return elapsed;
        case Outcome::KilledByMartian: return fromMillis(600) + 2 * timeLimit - elapsed;
        case Outcome::CrashedIntoCrater: return fromMillis(1000) + 2 * timeLimit - elapsed;
        case Outcome::TimeLimitExceeded: return fromMillis(100) + 2 * timeLimit - timeLimit;
    }
    return 0;
}

// A centre exactly on the limit is no hit. Past a corner, the x axis is the one reported.
EdgeContact edgeContact(Point pos, double limit) {
    if (pos.x < -limit) return {true, {1.0, 0.0}, -limit - pos.x};
    if (pos.x > limit) return {true, {-1.0, 0.0}, pos.x - limit};
    if (pos.y < -limit) return {true, {0.0, 1.0}, -limit - pos.y};
    if (pos.y > limit) return {true, {0.0, -1.0}, pos.y - limit};
    return {};
}

namespace {

constexpr double kRestitution = 1.5;  // times the velocity's component along the normal
constexpr double kPushOutMargin = 0.1;
constexpr double kSmallLength = 1e-05;

}  // namespace

MotionState bounceOff(const MotionState& state, Point normal, double depth) {
    const Point u{state.speed * state.heading.x, state.speed * state.heading.y};
    const double along = u.x * normal.x + u.y * normal.y;
    // Removing 1.5 times the normal component leaves it reversed at half size, while the
    // tangential part is kept. Velocity (2, 0) against normal (-1, 0) has along = -2 and becomes
    // (-1, 0).
    const Point reflected{u.x - kRestitution * along * normal.x,
                          u.y - kRestitution * along * normal.y};
    const double speed = std::sqrt(reflected.x * reflected.x + reflected.y * reflected.y);

    MotionState next;
    next.speed = speed;
    // Below the threshold the raw vector is kept, which avoids dividing by a zero speed.
    next.heading = speed >= kSmallLength ? Point{reflected.x / speed, reflected.y / speed} : reflected;
    next.dir = normalizeAngle(std::atan2(reflected.y, reflected.x) * 180 / kPi);
    // The margin puts the centre clear of the contact limit: with limit 99.5 and x = 99.7, depth
    // is 0.2 and x becomes 99.4.
    next.pos = {state.pos.x + (depth + kPushOutMargin) * normal.x,
                state.pos.y + (depth + kPushOutMargin) * normal.y};
    return next;
}

namespace {

// The circle of an entity as the collision tests see it.
Point centreOf(const Run& run, const RunEntity& entity) {
    // A martian's index refers to run.enemies, whereas for the other kinds it refers to
    // world->objects.
    if (entity.kind == EntityKind::Martian) return run.enemies[entity.index].motion.pos;
    return run.world->objects[entity.index].obstacle.pos;
}

// Must not be called for a martian, whose index belongs to the other list.
double radiusOf(const Run& run, const RunEntity& entity) {
    return run.world->objects[entity.index].obstacle.r;
}

CollisionReport ended(Outcome outcome) { return {StepResult::Ended, outcome}; }

}  // namespace

CollisionReport collisionStage(Run& run) {
    const double limit = run.world->halfSize - kVehicleRadius;

    for (EnemyState& enemy : run.enemies) {
        const EdgeContact edge = edgeContact(enemy.motion.pos, limit);
        if (edge.hit) enemy.motion = bounceOff(enemy.motion, edge.normal, edge.depth);
    }

    MotionState& vehicle = run.vehicle.motion;
    const EdgeContact edge = edgeContact(vehicle.pos, limit);
    if (edge.hit) {
        vehicle = bounceOff(vehicle, edge.normal, edge.depth);
        // Returning here means no entity is tested in a step where the vehicle hits the edge.
        return {StepResult::Bounced};
    }

    // run.seen holds exactly the entities whose visible flag the latest sweep
    // set, in list order, so walking it is walking the list and skipping the
    // unseen ones.
    const Point p = vehicle.pos;
    // When several entities overlap the vehicle, the earliest in the list decides the result.
    for (const std::uint32_t i : run.seen) {
        const RunEntity entity = run.entities[i];
        assert(entity.visible);
        const Point c = centreOf(run, entity);
        const double dx = p.x - c.x;
        const double dy = p.y - c.y;
        const double d2 = dx * dx + dy * dy;
        switch (entity.kind) {
            case EntityKind::Martian:
                if (d2 < (kVehicleRadius + kEnemyRadius) * (kVehicleRadius + kEnemyRadius)) {
                    return ended(Outcome::KilledByMartian);
                }
                break;
            case EntityKind::Home:
                // Home and craters are tested against the vehicle's centre alone, without adding
                // its radius.
                if (d2 < kHomeRadius * kHomeRadius) return ended(Outcome::ReachedHome);
                break;
            case EntityKind::Crater: {
                const double r = radiusOf(run, entity);
                if (d2 < r * r) return ended(Outcome::CrashedIntoCrater);
                break;
            }
            case EntityKind::Boulder: {
                const double contact = kVehicleRadius + radiusOf(run, entity);
                if (d2 < contact * contact) {
                    const double distance = std::sqrt(d2);
                    const Point normal = distance >= kSmallLength
                                             ? Point{dx / distance, dy / distance}
                                             : Point{dx, dy};
                    // For a boulder of radius 1, contact is 1.5; at distance 1.2 the depth is 0.3,
                    // and the push of 0.4 leaves the centres 1.6 apart.
                    vehicle = bounceOff(vehicle, normal, contact - distance);
                    return {StepResult::Bounced};
                }
                break;
            }
        }
    }
    return {};
}
