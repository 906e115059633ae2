// The events of a run at the largest scale the server is meant to play in
// real time: 1 000 000 objects (home, 40 % craters, 60 % boulders) on a
// 20 000 x 20 000 terrain and 1 000 wandering martians. The world is built
// once for all cases.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "allocation_counter.h"
#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "protocol/view_index.h"
#include "sim/behaviours.h"
#include "sim/obstacle_index.h"
#include "sim/physics_step.h"
#include "sim/run.h"

namespace {

constexpr int kObjectCount = 1000000;
constexpr int kMartianCount = 1000;
constexpr double kHalfSize = 10000.0;

VehicleParams params(double maxSpeed, double front, double rear) {
    VehicleParams p;
    p.maxSpeed = maxSpeed;
    p.accel = 4.0;
    p.brake = 8.0;
    p.turn = 45.0;
    p.hardTurn = 100.0;
    p.frontView = front;
    p.rearView = rear;
    return p;
}

// One run: the vehicle near the middle, martians anywhere on the terrain,
// half of them within 60 of the vehicle so that some are in view.
World makeWorld() {
    std::mt19937 random(20261222);
    std::uniform_real_distribution<double> place(-kHalfSize + 5, kHalfSize - 5);
    std::uniform_real_distribution<double> near(-60.0, 60.0);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    World world;
    world.halfSize = kHalfSize;
    world.timeLimit = fromMillis(60000);
    world.vehicleParams = params(15, 50, 8);
    world.martianParams = params(8, 30, 5);
    world.objects.push_back({ObjectKind::Home, {{0, 0}, kHomeRadius}});
    for (int i = 0; i < kObjectCount; ++i) {
        const bool crater = unit(random) < 0.4;
        const double r = crater ? 1.0 + 3.0 * unit(random) : 0.5 + 2.5 * unit(random);
        const double x = place(random);
        const double y = place(random);
        world.objects.push_back({crater ? ObjectKind::Crater : ObjectKind::Boulder, {{x, y}, r}});
    }
    RunDesc run;
    run.vehicle = makeMotionState(1234.5, -2345.5, 30, 0);
    for (std::int32_t id = 0; id < kMartianCount; ++id) {
        EnemyDesc enemy;
        enemy.id = id;
        enemy.behaviour = "wander";
        enemy.view = 10.0 + 15.0 * unit(random);
        const double x = id % 2 == 0 ? run.vehicle.pos.x + near(random) : place(random);
        const double y = id % 2 == 0 ? run.vehicle.pos.y + near(random) : place(random);
        enemy.start = makeMotionState(x, y, angle(random), 4.0 * unit(random));
        run.enemies.push_back(enemy);
    }
    world.runs.push_back(run);
    return world;
}

const World& bigWorld() {
    static const World world = makeWorld();
    return world;
}

const std::shared_ptr<const ObstacleIndex>& bigObstacleIndex() {
    static const auto index = std::make_shared<const ObstacleIndex>(bigWorld().objects);
    return index;
}

void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocations"] = static_cast<double>(allocationCount() - before);
}

// A run start: the entity list of a million entries and the enemies.
void BM_MakeRunMillion(benchmark::State& state) {
    const World& world = bigWorld();
    const auto& obstacles = bigObstacleIndex();
    for (auto _ : state) {
        Run run = makeRun(world, world.runs.front(), obstacles);
        benchmark::DoNotOptimize(run.entities.size());
    }
}
BENCHMARK(BM_MakeRunMillion)->Unit(benchmark::kMillisecond);

void BM_BuildViewIndexMillion(benchmark::State& state) {
    const World& world = bigWorld();
    for (auto _ : state) {
        ViewIndex index(world.objects);
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_BuildViewIndexMillion)->Unit(benchmark::kMillisecond);

// One sweep with the ordinary view; argument 1 sweeps through the indexes,
// argument 0 tests every entity.
void BM_SensorSweepMillion(benchmark::State& state) {
    const World& world = bigWorld();
    Run run = makeRun(world, world.runs.front(), bigObstacleIndex());
    const ViewEllipse view = makeViewEllipse(world.vehicleParams);
    SweepIndexes indexes(world.objects);
    const bool indexed = state.range(0) == 1;
    const auto sweep = [&] { indexed ? sensorSweep(run, view, indexes) : sensorSweep(run, view); };
    sweep();
    const std::size_t before = allocationCount();
    for (auto _ : state) {
        sweep();
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
    state.counters["seen"] = static_cast<double>(run.seen.size());
}
BENCHMARK(BM_SensorSweepMillion)->ArgName("grid")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The behaviour event of 1 000 wanderers looking ahead through the grid.
void BM_BehaviourStepMillion(benchmark::State& state) {
    const World& world = bigWorld();
    Run run = makeRun(world, world.runs.front(), bigObstacleIndex());
    RandomSource random;
    const std::size_t before = allocationCount();
    for (auto _ : state) {
        behaviourStep(run.enemies, run.vehicle.motion, world, random);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_BehaviourStepMillion)->Unit(benchmark::kMicrosecond);

// One physics step: the vehicle and 1 000 martians move, the collision stage
// tests what the sweep marked.
void BM_PhysicsStepMillion(benchmark::State& state) {
    const World& world = bigWorld();
    Run run = makeRun(world, world.runs.front(), bigObstacleIndex());
    SweepIndexes indexes(world.objects);
    sensorSweep(run, makeViewEllipse(world.vehicleParams), indexes);
    const std::size_t before = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(physicsStep(run));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PhysicsStepMillion)->Unit(benchmark::kMicrosecond);

// The telemetry message for what the sweep marked, into a sink that drops it.
void BM_TelemetryMillion(benchmark::State& state) {
    const World& world = bigWorld();
    Run run = makeRun(world, world.runs.front(), bigObstacleIndex());
    SweepIndexes indexes(world.objects);
    sensorSweep(run, makeViewEllipse(world.vehicleParams), indexes);
    std::size_t bytes = 0;
    OutputBuffer out([&bytes](const char*, std::size_t count) { bytes += count; });
    for (auto _ : state) sendTelemetry(out, fromMillis(1234), run);
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["seen"] = static_cast<double>(run.seen.size());
}
BENCHMARK(BM_TelemetryMillion)->Unit(benchmark::kMicrosecond);

}  // namespace
