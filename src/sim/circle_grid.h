#pragma once
// A uniform grid over the centres of a list of circles, asked which circles
// may meet an axis-aligned box. The martians' look-ahead and the sensor
// sweep build theirs once per world; both test every circle offered with
// their own exact formula, so an extra candidate costs time, never a
// different answer.
//
// Bounds, for n circles (n < 2^32):
// - each circle is held once: in the cell of its centre in one level of
//   the grid, or in the list of circles that every query offers (a centre
//   or radius that is not finite, or a radius above 4 cells of its level);
// - a level has at most (min(ceil(sqrt m), 1024) + 1)^2 <= 9 m cells for its
//   m circles, and holds at most an eighth of the circles of the level
//   before it: those that lie far outside the central box of that level's
//   centres (beyond the 1/32 and 31/32 quantiles on either axis, widened
//   by the width between them on each side). So the grid holds at most
//   about 12 n 32-bit words, however the circles are placed or sized;
// - building takes O(n) time (counting, and a selection per axis and level);
// - a query costs O(n) at worst, and about as much as the circles near the
//   box: per level it walks either the cells that the box touches or, when
//   they outnumber the level's circles, the level's circles themselves.

#include <cstdint>
#include <memory>
#include <vector>

#include "world/world.h"

struct Box {
    double minX, minY, maxX, maxY;
};

class CircleGrid {
public:
    explicit CircleGrid(const std::vector<Obstacle>& circles);
    ~CircleGrid();
    CircleGrid(CircleGrid&&) noexcept;
    CircleGrid& operator=(CircleGrid&&) noexcept;

    // Calls visit(index) once for each circle that may meet `box`, a
    // superset of those with |r| >= the distance from the centre to the box
    // as computed in double precision, in no particular order. A box that
    // is not finite offers every circle.
    template <typename Visit>
    void visitNear(const Box& box, Visit&& visit) const;

    // visitNear without the list of circles that every query offers: the
    // circles of the levels only. visitNear is unindexed() then this.
    template <typename Visit>
    void visitIndexed(const Box& box, Visit&& visit) const;

    // The circles of the levels are held in one sequence of slots, 0 ..
    // indexedCount() - 1, by level and then by row-major cell: the circles
    // of the cells of one row that a query walks lie in consecutive slots.
    // visitIndexedSlots calls visit(first, end) for runs of slots that
    // together are exactly the circles visitIndexed offers, each run in
    // increasing slot order; circleAt(slot) is the circle's index.
    template <typename Visit>
    void visitIndexedSlots(const Box& box, Visit&& visit) const;
    std::size_t indexedCount() const { return members_.size(); }
    std::uint32_t circleAt(std::size_t slot) const { return members_[slot]; }
    // The circles every query offers (not finite, or too large for their
    // level), in increasing index order.
    const std::vector<std::uint32_t>& unindexed() const { return unindexed_; }

    std::size_t size() const { return circleCount_; }
    // The 32-bit words the grid holds (cell starts, members, the list).
    std::size_t heldWords() const;

private:
    struct Level;
    struct CellRange {
        std::size_t first, last;  // inclusive
    };

    template <typename Visit>
    static void visitLevel(const Level& level, const Box& box, Visit& visit);
    static bool levelRange(const Level& level, const Box& box, CellRange& cols, CellRange& rows);

    std::size_t circleCount_ = 0;
    std::vector<std::uint32_t> unindexed_;  // offered by every query
    std::vector<std::uint32_t> members_;    // every level's circle indices, by level, then by the cell of their centre
    std::unique_ptr<Level> first_;          // null when no circle is in a level
};

struct CircleGrid::Level {
    double minX = 0.0;
    double minY = 0.0;
    double cellSize = 1.0;
    std::size_t columns = 0;
    std::size_t rows = 0;
    double maxRadius = 0.0;  // largest |r| in the level
    double magnitude = 0.0;  // largest |coordinate| of a centre in the level, plus maxRadius
    // Row-major cells; the members of cell k are the slots [start[k],
    // start[k+1]) of members_, and the level's are [start.front(), start.back()).
    std::vector<std::uint32_t> cellStart;
    std::unique_ptr<Level> outer;  // the circles far outside this level's box
};

template <typename Visit>
void CircleGrid::visitNear(const Box& box, Visit&& visit) const {
    for (const std::uint32_t index : unindexed_) visit(index);
    visitIndexed(box, visit);
}

template <typename Visit>
void CircleGrid::visitIndexed(const Box& box, Visit&& visit) const {
    visitIndexedSlots(box, [this, &visit](std::size_t first, std::size_t end) {
        for (std::size_t slot = first; slot != end; ++slot) visit(members_[slot]);
    });
}

template <typename Visit>
void CircleGrid::visitIndexedSlots(const Box& box, Visit&& visit) const {
    for (const Level* level = first_.get(); level != nullptr; level = level->outer.get()) {
        visitLevel(*level, box, visit);
    }
}

template <typename Visit>
void CircleGrid::visitLevel(const Level& level, const Box& box, Visit& visit) {
    CellRange cols{}, rows{};
    if (!levelRange(level, box, cols, rows)) {
        visit(std::size_t{level.cellStart.front()}, std::size_t{level.cellStart.back()});
        return;
    }
    if (cols.first > cols.last || rows.first > rows.last) return;
    for (std::size_t row = rows.first; row <= rows.last; ++row) {
        const std::size_t cell = row * level.columns;
        visit(std::size_t{level.cellStart[cell + cols.first]}, std::size_t{level.cellStart[cell + cols.last + 1]});
    }
}
