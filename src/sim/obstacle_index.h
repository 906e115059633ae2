#pragma once
// The martians' look-ahead through a grid over the look-ahead circles of a
// world's fixed objects, so that it tests only the objects near its path
// instead of every object of the map. Built once from the object list,
// read-only afterwards.
//
// Bounds, for n objects: the grid's (see CircleGrid): about 12 n 32-bit
// words besides the n circles, built in O(n); a look-ahead tests the
// circles that the grid offers near the box of its path, at most n, so it
// is never more than a small constant slower than the plain scan. A path
// that is not finite (a reach of infinity) tests every circle.

#include <optional>
#include <vector>

#include "sim/circle_grid.h"
#include "world/world.h"

class ObstacleIndex {
public:
    explicit ObstacleIndex(const std::vector<WorldObject>& objects);

    // Exactly lookAhead(objects, mover) for the list it was built from: the
    // same crossing formula on the same circles, smallest t, ties to the
    // object earliest in the list.
    std::optional<Obstacle> lookAhead(const MotionState& mover) const;

private:
    std::vector<Obstacle> circles_;  // look-ahead circle of each object, list order
    CircleGrid grid_;
};
