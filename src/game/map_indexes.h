#pragma once
// What every game on one map reads and none changes: the martians'
// look-ahead index, the grid of the sensor sweep's view index and, when
// asked for, the telemetry text of every object. Built once per map and
// then read-only, so every game on the map shares one, in the process and
// across threads; each game keeps only its own scratch (the view index's
// query buffer, the occlusion index, its runs).
//
// The indexes depend only on the map's object list: a world with the same
// objects (a copy with other runs) may use them too.

#include <memory>

#include "protocol/messages.h"
#include "sim/circle_grid.h"
#include "sim/obstacle_index.h"
#include "world/world.h"

struct MapIndexes {
    enum class Texts {
        PerGame,  // each game makes the texts it needs as its objects are first seen
        AllMade,  // made here for every object, once (for many games on the map)
    };

    MapIndexes(const std::vector<WorldObject>& objects, Texts texts);

    std::shared_ptr<const ObstacleIndex> obstacles;
    std::shared_ptr<const CircleGrid> viewGrid;
    std::shared_ptr<const ObjectTexts> texts;  // null for Texts::PerGame
};
