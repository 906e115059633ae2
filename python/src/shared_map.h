#pragma once
// The map data that every game on one map file shares in the process: the
// World and its read-only indexes (MapIndexes, every object's telemetry
// text made). Loaded and built once while any game holds them: every Env,
// VectorEnv and game on the same file gets the same ones, and the threads
// of a VectorEnv read them without locks.

#include <memory>
#include <string>

#include "game/map_indexes.h"
#include "world/world.h"

struct SharedMap {
    std::shared_ptr<const World> world;
    std::shared_ptr<const MapIndexes> indexes;  // built from world->objects
};

// The file's map: the one already in use when the file is the same (same
// path, device, inode, size and modification time), else a fresh load
// (which raises as loadWorld does).
SharedMap sharedMap(const std::string& path);

// A map made in memory, with indexes of its own.
SharedMap sharedMap(std::shared_ptr<const World> world);
