// One behaviour event on a large generated map: 10 000 objects (home, two
// thirds craters, one third boulders) on a 2000 x 2000 terrain and 100
// wandering martians at cruising speed; and the grid built at a run start.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "sim/behaviours.h"
#include "sim/obstacle_index.h"

namespace {

// Deterministic layout numbers in [0, 1), independent of the game's source.
class Layout {
public:
    double next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state_ >> 11) * 0x1p-53;
    }
    double between(double low, double high) { return low + (high - low) * next(); }

private:
    std::uint64_t state_ = 20240607;
};

World largeWorld(Layout& layout) {
    World world;
    world.halfSize = 1000.0;
    world.martianParams = {10.0, 5.0, 10.0, 30.0, 60.0, 0.0, 0.0};
    const int objectCount = 10000;
    const int boulderCount = objectCount / 3;
    world.objects.push_back({ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}});
    const double edge = world.halfSize - 10.0;
    for (int i = 1; i < objectCount; ++i) {
        const ObjectKind kind = i < objectCount - boulderCount ? ObjectKind::Crater : ObjectKind::Boulder;
        const double r = kind == ObjectKind::Crater ? layout.between(1.0, 6.0) : layout.between(0.5, 3.0);
        world.objects.push_back({kind, {{layout.between(-edge, edge), layout.between(-edge, edge)}, r}});
    }
    return world;
}

std::vector<EnemyState> wanderers(const World& world, Layout& layout) {
    std::vector<EnemyState> enemies;
    const double edge = world.halfSize - 10.0;
    for (std::int32_t id = 0; id < 100; ++id) {
        EnemyDesc desc;
        desc.id = id;
        desc.behaviour = "wander";
        desc.view = layout.between(5.0, 30.0);
        desc.start = makeMotionState(layout.between(-edge, edge), layout.between(-edge, edge),
                                     layout.between(-180.0, 180.0), layout.between(4.0, 10.0));
        enemies.push_back(setUpBehaviour(desc, world));
    }
    return enemies;
}

// Argument 1: the enemies share a grid over the objects as in a run;
// argument 0: each look-ahead scans the whole object list. Reports the heap
// allocations made while timed (the set-up above makes many, so a zero
// from a working counter means none).
void BM_BehaviourStep(benchmark::State& state) {
    Layout layout;
    const World world = largeWorld(layout);
    std::vector<EnemyState> enemies = wanderers(world, layout);
    if (state.range(0) == 1) {
        const auto obstacles = std::make_shared<const ObstacleIndex>(world.objects);
        for (EnemyState& enemy : enemies) enemy.behaviour.obstacleIndex = obstacles.get();
    }
    const MotionState vehicle = makeMotionState(300.0, -200.0, 45.0, 8.0);
    RandomSource random;
    const std::size_t before = allocationCount();
    if (before == 0) {
        state.SkipWithError("operator new is not being counted");
        return;
    }
    for (auto _ : state) {
        behaviourStep(enemies, vehicle, world, random);
        benchmark::DoNotOptimize(enemies.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocations"] = static_cast<double>(allocationCount() - before);
}

}  // namespace

BENCHMARK(BM_BehaviourStep)->ArgName("grid")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BuildObstacleIndex(benchmark::State& state) {
    Layout layout;
    const World world = largeWorld(layout);
    for (auto _ : state) {
        const ObstacleIndex index(world.objects);
        benchmark::DoNotOptimize(&index);
    }
}

BENCHMARK(BM_BuildObstacleIndex)->Unit(benchmark::kMicrosecond);
