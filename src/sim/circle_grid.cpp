#include "sim/circle_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace {

constexpr std::size_t kMaxCellsPerSide = 1024;

// Circles with a radius above this many cells stay out of the levels: one
// of them would widen every query of its level by its radius.
constexpr double kMaxRadiusInCells = 4.0;

// A level's box spans its centres from the 1/32 to the 31/32 quantile on
// each axis, widened by that span on both sides; the circles outside it go
// to the next level. At most 4/32 of a level's circles are beyond a
// quantile, so each level holds at most an eighth of the one before.
constexpr std::size_t kQuantileDivisor = 32;

// A centre whose computed distance to a box is within a radius lies within
// that radius of the box up to a rounding error of a few units in the last
// place of the largest coordinate involved. This slack covers that error
// many times over; a cell visited in excess only adds candidates.
double slack(double magnitude) { return 1e-3 + 1e-6 * magnitude; }

bool finiteCircle(const Obstacle& circle) {
    return std::isfinite(circle.pos.x) && std::isfinite(circle.pos.y) && std::isfinite(circle.r);
}

struct Span {
    double low, high;
};

// The quantile span of one coordinate over `subset`, widened on both sides.
template <typename Coordinate>
Span centralSpan(const std::vector<Obstacle>& circles, const std::vector<std::uint32_t>& subset,
                 Coordinate coordinate) {
    std::vector<double> values(subset.size());
    for (std::size_t i = 0; i < subset.size(); ++i) values[i] = coordinate(circles[subset[i]]);
    const std::size_t k = values.size() / kQuantileDivisor;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    const double low = values[k];
    const std::size_t highAt = values.size() - 1 - k;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(highAt), values.end());
    const double high = values[highAt];
    const double width = high - low;
    const Span widened{low - width, high + width};
    // Near the end of the range the widening may overflow: keep the span then.
    if (std::isfinite(widened.low) && std::isfinite(widened.high) && std::isfinite(widened.high - widened.low)) {
        return widened;
    }
    return {low, high};
}

}  // namespace

CircleGrid::~CircleGrid() = default;
CircleGrid::CircleGrid(CircleGrid&&) noexcept = default;
CircleGrid& CircleGrid::operator=(CircleGrid&&) noexcept = default;

