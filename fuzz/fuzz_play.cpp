// Any bytes as a map, played past the loader. When the loader accepts them,
// the indexes of the world are built (the look-ahead's, the sensor view's)
// and the first runs start twice: once through the indexes, as the server
// plays them, and once through the plain scans they replace. Both go the
// same few dozen physics steps under the same controls, with a sensor sweep
// and its telemetry message every few steps (the objects' kept texts against
// their formatting at each use) and the martians' behaviour step (their
// look-aheads) every step; the two must agree bit for bit after every
// stage. A circle grid over the objects must hold no more than its stated
// bound.
// Crashes, disagreements, allocations beyond libFuzzer's limit and inputs
// that run past its time limit are findings.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "sim/behaviours.h"
#include "sim/circle_grid.h"
#include "sim/obstacle_index.h"
#include "sim/physics_step.h"
#include "sim/random_source.h"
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

// The telemetry of both runs, the indexed one's from the kept texts.
void checkSameTelemetry(const Run& indexed, const Run& plain, ObjectTexts& texts) {
    std::string keptBytes, plainBytes;
    OutputBuffer keptOut([&](const char* b, std::size_t n) { keptBytes.append(b, n); });
    OutputBuffer plainOut([&](const char* b, std::size_t n) { plainBytes.append(b, n); });
    sendTelemetry(keptOut, 0, indexed, texts);
    sendTelemetry(plainOut, 0, plain);
    check(keptBytes == plainBytes);
}

void play(const World& world, const RunDesc& desc, const std::shared_ptr<const ObstacleIndex>& obstacles,
          SweepIndexes& indexes, ObjectTexts& texts, const ViewEllipse& view, std::uint32_t controls) {
    Run indexed = makeRun(world, desc, obstacles);
    Run plain = makeRun(world, desc);
    RandomSource indexedRandom, plainRandom;
    for (int step = 0; step < kSteps; ++step) {
        if (step % kStepsPerSweep == 0) {
            sensorSweep(indexed, view, indexes);
            sensorSweep(plain, view);
            checkSameRun(indexed, plain);
            checkSameTelemetry(indexed, plain, texts);
        }
        behaviourStep(indexed.enemies, indexed.vehicle.motion, world, indexedRandom);
        behaviourStep(plain.enemies, plain.vehicle.motion, world, plainRandom);
        checkSameRun(indexed, plain);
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
    ObjectTexts texts;
    const ViewEllipse view = makeViewEllipse(world.vehicleParams);
    std::uint32_t controls = 0;
    for (std::size_t i = 0; i < size; ++i) controls = controls * 31 + data[i];
    for (std::size_t r = 0; r < world.runs.size() && r < kRunsPlayed; ++r) {
        play(world, world.runs[r], obstacles, indexes, texts, view, controls);
    }
    return 0;
}
