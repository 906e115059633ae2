#include "map_report.h"

#include <cstdio>
#include <exception>
#include <string>

#include "base/failure.h"
#include "world/map_file.h"

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string summary(const World& world) {
    std::size_t craters = 0;
    std::size_t boulders = 0;
    for (const auto& object : world.objects) {
        if (object.kind == ObjectKind::Crater) ++craters;
        if (object.kind == ObjectKind::Boulder) ++boulders;
    }
    std::size_t martians = 0;
    std::string perRun;
    for (const auto& run : world.runs) {
        martians += run.enemies.size();
        perRun += (perRun.empty() ? "" : " ") + std::to_string(run.enemies.size());
    }
    return "size " + number(2.0 * world.halfSize) + ", time limit " + std::to_string(toMillis(world.timeLimit)) +
           " ms, " + std::to_string(craters) + " craters, " + std::to_string(boulders) + " boulders, " +
           std::to_string(world.runs.size()) + " runs, " + std::to_string(martians) + " martians (" + perRun +
           " per run)";
}

}  // namespace

MapReport checkMap(const std::string& path) {
    try {
        const World world = loadWorld(path);
        return {true, path + ": ok: " + summary(world) + "\n"};
    } catch (const Failure& f) {
        std::string where = f.where().empty() ? "" : f.where() + ": ";
        std::string message = f.message().empty() ? std::string(kindName(f.kind())) : f.message();
        return {false, path + ": " + where + message + "\n" + path +
                           ": the server refuses this map (uncaught exception: " + kindName(f.kind()) + ")\n"};
    } catch (const std::exception& e) {
        return {false, path + ": " + e.what() + "\n"};
    }
}
