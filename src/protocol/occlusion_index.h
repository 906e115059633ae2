#pragma once
// The boulders that may hide a target from the vehicle, indexed by the
// direction in which the vehicle sees them and by how near they come, so
// that the sweep's occlusion stage tests each target against the few
// boulders near its line of sight instead of against every seen boulder.
// Rebuilt by every indexed sweep from the boulders that stage 1 saw, in
// buffers it reuses.
//
// Exactness: a boulder is left out for a target only when the geometry
// proves, with a margin of 1e-6 of the distances involved, that the plain
// test (hides) is false for it: the vehicle lies well inside the boulder
// (then t < 0), the line of sight passes it by a margin (no crossing), or
// the boulder's nearest point lies beyond the target's radius (t >= r).
// Every boulder left in is decided by the same function as in the plain
// loop, so the answer is the plain loop's for every target.
//
// Bounds, for m boulders: each is held at most twice (in the one or two
// direction buckets its angular extent meets, at the finest of about
// log2(m) levels of buckets where that extent fits one bucket); at most
// 4 m + 17 buckets; built in O(m log m) (one sort by nearness). A query
// walks one bucket per level and, in each, only the boulders whose
// nearest point is within the target's radius: O(log m + those
// candidates), never more than the m tests of the plain loop plus the
// levels. When at most 8 boulders are left in (the vehicle inside all the
// others, say), a query tests those few without the buckets. A line of
// sight shorter than about 1e-40 (a target all but on the vehicle) is
// tested by the plain loop.
//
// Given the largest radius of the targets it will be asked about, the
// build leaves out the boulders whose nearest point lies beyond that
// radius (they hide no target), before it sorts or places any; and a query
// whose reach comes short of every boulder left in answers at once. A view
// of thousands of boulders with small targets then costs one distance per
// boulder. A query beyond that radius is answered by the plain loop.

#include <cstdint>
#include <limits>
#include <vector>

#include "protocol/line_of_sight.h"
#include "world/world.h"

class OcclusionIndex {
public:
    // Indexes the boulders `occluders` (indices into `objects`) for lines
    // of sight from p and targets of radius at most largestTargetRadius
    // (any radius by default).
    void build(Point p, const std::vector<WorldObject>& objects, const std::vector<std::uint32_t>& occluders,
               double largestTargetRadius = std::numeric_limits<double>::infinity());

    // Exactly whether one of the boulders other than the object `self`
    // hides a target of radius r whose line of sight from p is u
    // (sightDirection), a = u . u: some hides(boulder, u, a, r).
    bool hidden(Point u, double a, double r, std::uint32_t self) const;

    // The plain form: every boulder tested.
    bool hiddenByAny(Point u, double a, double r, std::uint32_t self) const;

private:
    struct Entry {
        double nearKey;  // lower bound of the distance from p to the boulder's rim
        std::uint32_t term;
    };

    std::vector<OccluderTerms> terms_;  // every boulder, in the order given
    double keptReach_ = 0.0;            // boulders whose nearKey is at least this are left out
    double nearest_ = 0.0;              // smallest nearKey of the boulders left in (inf when none)
    int finestLevel_ = 0;               // level l has 2^l buckets
    std::vector<std::uint32_t> bucketStart_;  // all levels' buckets in a row; members of bucket k: [start[k], start[k+1])
    std::vector<Entry> entries_;              // by bucket, nearest first within one
    // Build scratch.
    struct Placed {
        double nearKey;
        std::uint32_t term;
        std::uint32_t firstBucket;   // global bucket index
        std::uint32_t secondBucket;  // equal to firstBucket when it meets one bucket only
    };
    std::vector<Placed> placed_;
};