CircleGrid::CircleGrid(const std::vector<Obstacle>& circles) : circleCount_(circles.size()) {
    if (circles.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a circle grid holds fewer than 2^32 circles");
    }
    std::vector<std::uint32_t> pending;
    pending.reserve(circles.size());
    for (std::uint32_t index = 0; index < circles.size(); ++index) {
        (finiteCircle(circles[index]) ? pending : unindexed_).push_back(index);
    }

    // Each level takes the circles inside its box and leaves the rest, in
    // list order, to the next one.
    std::unique_ptr<Level>* slot = &first_;
    while (!pending.empty()) {
        const Span xs = centralSpan(circles, pending, [](const Obstacle& c) { return c.pos.x; });
        const Span ys = centralSpan(circles, pending, [](const Obstacle& c) { return c.pos.y; });
        std::vector<std::uint32_t> inside, outside;
        Box extent{xs.high, ys.high, xs.low, ys.low};  // of the circles inside
        for (const std::uint32_t index : pending) {
            const Point p = circles[index].pos;
            const bool in = p.x >= xs.low && p.x <= xs.high && p.y >= ys.low && p.y <= ys.high;
            (in ? inside : outside).push_back(index);
            if (!in) continue;
            extent = {std::min(extent.minX, p.x), std::min(extent.minY, p.y), std::max(extent.maxX, p.x),
                      std::max(extent.maxY, p.y)};
        }
        const double width = extent.maxX - extent.minX;
        const double height = extent.maxY - extent.minY;
        if (!std::isfinite(width) || !std::isfinite(height)) {
            unindexed_.insert(unindexed_.end(), pending.begin(), pending.end());
            break;
        }

        auto level = std::make_unique<Level>();
        // About one circle per cell.
        const std::size_t cellsPerSide = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(inside.size())))), 1, kMaxCellsPerSide);
        const double side = std::max(width, height);
        level->minX = extent.minX;
        level->minY = extent.minY;
        // Never zero, even for an extent of a few subnormal units.
        level->cellSize = side > 0.0
                              ? std::max(side / static_cast<double>(cellsPerSide), std::numeric_limits<double>::min())
                              : 1.0;
        level->columns = std::clamp<std::size_t>(static_cast<std::size_t>(width / level->cellSize) + 1, 1,
                                                 cellsPerSide + 1);
        level->rows = std::clamp<std::size_t>(static_cast<std::size_t>(height / level->cellSize) + 1, 1,
                                              cellsPerSide + 1);
        const double radiusLimit = kMaxRadiusInCells * level->cellSize;

        const auto cellOf = [&level](const Obstacle& circle) {
            const auto cell = [](double offset, double size, std::size_t count) {
                return static_cast<std::size_t>(
                    std::clamp(std::floor(offset / size), 0.0, static_cast<double>(count - 1)));
            };
            return cell(circle.pos.y - level->minY, level->cellSize, level->rows) * level->columns +
                   cell(circle.pos.x - level->minX, level->cellSize, level->columns);
        };

        // Counting pass, then each circle into the cell of its centre.
        std::vector<std::uint32_t> counts(level->columns * level->rows + 1, 0);
        std::vector<std::uint32_t> members;
        members.reserve(inside.size());
        for (const std::uint32_t index : inside) {
            const Obstacle& circle = circles[index];
            if (std::fabs(circle.r) > radiusLimit) {
                unindexed_.push_back(index);
                continue;
            }
            members.push_back(index);
            ++counts[cellOf(circle) + 1];
            level->maxRadius = std::max(level->maxRadius, std::fabs(circle.r));
            level->magnitude = std::max({level->magnitude, std::fabs(circle.pos.x), std::fabs(circle.pos.y)});
        }
        level->magnitude += level->maxRadius;
        // Slots from the end of the levels before this one.
        counts.front() = static_cast<std::uint32_t>(members_.size());
        std::partial_sum(counts.begin(), counts.end(), counts.begin());
        level->cellStart = counts;
        members_.resize(members_.size() + members.size());
        for (const std::uint32_t index : members) members_[counts[cellOf(circles[index])]++] = index;

        *slot = std::move(level);
        slot = &(*slot)->outer;
        pending = std::move(outside);
    }
    std::sort(unindexed_.begin(), unindexed_.end());
}

// Cell coordinates are monotonic in the position and clamped to the level,
// so a centre within the grown box falls into a cell of the ranges.
bool CircleGrid::levelRange(const Level& level, const Box& box, CellRange& cols, CellRange& rows) {
    if (!std::isfinite(box.minX) || !std::isfinite(box.minY) || !std::isfinite(box.maxX) ||
        !std::isfinite(box.maxY)) {
        return false;
    }
    const double magnitude = std::max({level.magnitude, std::fabs(box.minX), std::fabs(box.minY),
                                       std::fabs(box.maxX), std::fabs(box.maxY)});
    const double grow = level.maxRadius + slack(magnitude);
    const double lowX = box.minX - grow, highX = box.maxX + grow;
    const double lowY = box.minY - grow, highY = box.maxY + grow;
    if (!(lowX <= highX && lowY <= highY)) {
        cols = {1, 0};
        rows = {1, 0};
        return true;  // an empty box (a negative reach) meets nothing of the level
    }
    const auto cell = [](double offset, double size, std::size_t count) {
        return static_cast<std::size_t>(std::clamp(std::floor(offset / size), 0.0, static_cast<double>(count - 1)));
    };
    cols = {cell(lowX - level.minX, level.cellSize, level.columns),
            cell(highX - level.minX, level.cellSize, level.columns)};
    rows = {cell(lowY - level.minY, level.cellSize, level.rows), cell(highY - level.minY, level.cellSize, level.rows)};
    const std::size_t cellCount = (cols.last - cols.first + 1) * (rows.last - rows.first + 1);
    return cellCount <= level.cellStart.back() - level.cellStart.front();  // else the level's list is the cheaper walk
}

std::size_t CircleGrid::heldWords() const {
    std::size_t words = unindexed_.size() + members_.size();
    for (const Level* level = first_.get(); level != nullptr; level = level->outer.get()) {
        words += level->cellStart.size();
    }
    return words;
}
