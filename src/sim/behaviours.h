#pragma once
// The martians' behaviours: "guard", "pursue", "seek", "wander". Each turns
// the world into a Steering, which decideControl turns into controls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/motion.h"
#include "sim/obstacle_index.h"
#include "sim/random_source.h"
#include "sim/steering.h"
#include "world/world.h"

enum class Behaviour { Guard, Pursue, Seek, Wander };

// Exact, case-sensitive lookup of a registered name.
std::optional<Behaviour> behaviourByName(std::string_view name);

struct BehaviourInstance {
    Behaviour kind = Behaviour::Wander;
    TurnModel turnModel;
    double wanderAngle = 0.0;  // degrees, clamped to [-90, 90]; used by Wander
    // Grid over the world's objects shared by a run's enemies, kept alive by
    // the run (Run::obstacles); the look-ahead scans world.objects itself
    // while this is null.
    const ObstacleIndex* obstacleIndex = nullptr;
};

// One martian. Every physics step reads and writes the state of all of a
// run's martians, and a process may step thousands of games: so it holds
// nothing that all of them share.
struct EnemyState {
    double view = 0.0;
    std::int32_t id = 0;
    MotionState motion;
    ControlState control;
    BehaviourInstance behaviour;
};

struct Vote {
    Steering steering;
    double weight = 0.0;
};

constexpr Time kBehaviourPeriod = fromMillis(50);

// Fresh state for one enemy; raises Fail "unknown AI behavior "<name>"".
EnemyState setUpBehaviour(const EnemyDesc& desc, const World& world);

// Weighted sum divided by max(1, sum of weights) (1 when that is not a number).
// Inline: every martian combines two pairs of votes each behaviour step.
inline Steering combineVotes(const Vote* votes, std::size_t count) {
    double weights = 0.0;
    for (std::size_t i = 0; i < count; ++i) weights += votes[i].weight;
    const double norm = weights > 1.0 ? weights : 1.0;  // 1 also when the sum is not a number
    double angle = 0.0;
    double throttle = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        angle += votes[i].weight * votes[i].steering.angle;
        throttle += votes[i].weight * votes[i].steering.throttle;
    }
    return {angle / norm, throttle / norm};
}

// Vote for avoiding the first object ahead when heading at `headingAngle`.
Vote obstacleVote(const EnemyState& enemy, double headingAngle, double numerator, const World& world);

// Turn and accel states from a final steering (NaN angle: straight; NaN throttle: roll).
ControlState decideControl(Steering steering, const VehicleParams& martianParams);

// The final steering of one enemy's behaviour; a wanderer draws two naturals.
Steering behaviourSteering(EnemyState& enemy, const MotionState& vehicle, const World& world,
                           RandomSource& random);

// The behaviour event: every enemy in order gets decideControl of its steering.
void behaviourStep(std::vector<EnemyState>& enemies, const MotionState& vehicle, const World& world,
                   RandomSource& random);
