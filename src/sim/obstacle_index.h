#pragma once
// The martians' look-ahead through an index over the look-ahead circles of
// a world's fixed objects, so that it tests only the circles whose rim may
// cross its path instead of every object of the map. Built once from the
// object list, read-only afterwards.
//
// Three parts, each exact:
// - circles with the same bits (centre and radius) are held once, as the
//   first of them in the list: the others give the same crossing and lose
//   every tie to it;
// - a grid (see CircleGrid) over those circles, asked for the ones near the
//   box of the path;
// - the circles the grid leaves to every query (too large for its cells),
//   when finite, sorted by a lower bound of the distance from the origin to
//   their rim. A path whose box lies within q of the origin tests only those
//   whose rim passes within q (plus margins): a circle whose rim is farther
//   either lies wholly away from the path, or holds the whole path deep
//   inside it, and then the mover is inside it and its crossing is behind
//   (t < 0). The others (a centre or radius that is not finite) are tested
//   by every query.
//
// Each circle is held once, where its queries read it: the grid's in the
// order of the grid's slots, so that the circles of the cells a query walks
// along one row lie side by side in memory; the others with the rims'
// keys. A query reads a circle's list index only for a crossing within its
// reach, to break ties.
//
// Bounds, for n objects: besides the grid's (about 12 n 32-bit words, built
// in O(n)), at most n circles of 3 doubles and n entries of a double and a
// 32-bit word; built in O(n log n) (the sorts that find equal circles and
// order the rims). A look-ahead tests at most the n circles of the plain
// scan, plus one comparison that ends the walk of the sorted rims, so it is
// never more than a small constant slower than the plain scan. A path that
// is not finite (a reach of infinity), or a heading whose squared length is
// below 1e-100 or above 1e100, tests every large circle.

#include <cstdint>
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
    // A circle the grid leaves to every query, with its index in the list
    // of distinct circles.
    struct Loose {
        Obstacle circle;
        std::uint32_t index;
    };
    struct Rim {
        double key;  // lower bound of the distance from the origin to the rim, less margins
        Loose loose;
    };

    // Over the distinct look-ahead circles, in the order first listed.
    explicit ObstacleIndex(std::vector<Obstacle> distinct);

    CircleGrid grid_;                 // over the distinct circles
    std::vector<Obstacle> slotted_;   // the grid's circles, by slot
    std::vector<Rim> rims_;           // the grid's unindexed circles that are finite, by key
    std::vector<Loose> plain_;        // the grid's other unindexed circles
};
