#pragma once
// A uniform grid over the look-ahead circles of a world's fixed objects, so
// that a martian's look-ahead tests only the objects near its path instead
// of every object of the map. Built once from the object list, read-only
// afterwards.

#include <cstdint>
#include <optional>
#include <vector>

#include "world/world.h"

class ObstacleIndex {
public:
    explicit ObstacleIndex(const std::vector<WorldObject>& objects);

    // Exactly lookAhead(objects, mover) for the list it was built from: the
    // same crossing formula on the same circles, smallest t, ties to the
    // object earliest in the list.
    std::optional<Obstacle> lookAhead(const MotionState& mover) const;

private:
    struct CellRange {
        int first = 0;
        int last = 0;
    };

    CellRange columnsOf(double low, double high) const;
    CellRange rowsOf(double low, double high) const;

    std::vector<Obstacle> circles_;         // look-ahead circle of each object, list order
    std::vector<std::uint32_t> cellStart_;  // row-major cells; members of cell k: [start[k], start[k+1])
    std::vector<std::uint32_t> members_;    // object indices, ascending within a cell
    bool scanAll_ = true;                   // no usable grid (no objects, or unbounded ones)
    double minX_ = 0.0;
    double minY_ = 0.0;
    double cellSize_ = 1.0;
    int columns_ = 1;
    int rows_ = 1;
    double magnitude_ = 0.0;  // largest coordinate of any circle's bounding box
};
