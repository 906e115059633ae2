#pragma once
// A uniform grid over the centres of a world's fixed objects, so that a
// sensor sweep tests only the objects near the view instead of every object
// of the map. Built once from the object list; the query reuses one buffer
// and does not allocate once it has grown.

#include <cstdint>
#include <vector>

#include "world/world.h"

class ViewIndex {
public:
    explicit ViewIndex(const std::vector<WorldObject>& objects);

    // Indices into the object list, ascending, of a superset of the objects
    // whose circle (centre O, radius r) has sqrt((Ox - cx)^2 + (Oy - cy)^2)
    // - r <= reach as computed in double precision. Null when the grid
    // cannot bound the answer (a centre or reach that is not finite) or
    // would not save work: then every object is a candidate. The list is
    // valid until the next call.
    const std::vector<std::uint32_t>* candidates(Point centre, double reach);

    std::size_t objectCount() const { return objectCount_; }

private:
    struct CellRange {
        int first = 0;
        int last = 0;
    };

    CellRange columnsOf(double low, double high) const;
    CellRange rowsOf(double low, double high) const;

    std::size_t objectCount_ = 0;
    std::vector<std::uint32_t> unindexed_;  // outside the grid (not finite, or large), ascending; always candidates
    std::vector<std::uint32_t> cellStart_;  // row-major cells; members of cell k: [start[k], start[k+1])
    std::vector<std::uint32_t> members_;    // object indices by the cell of their centre, ascending within a cell
    std::vector<std::uint32_t> found_;      // the last query's answer
    double minX_ = 0.0;
    double minY_ = 0.0;
    double cellSize_ = 1.0;
    int columns_ = 0;          // 0: no object in the grid
    int rows_ = 0;
    double maxRadius_ = 0.0;   // largest |r| in the grid
    double magnitude_ = 0.0;   // largest |coordinate| of a centre in the grid, plus maxRadius_
};
