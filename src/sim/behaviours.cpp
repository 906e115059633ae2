/*
 * Chooses the accelerator and turn commands of each martian for one step. Each enemy passes
 * through behaviourSteering, which picks one of four steering rules, and decideControl, which
 * thresholds the resulting throttle and angle into small integers. Three of the rules blend
 * weighted votes and then weigh the result against a vote for getting round whatever lies in the
 * wished direction; seek takes one steering outright. Between steps only the wander angle and the
 * random source carry state, so the order of the enemies decides which wanderer gets which draw.
 */
#include "sim/behaviours.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/choose.h"
#include "base/failure.h"

namespace {

constexpr double kWanderWeight = 0.2;
constexpr double kWanderStepBase = -2.0;   // degrees
constexpr double kWanderStepSpread = 4.0;  // degrees
constexpr double kWanderLimit = 90.0;      // degrees either side
// At 125 units beyond `near` the chase weighs 25 / 125 = 0.2, the same as wandering; any closer
// and it outweighs it.
constexpr double kChaseNumerator = 25.0;
constexpr double kPursueNumerator = 50.0;
constexpr double kAvoidNumerator = 100.0;       // wander and pursue
constexpr double kGuardAvoidNumerator = 1.0;
constexpr double kGuardBrakeDistance = 10.0;
constexpr double kGuardBrakeSpeed = 7.0;
constexpr double kGuardBrakeThrottle = -2.0;
constexpr double kAccelDeadBand = 0.01;
constexpr double kTurnDeadBand = 0.1;  // degrees

// The search uses the martian's own index when it has one and the world's whole object list
// otherwise.
std::optional<Obstacle> objectAhead(const EnemyState& enemy, const MotionState& probe, const World& world) {
    if (enemy.behaviour.obstacleIndex) return enemy.behaviour.obstacleIndex->lookAhead(probe);
    return lookAhead(world.objects, probe);
}

double distance(Point from, Point to) {
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    return std::sqrt(dx * dx + dy * dy);
}

// max(0, numerator / (d - near)), 0 when d equals near or the quotient is
// not a number: no pull while the vehicle is within `near`. Picked without
// a branch: which case holds varies from martian to martian.
double chaseWeight(double d, double near) {
    // Both quotient and test are always evaluated, so d == near divides by zero; the infinity
    // would pass the > 0 test, hence the separate equality. With near 40, d = 45 gives 25 / 5 = 5,
    // d = 90 gives 0.5, and d = 30 gives -2.5, which becomes 0.
    const double quotient = kChaseNumerator / (d - near);
    return choose((d == near) | !(quotient > 0.0), 0.0, quotient);
}

Steering wanderSteering(EnemyState& enemy, const MotionState& vehicle, const World& world,
                        RandomSource& random) {
    const MotionState& self = enemy.motion;
    double& wanderAngle = enemy.behaviour.wanderAngle;
    // Exactly one draw per call. A draw of 0.5 keeps the angle and 0.75 adds -2 + 4 * 0.75 = 1
    // degree to the stored one, so the course drifts instead of jumping.
    const double u = random.nextUniform();
    // Clamped to the limits as std::clamp does (max with the lower, then min
    // with the upper), without a branch.
    const double stepped = wanderAngle + (kWanderStepBase + kWanderStepSpread * u);
    const double raised = choose(stepped < -kWanderLimit, -kWanderLimit, stepped);
    wanderAngle = choose(kWanderLimit < raised, kWanderLimit, raised);

    // A point on the unit circle one unit ahead, wanderAngle round from the heading.
    const Point h = self.heading;
    // With heading (1, 0), an angle of 0 puts the target at (2, 0) from the martian and 90 degrees
    // at (1, 1), so it lies off the heading by half the wander angle.
    const double alpha = wanderAngle * kPi / 180.0;
    const Point rotated{h.x * std::cos(alpha) - h.y * std::sin(alpha),
                        h.y * std::cos(alpha) + h.x * std::sin(alpha)};
    const Point target{self.pos.x + h.x + rotated.x, self.pos.y + h.y + rotated.y};

    const TurnModel& model = enemy.behaviour.turnModel;
    // Written by steerTo, so that call must come before the votes that read it.
    double toVehicle;
    const Steering chase = steerTo(vehicle.pos, self, model, toVehicle);
    const std::array<Vote, 2> votes{Vote{steerTo(target, self, model), kWanderWeight},
                                    Vote{chase, chaseWeight(toVehicle, enemy.view)}};
    const Steering wish = combineVotes(votes.data(), votes.size());

    // The probe looks along the course the wish would take, not the present one. An obstacle 50
    // away weighs 100 / 50 = 2 against the wish's 1.
    const std::array<Vote, 2> final{obstacleVote(enemy, self.dir + wish.angle, kAvoidNumerator, world),
                                    Vote{wish, 1.0}};
    return combineVotes(final.data(), final.size());
}

// At distance 60 and speed 12 the time is 5: the aim moves 5 units along the vehicle's heading,
// unless 60 is under half the view, and the vote weighs 50 / 5 = 10.
Steering pursueSteering(const EnemyState& enemy, const MotionState& vehicle, const World& world) {
    const MotionState& self = enemy.motion;
    const double d = distance(self.pos, vehicle.pos);
    const double timeToReach = d / self.speed;
    // Far off, aim where the vehicle's unit heading points after that time.
    const Point target = d < enemy.view / 2
                             ? vehicle.pos
                             : Point{vehicle.pos.x + timeToReach * vehicle.heading.x,
                                     vehicle.pos.y + timeToReach * vehicle.heading.y};
    const Vote pursue{steerTo(target, self, enemy.behaviour.turnModel),
                      timeToReach == 0.0 ? 0.0 : kPursueNumerator / timeToReach};
    const std::array<Vote, 2> final{
        obstacleVote(enemy, self.dir + pursue.steering.angle, kAvoidNumerator, world), pursue};
    return combineVotes(final.data(), final.size());
}

Steering guardSteering(const EnemyState& enemy, const MotionState& vehicle, const World& world) {
    const MotionState& self = enemy.motion;
    const TurnModel& model = enemy.behaviour.turnModel;
    // The distance from the origin: the same bits as sqrt(x * x + y * y)
    // whenever it is a number, since (0 - x) * (0 - x) is x * x.
    double homeDistance;
    Vote home{steerTo({0.0, 0.0}, self, model, homeDistance), 0.0};
    // Inside the home radius the weight stays 0; outside it is at least 1. It exceeds 1 only less
    // than one unit beyond half the view: with view 60, distance 30.5 gives 1 / 0.5 = 2, while 50
    // gives 1 / 20 and so 1. The negated test sends a NaN distance here too, where it gets 1.
    if (!(homeDistance <= kHomeRadius)) {
        const double divisor = homeDistance - enemy.view / 2;
        const double quotient = 1 / divisor;
        home.weight = divisor != 0.0 && quotient > 1.0 ? quotient : 1.0;
    }
    if (homeDistance < kGuardBrakeDistance && self.speed > kGuardBrakeSpeed) {
        // Only the throttle is replaced; the turn toward the origin stays.
        home.steering.throttle = kGuardBrakeThrottle;
    }

    double toVehicle;
    const Steering chase = steerTo(vehicle.pos, self, model, toVehicle);
    // Passing a quarter of the view lets the chase pull from much nearer than in wandering: with
    // view 60 it acts beyond 15, not beyond 60.
    const std::array<Vote, 2> votes{home, Vote{chase, chaseWeight(toVehicle, enemy.view / 4)}};
    const Steering wish = combineVotes(votes.data(), votes.size());

    const std::array<Vote, 2> final{
        obstacleVote(enemy, self.dir + wish.angle, kGuardAvoidNumerator, world), Vote{wish, 1.0}};
    return combineVotes(final.data(), final.size());
}

// Nothing is blended here: an obstacle on the current heading replaces the chase entirely until it
// is no longer ahead.
Steering seekSteering(const EnemyState& enemy, const MotionState& vehicle, const World& world) {
    const std::optional<Obstacle> ahead = objectAhead(enemy, enemy.motion, world);
    if (ahead) return steerAround(*ahead, enemy.motion, enemy.behaviour.turnModel);
    return steerTo(vehicle.pos, enemy.motion, enemy.behaviour.turnModel);
}

}  // namespace

