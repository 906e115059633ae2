#pragma once
// A grid over the circles of a world's fixed objects, so that a sensor
// sweep tests only the objects near the view instead of every object of
// the map. The grid is built once from the object list and is read-only:
// every index over the same list (every game on one map, in any thread)
// may share it. Each index keeps only its query's buffer, which it reuses
// and which does not allocate once it has grown.
//
// Bounds, for n objects: the grid's (see CircleGrid), about 12 n 32-bit
// words, built in O(n), plus the query's buffer of at most n indices. A
// query costs O(n): it gathers the grid's candidates and sorts them only
// while k log2 k <= 4 n + 256 for k candidates; beyond that it gives up,
// and the plain pass over the n objects is no more work than the sort.

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/circle_grid.h"
#include "world/world.h"

class ViewIndex {
public:
    // The grid over the objects' circles, to share between indexes.
    static std::shared_ptr<const CircleGrid> buildGrid(const std::vector<WorldObject>& objects);

    explicit ViewIndex(const std::vector<WorldObject>& objects);  // with a grid of its own
    explicit ViewIndex(std::shared_ptr<const CircleGrid> grid);

    // Indices into the object list, ascending, of a superset of the objects
    // whose circle (centre O, radius r) has sqrt((Ox - cx)^2 + (Oy - cy)^2)
    // - r <= reach as computed in double precision. Null when the grid
    // cannot bound the answer (a centre or reach that is not finite) or
    // would not save work: then every object is a candidate. The list is
    // valid until the next call.
    const std::vector<std::uint32_t>* candidates(Point centre, double reach);

    std::size_t objectCount() const { return grid_->size(); }

private:
    std::shared_ptr<const CircleGrid> grid_;
    std::vector<std::uint32_t> found_;  // the last query's answer
};
