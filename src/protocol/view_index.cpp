#include "protocol/view_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace {

std::vector<Obstacle> circlesOf(const std::vector<WorldObject>& objects) {
    std::vector<Obstacle> circles;
    circles.reserve(objects.size());
    for (const WorldObject& object : objects) circles.push_back(object.obstacle);
    return circles;
}

// The candidates are sorted while k log2 k stays within a few passes over
// the n objects (with an allowance for small maps); more would cost more
// than the plain pass the sweep then makes.
constexpr std::size_t kSortBudget = 4;
constexpr std::size_t kSortAllowance = 256;

}  // namespace

std::shared_ptr<const CircleGrid> ViewIndex::buildGrid(const std::vector<WorldObject>& objects) {
    return std::make_shared<const CircleGrid>(circlesOf(objects));
}

ViewIndex::ViewIndex(const std::vector<WorldObject>& objects) : grid_(buildGrid(objects)) {}

ViewIndex::ViewIndex(std::shared_ptr<const CircleGrid> grid) : grid_(std::move(grid)) {}

const std::vector<std::uint32_t>* ViewIndex::candidates(Point centre, double reach) {
    if (!std::isfinite(centre.x) || !std::isfinite(centre.y) || !std::isfinite(reach)) return nullptr;
    found_.clear();
    // A circle within reach of the centre meets the square of side 2 reach
    // about it; the grid grows the box by its radii and rounding slack. A
    // negative reach gives an empty box, which only circles too large or
    // not finite for the grid meet.
    grid_->visitNear({centre.x - reach, centre.y - reach, centre.x + reach, centre.y + reach},
                    [this](std::uint32_t index) { found_.push_back(index); });
    const std::size_t k = found_.size();
    if (k * static_cast<std::size_t>(std::bit_width(k)) > kSortBudget * grid_->size() + kSortAllowance) return nullptr;
    std::sort(found_.begin(), found_.end());
    return &found_;
}
