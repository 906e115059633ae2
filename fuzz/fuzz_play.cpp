// Any bytes as a map, played past the loader. When the loader accepts them,
// the indexes of the world are built (the look-ahead's, the sensor view's)
// and the first runs start twice: once through the indexes, as the server
// plays them, and once through the plain scans they replace. Both go the
// same few dozen physics steps under the same controls, with a sensor sweep
// every few steps; the two must agree bit for bit after every stage. A
// circle grid over the objects must hold no more than its stated bound.
// Crashes, disagreements, allocations beyond libFuzzer's limit and inputs
// that run past its time limit are findings.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "protocol/sensor_view.h"
#include "sim/circle_grid.h"
#include "sim/obstacle_index.h"
#include "sim/physics_step.h"
#include "sim/run.h"
#include "world/map_file.h"

namespace {

constexpr std::size_t kRunsPlayed = 2;
constexpr int kSteps = 40;
constexpr int kStepsPerSweep = 10;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool sameBits(const MotionState& a, const MotionState& b) {
    const double left[] = {a.pos.x, a.pos.y, a.dir, a.heading.x, a.heading.y, a.speed};
    const double right[] = {b.pos.x, b.pos.y, b.dir, b.heading.x, b.heading.y, b.speed};
    return std::memcmp(left, right, sizeof left) == 0;
}

void checkSameRun(const Run& indexed, const Run& plain) {
    check(sameBits(indexed.vehicle.motion, plain.vehicle.motion));
    check(indexed.enemies.size() == plain.enemies.size());
    for (std::size_t i = 0; i < indexed.enemies.size(); ++i) {
        check(sameBits(indexed.enemies[i].motion, plain.enemies[i].motion));
        check(indexed.enemies[i].control.turn == plain.enemies[i].control.turn);
        check(indexed.enemies[i].control.accel == plain.enemies[i].control.accel);
    }
    check(indexed.seen == plain.seen);
}

// The grid's contract: each circle held once, at most about 9 cells per
// circle in its level, a few words per level.
void checkGridBound(const World& world) {
    std::vector<Obstacle> circles;
    circles.reserve(world.objects.size());
    for (const WorldObject& object : world.objects) circles.push_back(object.obstacle);
    const CircleGrid grid(circles);
    check(grid.heldWords() <= 12 * circles.size() + 64);
}

void play(const World& world, const RunDesc& desc, const std::shared_ptr<const ObstacleIndex>& obstacles,
          SweepIndexes& indexes, const ViewEllipse& view, std::uint32_t controls) {
    Run indexed = makeRun(world, desc, obstacles);
    Run plain = makeRun(world, desc);
    for (int step = 0; step < kSteps; ++step) {
        if (step % kStepsPerSweep == 0) {
            sensorSweep(indexed, view, indexes);
            sensorSweep(plain, view);
            checkSameRun(indexed, plain);
        }
        // Controls from the input's own bits, two per step, so that the
        // vehicle moves and turns through what the map holds.
        const ControlState control{static_cast<TurnState>((controls >> (step % 16 * 2)) % 3) - 1, 1};
        indexed.vehicle.control = control;
        plain.vehicle.control = control;
        const CollisionReport a = physicsStep(indexed);
        const CollisionReport b = physicsStep(plain);
        check(a.result == b.result && (a.result != StepResult::Ended || a.outcome == b.outcome));
        checkSameRun(indexed, plain);
        if (a.result == StepResult::Ended) return;
        if (a.result == StepResult::Bounced) {
            sensorSweep(indexed, view, indexes);
            sensorSweep(plain, view);
            checkSameRun(indexed, plain);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    World world;
    try {
        world = parseWorld(text);
    } catch (const Failure&) {
        return 0;
    }
    checkGridBound(world);
    const auto obstacles = std::make_shared<const ObstacleIndex>(world.objects);
    SweepIndexes indexes(world.objects);
    const ViewEllipse view = makeViewEllipse(world.vehicleParams);
    std::uint32_t controls = 0;
    for (std::size_t i = 0; i < size; ++i) controls = controls * 31 + data[i];
    for (std::size_t r = 0; r < world.runs.size() && r < kRunsPlayed; ++r) {
        play(world, world.runs[r], obstacles, indexes, view, controls);
    }
    return 0;
}
