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
    struct Rim {
        double key;            // lower bound of the distance from the origin to the rim, less margins
        std::uint32_t circle;  // index into circles_
    };

    std::vector<Obstacle> circles_;     // distinct look-ahead circles, in the order first listed
    CircleGrid grid_;                   // over circles_
    std::vector<Rim> rims_;             // the grid's unindexed circles that are finite, by key
    std::vector<std::uint32_t> plain_;  // the grid's other unindexed circles
};
