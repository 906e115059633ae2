// The physics step and the sensor sweep on a large generated map: 10 000
// objects (a third boulders, the rest craters) on a 2000 x 2000 terrain and
// 100 martians. Each case reports the heap allocations made while timed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "allocation_counter.h"
#include "protocol/sensor_view.h"
#include "sim/physics_step.h"

namespace {

constexpr int kObjectCount = 10000;
constexpr int kMartianCount = 100;
constexpr double kHalfSize = 1000.0;

VehicleParams moverParams(double front, double rear) {
    VehicleParams p;
    p.maxSpeed = 10.0;
    p.accel = 2.0;
    p.brake = 4.0;
    p.turn = 30.0;
    p.hardTurn = 100.0;
    p.frontView = front;
    p.rearView = rear;
    return p;
}

// Home, then craters, then boulders, at fixed pseudo-random places.
World generatedWorld(double front, double rear) {
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> place(-kHalfSize + 10, kHalfSize - 10);
    std::uniform_real_distribution<double> size(0.5, 5.0);
    World world;
    world.halfSize = kHalfSize;
    world.timeLimit = fromMillis(60000);
    world.vehicleParams = moverParams(front, rear);
    world.martianParams = moverParams(front, rear);
    world.objects.push_back({ObjectKind::Home, {{0, 0}, kHomeRadius}});
    const int boulders = kObjectCount / 3;
    for (int i = 0; i < kObjectCount; ++i) {
        const ObjectKind kind = i < kObjectCount - boulders ? ObjectKind::Crater : ObjectKind::Boulder;
        const double x = place(random);
        const double y = place(random);
        world.objects.push_back({kind, {{x, y}, size(random)}});
    }
    return world;
}

// A run over the world with the vehicle at `start`, half of the martians
// scattered near it and the rest over the whole terrain, all steering and
// accelerating. Scratch lists reserved as at a run start.
Run generatedRun(const World& world, MotionState start) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> anywhere(-kHalfSize + 10, kHalfSize - 10);
    std::uniform_real_distribution<double> near(-30.0, 30.0);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_int_distribution<int> turn(-2, 2);
    Run run;
    run.world = &world;
    run.vehicle.motion = start;
    run.vehicle.control = {+1, 0};
    run.vehicleModel = makeMotionModel(world.vehicleParams);
    run.enemyModel = makeMotionModel(world.martianParams);
    for (int i = 0; i < kMartianCount; ++i) {
        EnemyState enemy;
        enemy.id = i;
        const bool close = i % 2 == 0;
        const double x = close ? start.pos.x + near(random) : anywhere(random);
        const double y = close ? start.pos.y + near(random) : anywhere(random);
        enemy.motion = makeMotionState(x, y, angle(random), 5.0);
        enemy.control = {turn(random), +1};
        run.enemies.push_back(enemy);
        run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), false});
    }
    for (std::size_t i = 0; i < world.objects.size(); ++i) {
        run.entities.push_back({entityKindOf(world.objects[i].kind), static_cast<std::uint32_t>(i), false});
    }
    run.seen.reserve(run.entities.size());
    run.occluders.reserve(run.entities.size());
    return run;
}

// The set-up above the timed loop allocates; a counter that saw none of
// that is not counting, and a zero from it would prove nothing.
bool countingAllocations(benchmark::State& state) {
    if (allocationCount() > 0) return true;
    state.SkipWithError("operator new is not being counted");
    return false;
}

void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocations"] = static_cast<double>(allocationCount() - before);
}

// One physics step with its collision stage, after an ordinary sweep has
// marked what a normal view around the vehicle holds.
void BM_PhysicsStep(benchmark::State& state) {
    const World world = generatedWorld(40, 10);
    Run run = generatedRun(world, makeMotionState(-300, 200, 30, 5.0));
    const ViewEllipse view = makeViewEllipse(world.vehicleParams);
    sensorSweep(run, view);
    state.counters["seen"] = static_cast<double>(run.seen.size());
    if (!countingAllocations(state)) return;
    const std::size_t before = allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(physicsStep(run));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PhysicsStep)->Unit(benchmark::kMicrosecond);

// One sweep with a long view that holds about a tenth of the map.
void BM_SensorSweep(benchmark::State& state) {
    const World world = generatedWorld(800, 100);
    // The ellipse centre lands on the origin: 450 along x, 283 across.
    Run run = generatedRun(world, makeMotionState(-350, 0, 0, 0.0));
    const ViewEllipse view = makeViewEllipse(world.vehicleParams);
    sensorSweep(run, view);
    if (!countingAllocations(state)) return;
    const std::size_t before = allocationCount();
    for (auto _ : state) {
        sensorSweep(run, view);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
    state.counters["seen"] = static_cast<double>(run.seen.size());
    state.counters["occluders"] = static_cast<double>(run.occluders.size());
}
BENCHMARK(BM_SensorSweep)->Unit(benchmark::kMicrosecond);

}  // namespace
