#include "protocol/occlusion_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace {

constexpr double kPiValue = 3.141592653589793;
constexpr double kTwoPi = 2 * kPiValue;
constexpr int kMaxFinestLevel = 16;

// Margins of the proofs that leave a boulder out. The rounding of hides()
// for a line of sight and a boulder at distance D with radius q stays below
// about 1e-8 (D + q) (the square root of a rounding error, where the line
// is almost tangent); these margins are a hundred times that. The absolute
// part keeps the proofs away from underflow.
constexpr double kRelativeMargin = 1e-6;
constexpr double kAbsoluteMargin = 1e-90;
constexpr double kAngleMargin = 1e-6;  // radians, on each side of a boulder's extent
// Below this u . u the products in hides() may underflow: the plain loop decides.
constexpr double kSmallestIndexedA = 1e-80;
// Up to this many boulders left in (for instance when the vehicle is inside
// all others), testing each is cheaper than finding the buckets.
constexpr std::size_t kFewPlaced = 8;

std::uint32_t levelOffset(int level) { return (1u << level) - 1; }

// Bucket of an angle on one level; angles beyond [-pi, pi] wrap around.
// Monotonic in the angle before the wrap, so an angle between two others
// falls into a bucket between theirs.
std::uint32_t bucketOf(double angle, int level) {
    const auto count = static_cast<std::int64_t>(1) << level;
    const auto k = static_cast<std::int64_t>(std::floor((angle + kPiValue) / kTwoPi * static_cast<double>(count)));
    return static_cast<std::uint32_t>(((k % count) + count) % count);
}

// Along u the rim is at t = distance / |u|: a boulder hides only when its
// nearest point is nearer than r |u|.
double reachOf(double r, double a) { return r * std::sqrt(a) * (1 + kRelativeMargin); }

}  // namespace

void OcclusionIndex::build(Point p, const std::vector<WorldObject>& objects,
                           const std::vector<std::uint32_t>& occluders, double largestTargetRadius) {
    terms_.clear();
    placed_.clear();
    // The largest reach of a query: |u| is 1 up to rounding for a line of
    // sight of ordinary length, and below 1e-5 for a shorter one.
    keptReach_ = largestTargetRadius > 0 ? reachOf(largestTargetRadius, 1.0) * (1 + kRelativeMargin) : 0.0;
    nearest_ = std::numeric_limits<double>::infinity();
    for (const std::uint32_t object : occluders) terms_.push_back(occluderTerms(object, objects[object].obstacle, p));
    finestLevel_ = std::min(kMaxFinestLevel, static_cast<int>(std::bit_width(terms_.size())));

    for (std::uint32_t term = 0; term < terms_.size(); ++term) {
        const OccluderTerms& o = terms_[term];
        // An infinite or undefined k makes the discriminant -inf or NaN, or
        // t -inf: the boulder hides nothing.
        if (!std::isfinite(o.k)) continue;
        const double distance = std::sqrt(o.wx * o.wx + o.wy * o.wy);
        const double radius = std::fabs(objects[o.object].obstacle.r);
        const double margin = kRelativeMargin * (distance + radius) + kAbsoluteMargin;
        if (distance + margin < radius) continue;  // the vehicle is well inside: t < 0 for every line
        const double nearKey = (distance - radius) - margin;
        if (!(nearKey < keptReach_)) continue;  // beyond every target's reach
        nearest_ = std::min(nearest_, nearKey);
        if (radius + margin >= distance) {
            placed_.push_back({nearKey, term, 0, 0});  // seen in every direction
            continue;
        }
        const double halfWidth = std::asin((radius + margin) / distance) + kAngleMargin;
        const double centre = std::atan2(-o.wy, -o.wx);
        // The finest level whose buckets are as wide as the extent.
        int level = 0;
        while (level < finestLevel_ && kTwoPi / static_cast<double>(2u << level) >= 2 * halfWidth) ++level;
        const std::uint32_t offset = levelOffset(level);
        placed_.push_back({nearKey, term, offset + bucketOf(centre - halfWidth, level),
                           offset + bucketOf(centre + halfWidth, level)});
    }

    // Nearest first, then into the buckets in that order.
    std::sort(placed_.begin(), placed_.end(),
              [](const Placed& x, const Placed& y) { return x.nearKey < y.nearKey || (x.nearKey == y.nearKey && x.term < y.term); });
    const std::size_t bucketCount = levelOffset(finestLevel_ + 1);
    bucketStart_.assign(bucketCount + 1, 0);
    for (const Placed& e : placed_) {
        ++bucketStart_[e.firstBucket + 1];
        if (e.secondBucket != e.firstBucket) ++bucketStart_[e.secondBucket + 1];
    }
    std::partial_sum(bucketStart_.begin(), bucketStart_.end(), bucketStart_.begin());
    entries_.resize(bucketStart_.back());
    std::vector<std::uint32_t>& next = bucketStart_;  // filled forwards, then shifted back
    for (const Placed& e : placed_) {
        entries_[next[e.firstBucket]++] = {e.nearKey, e.term};
        if (e.secondBucket != e.firstBucket) entries_[next[e.secondBucket]++] = {e.nearKey, e.term};
    }
    // Each start has moved to the next bucket's start: move them back.
    for (std::size_t k = bucketCount; k > 0; --k) next[k] = next[k - 1];
    next[0] = 0;
}

bool OcclusionIndex::hiddenByAny(Point u, double a, double r, std::uint32_t self) const {
    for (const OccluderTerms& boulder : terms_) {
        if (boulder.object != self && hides(boulder, u, a, r)) return true;
    }
    return false;
}

bool OcclusionIndex::hidden(Point u, double a, double r, std::uint32_t self) const {
    // hides() needs 0 <= t < r, and a positive a for a t that is a number.
    if (!(r > 0) || !(a > 0)) return false;
    if (a < kSmallestIndexedA) return hiddenByAny(u, a, r, self);
    const double reach = reachOf(r, a);
    if (!(reach < keptReach_)) return hiddenByAny(u, a, r, self);  // beyond what the build kept
    if (!(nearest_ < reach)) return false;                          // every boulder left in lies beyond r
    if (placed_.size() <= kFewPlaced) {
        for (const Placed& e : placed_) {
            const OccluderTerms& boulder = terms_[e.term];
            if (boulder.object != self && hides(boulder, u, a, r)) return true;
        }
        return false;
    }
    const double direction = std::atan2(u.y, u.x);
    for (int level = 0; level <= finestLevel_; ++level) {
        const std::uint32_t bucket = levelOffset(level) + bucketOf(direction, level);
        const Entry* const end = entries_.data() + bucketStart_[bucket + 1];
        for (const Entry* e = entries_.data() + bucketStart_[bucket]; e != end && e->nearKey < reach; ++e) {
            const OccluderTerms& boulder = terms_[e->term];
            if (boulder.object != self && hides(boulder, u, a, r)) return true;
        }
    }
    return false;
}
