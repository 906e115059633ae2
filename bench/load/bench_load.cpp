// bench_load: loads one map file with loadWorld and reports the wall time of
// the load and what it held. Run it under `/usr/bin/time -v` for the peak
// resident size; one load per process, so the figure is the loader's own.
//
//   bench_load MAP

#include <chrono>
#include <cstdio>

#include "base/failure.h"
#include "world/map_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_load MAP\n");
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const World world = loadWorld(argv[1]);
        const auto end = std::chrono::steady_clock::now();
        std::size_t enemies = 0;
        for (const RunDesc& run : world.runs) enemies += run.enemies.size();
        std::printf("load %.1f ms: %zu objects, %zu runs, %zu enemies\n",
                    std::chrono::duration<double, std::milli>(end - start).count(), world.objects.size(),
                    world.runs.size(), enemies);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "bench_load: %s\n", failure.what());
        return 1;
    }
    return 0;
}