std::optional<Behaviour> behaviourByName(std::string_view name) {
    if (name == "guard") return Behaviour::Guard;
    if (name == "pursue") return Behaviour::Pursue;
    if (name == "seek") return Behaviour::Seek;
    if (name == "wander") return Behaviour::Wander;
    return std::nullopt;
}

EnemyState setUpBehaviour(const EnemyDesc& desc, const World& world) {
    const std::optional<Behaviour> kind = behaviourByName(desc.behaviour);
    // This must not return, since *kind is read below without another check.
    if (!kind) raise(ErrorKind::Fail, "unknown AI behavior \"" + desc.behaviour + "\"");
    EnemyState enemy;
    enemy.view = desc.view;
    enemy.id = desc.id;
    enemy.motion = desc.start;
    enemy.control = {0, 0};
    enemy.behaviour.kind = *kind;
    enemy.behaviour.turnModel = makeTurnModel(world.martianParams);
    enemy.behaviour.wanderAngle = 0.0;
    return enemy;
}

// The probe is turned to headingAngle to find the obstacle, but the way round it is steered from
// the martian's real motion. The weight grows as the obstacle nears, and is 0 at distance 0
// instead of infinite.
Vote obstacleVote(const EnemyState& enemy, double headingAngle, double numerator, const World& world) {
    MotionState probe = enemy.motion;
    // The look-ahead reads the probe's position, heading and speed, not its
    // dir: that is left as given instead of normalised.
    probe.dir = headingAngle;
    probe.heading = headingVector(headingAngle);
    const std::optional<Obstacle> hit = objectAhead(enemy, probe, world);
    if (!hit) return {};
    double d;
    const Steering around = steerAround(*hit, enemy.motion, enemy.behaviour.turnModel, d);
    return {around, choose(d == 0.0, 0.0, numerator / d)};
}

