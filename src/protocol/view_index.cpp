#include "protocol/view_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {

constexpr int kMaxCellsPerSide = 1024;

// Objects with a radius above this many cells stay out of the grid: one of
// them would widen every query by its radius.
constexpr double kMaxRadiusInCells = 4.0;

// A centre whose computed d - r is within reach lies within reach + |r| of
// the query centre up to a rounding error of a few units in the last place
// of the largest coordinate involved. This slack covers that error many
// times over; a cell visited in excess only adds candidates, which the
// sweep tests exactly anyway.
double slack(double magnitude) { return 1e-3 + 1e-6 * magnitude; }

bool finiteCircle(const Obstacle& circle) {
    return std::isfinite(circle.pos.x) && std::isfinite(circle.pos.y) && std::isfinite(circle.r);
}

}  // namespace

ViewIndex::ViewIndex(const std::vector<WorldObject>& objects) : objectCount_(objects.size()) {
    // The grid's extent and cell size come from the finite circles.
    std::size_t finiteCount = 0;
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    for (const WorldObject& object : objects) {
        const Obstacle& circle = object.obstacle;
        if (!finiteCircle(circle)) continue;
        if (finiteCount == 0) {
            minX = maxX = circle.pos.x;
            minY = maxY = circle.pos.y;
        }
        minX = std::min(minX, circle.pos.x);
        minY = std::min(minY, circle.pos.y);
        maxX = std::max(maxX, circle.pos.x);
        maxY = std::max(maxY, circle.pos.y);
        ++finiteCount;
    }
    const double width = maxX - minX;
    const double height = maxY - minY;
    if (finiteCount == 0 || !std::isfinite(width) || !std::isfinite(height)) {
        unindexed_.resize(objects.size());
        std::iota(unindexed_.begin(), unindexed_.end(), 0u);
        return;
    }

    // About one object per cell.
    const int cellsPerSide = std::clamp(
        static_cast<int>(std::ceil(std::sqrt(static_cast<double>(finiteCount)))), 1, kMaxCellsPerSide);
    const double side = std::max(width, height);
    minX_ = minX;
    minY_ = minY;
    // Never zero, even for an extent of a few subnormal units.
    cellSize_ = side > 0.0 ? std::max(side / cellsPerSide, std::numeric_limits<double>::min()) : 1.0;
    columns_ = std::clamp(static_cast<int>(width / cellSize_) + 1, 1, cellsPerSide + 1);
    rows_ = std::clamp(static_cast<int>(height / cellSize_) + 1, 1, cellsPerSide + 1);
    const double radiusLimit = kMaxRadiusInCells * cellSize_;

    const auto inGrid = [radiusLimit](const Obstacle& circle) {
        return finiteCircle(circle) && std::fabs(circle.r) <= radiusLimit;
    };
    const auto cellOf = [this](const Obstacle& circle) {
        return static_cast<std::size_t>(rowsOf(circle.pos.y, circle.pos.y).first) * static_cast<std::size_t>(columns_) +
               static_cast<std::size_t>(columnsOf(circle.pos.x, circle.pos.x).first);
    };

    // Counting pass, then each object into the cell of its centre, in list order.
    const std::size_t cellCount = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
    std::vector<std::uint32_t> counts(cellCount + 1, 0);
    for (std::uint32_t index = 0; index < objects.size(); ++index) {
        const Obstacle& circle = objects[index].obstacle;
        if (!inGrid(circle)) {
            unindexed_.push_back(index);
            continue;
        }
        ++counts[cellOf(circle) + 1];
        maxRadius_ = std::max(maxRadius_, std::fabs(circle.r));
        magnitude_ = std::max({magnitude_, std::fabs(circle.pos.x), std::fabs(circle.pos.y)});
    }
    magnitude_ += maxRadius_;
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    cellStart_ = counts;
    members_.resize(cellStart_.back());
    for (std::uint32_t index = 0; index < objects.size(); ++index) {
        const Obstacle& circle = objects[index].obstacle;
        if (inGrid(circle)) members_[counts[cellOf(circle)]++] = index;
    }
    found_.reserve(unindexed_.size());
}

// Cell coordinates are monotonic in the position and clamped to the grid, so
// a centre within [low, high] falls into a cell of the returned range.
ViewIndex::CellRange ViewIndex::columnsOf(double low, double high) const {
    const auto cell = [this](double x) {
        return static_cast<int>(std::clamp(std::floor((x - minX_) / cellSize_), 0.0, columns_ - 1.0));
    };
    return {cell(low), cell(high)};
}

ViewIndex::CellRange ViewIndex::rowsOf(double low, double high) const {
    const auto cell = [this](double y) {
        return static_cast<int>(std::clamp(std::floor((y - minY_) / cellSize_), 0.0, rows_ - 1.0));
    };
    return {cell(low), cell(high)};
}

const std::vector<std::uint32_t>* ViewIndex::candidates(Point centre, double reach) {
    found_.assign(unindexed_.begin(), unindexed_.end());
    if (columns_ == 0) return &found_;
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(reach)) return nullptr;

    // A candidate's centre lies within reach + maxRadius_ of the centre on
    // both axes. A negative total reaches nothing in the grid.
    const double magnitude = std::max({magnitude_, std::fabs(centre.x), std::fabs(centre.y), std::fabs(reach)});
    const double radius = reach + maxRadius_ + slack(magnitude);
    if (radius < 0.0) return &found_;

    const CellRange cols = columnsOf(centre.x - radius, centre.x + radius);
    const CellRange rows = rowsOf(centre.y - radius, centre.y + radius);
    const std::size_t cellCount =
        static_cast<std::size_t>(cols.last - cols.first + 1) * static_cast<std::size_t>(rows.last - rows.first + 1);
    if (cellCount > objectCount_) return nullptr;  // a long reach: the plain list is cheaper than the cells

    for (int row = rows.first; row <= rows.last; ++row) {
        const std::size_t rowStart = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_);
        const std::uint32_t from = cellStart_[rowStart + static_cast<std::size_t>(cols.first)];
        const std::uint32_t to = cellStart_[rowStart + static_cast<std::size_t>(cols.last) + 1];
        found_.insert(found_.end(), members_.begin() + from, members_.begin() + to);
    }
    std::sort(found_.begin(), found_.end());
    return &found_;
}
