#include "sim/obstacle_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "sim/steering.h"

namespace {

constexpr int kMaxCellsPerSide = 1024;

// A point where the ray's computed first crossing lies is within rounding
// of both the circle and the ray's segment. This slack, added to the segment's
// box, covers that rounding many times over, so no cell holding a candidate
// is skipped. Visiting extra cells never changes the answer.
double slack(double magnitude) { return 1e-3 + 1e-6 * magnitude; }

struct Box {
    double minX, minY, maxX, maxY;
};

Box boundsOf(const Obstacle& circle) {
    const double r = std::fabs(circle.r);
    return {circle.pos.x - r, circle.pos.y - r, circle.pos.x + r, circle.pos.y + r};
}

// The smallest crossing within range, ties to the smaller list index,
// whatever order the candidates are offered in (an object may be offered
// once per cell it spans).
struct FirstHit {
    double range;
    bool found = false;
    std::uint32_t index = 0;
    double t = 0.0;

    void offer(std::uint32_t candidate, double crossing) {
        if (!(0 <= crossing && crossing <= range)) return;
        if (!found || crossing < t || (crossing == t && candidate < index)) {
            found = true;
            index = candidate;
            t = crossing;
        }
    }
};

bool finite(const Box& box) {
    return std::isfinite(box.minX) && std::isfinite(box.minY) && std::isfinite(box.maxX) &&
           std::isfinite(box.maxY);
}

}  // namespace

ObstacleIndex::ObstacleIndex(const std::vector<WorldObject>& objects) {
    circles_.reserve(objects.size());
    for (const WorldObject& object : objects) circles_.push_back(lookAheadCircle(object));
    if (circles_.empty()) return;

    Box extent = boundsOf(circles_.front());
    for (const Obstacle& circle : circles_) {
        const Box box = boundsOf(circle);
        if (!finite(box)) return;
        extent = {std::min(extent.minX, box.minX), std::min(extent.minY, box.minY),
                  std::max(extent.maxX, box.maxX), std::max(extent.maxY, box.maxY)};
    }
    const double width = extent.maxX - extent.minX;
    const double height = extent.maxY - extent.minY;
    if (!std::isfinite(width) || !std::isfinite(height)) return;

    // About one object per cell.
    const int cellsPerSide =
        std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(circles_.size())))), 1,
                   kMaxCellsPerSide);
    const double side = std::max(width, height);
    minX_ = extent.minX;
    minY_ = extent.minY;
    cellSize_ = side > 0.0 ? side / cellsPerSide : 1.0;
    columns_ = std::clamp(static_cast<int>(width / cellSize_) + 1, 1, cellsPerSide + 1);
    rows_ = std::clamp(static_cast<int>(height / cellSize_) + 1, 1, cellsPerSide + 1);
    magnitude_ = std::max({std::fabs(extent.minX), std::fabs(extent.minY), std::fabs(extent.maxX),
                           std::fabs(extent.maxY)});

    // Counting pass, then each object into every cell its bounding box touches.
    const std::size_t cellCount = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
    std::vector<std::uint32_t> counts(cellCount + 1, 0);
    for (const Obstacle& circle : circles_) {
        const Box box = boundsOf(circle);
        const CellRange cols = columnsOf(box.minX, box.maxX);
        const CellRange rows = rowsOf(box.minY, box.maxY);
        for (int row = rows.first; row <= rows.last; ++row) {
            for (int col = cols.first; col <= cols.last; ++col) ++counts[row * columns_ + col + 1];
        }
    }
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    cellStart_ = counts;
    members_.resize(cellStart_.back());
    for (std::uint32_t index = 0; index < circles_.size(); ++index) {
        const Box box = boundsOf(circles_[index]);
        const CellRange cols = columnsOf(box.minX, box.maxX);
        const CellRange rows = rowsOf(box.minY, box.maxY);
        for (int row = rows.first; row <= rows.last; ++row) {
            for (int col = cols.first; col <= cols.last; ++col) members_[counts[row * columns_ + col]++] = index;
        }
    }
    scanAll_ = false;
}

// Cell coordinates are monotonic in the position and clamped to the grid, so
// a point inside two boxes falls into a cell of both ranges.
ObstacleIndex::CellRange ObstacleIndex::columnsOf(double low, double high) const {
    const auto cell = [this](double x) {
        return static_cast<int>(std::clamp(std::floor((x - minX_) / cellSize_), 0.0, columns_ - 1.0));
    };
    return {cell(low), cell(high)};
}

ObstacleIndex::CellRange ObstacleIndex::rowsOf(double low, double high) const {
    const auto cell = [this](double y) {
        return static_cast<int>(std::clamp(std::floor((y - minY_) / cellSize_), 0.0, rows_ - 1.0));
    };
    return {cell(low), cell(high)};
}

std::optional<Obstacle> ObstacleIndex::lookAhead(const MotionState& mover) const {
    const Point h = mover.heading;
    if (h.x * h.x + h.y * h.y == 0.0) return std::nullopt;
    const double range = lookAheadRange(mover);
    FirstHit best{range};
    const auto test = [&](std::uint32_t index) { best.offer(index, firstCrossing(circles_[index], mover)); };
    const auto testAll = [&] {
        for (std::uint32_t index = 0; index < circles_.size(); ++index) test(index);
    };

    // The segment the ray covers within range, boxed with slack.
    const Point end{mover.pos.x + range * h.x, mover.pos.y + range * h.y};
    const double magnitude = std::max({magnitude_, std::fabs(mover.pos.x), std::fabs(mover.pos.y),
                                       std::fabs(end.x), std::fabs(end.y)});
    const double margin = slack(magnitude);
    const Box segment{std::min(mover.pos.x, end.x) - margin, std::min(mover.pos.y, end.y) - margin,
                      std::max(mover.pos.x, end.x) + margin, std::max(mover.pos.y, end.y) + margin};
    if (scanAll_ || !finite(segment)) {
        testAll();
    } else {
        const CellRange cols = columnsOf(segment.minX, segment.maxX);
        const CellRange rows = rowsOf(segment.minY, segment.maxY);
        const std::size_t cellCount = static_cast<std::size_t>(cols.last - cols.first + 1) *
                                      static_cast<std::size_t>(rows.last - rows.first + 1);
        if (cellCount > circles_.size()) {
            testAll();  // a long reach: the plain list is cheaper than the cells
        } else {
            for (int row = rows.first; row <= rows.last; ++row) {
                const std::uint32_t from = cellStart_[row * columns_ + cols.first];
                const std::uint32_t to = cellStart_[row * columns_ + cols.last + 1];
                for (std::uint32_t k = from; k < to; ++k) test(members_[k]);
            }
        }
    }
    if (!best.found) return std::nullopt;
    return circles_[best.index];
}