// Values inside a dead band, and NaN, leave the field at its default. If martianParams.turn is 20,
// an angle of -35 gives turn -2, 20 gives 1 and 0.05 sets nothing.
ControlState decideControl(Steering steering, const VehicleParams& martianParams) {
    ControlState control;
    if (steering.throttle < -kAccelDeadBand) {
        control.accel = -1;
    } else if (steering.throttle > kAccelDeadBand) {
        control.accel = 1;
    }
    const TurnState sign = steering.angle > 0.0 ? 1 : -1;
    const double magnitude = std::fabs(steering.angle);
    if (magnitude > martianParams.turn) {
        control.turn = 2 * sign;
    } else if (magnitude > kTurnDeadBand) {
        control.turn = sign;
    }
    return control;
}

Steering behaviourSteering(EnemyState& enemy, const MotionState& vehicle, const World& world,
                           RandomSource& random) {
    switch (enemy.behaviour.kind) {
        case Behaviour::Guard: return guardSteering(enemy, vehicle, world);
        case Behaviour::Pursue: return pursueSteering(enemy, vehicle, world);
        case Behaviour::Seek: return seekSteering(enemy, vehicle, world);
        case Behaviour::Wander: return wanderSteering(enemy, vehicle, world, random);
    }
    return {};
}

// No steering reads another enemy, so controls already written in this loop do not affect later
// ones.
void behaviourStep(std::vector<EnemyState>& enemies, const MotionState& vehicle, const World& world,
                   RandomSource& random) {
    for (EnemyState& enemy : enemies) {
        enemy.control = decideControl(behaviourSteering(enemy, vehicle, world, random), world.martianParams);
    }
}
