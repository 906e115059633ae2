#include "protocol/sensor_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "protocol/line_of_sight.h"

ViewEllipse makeViewEllipse(const VehicleParams& vehicleParams) {
    const double front = vehicleParams.frontView;
    const double rear = vehicleParams.rearView;
    ViewEllipse view;
    view.offset = (front - rear) / 2;
    view.semiMajor = (front + rear) / 2;
    // NaN when front * rear < 0: the sweep's `semiMinor >= g` is then false
    // and its full ellipse formula gives NaN, so nothing is seen.
    view.semiMinor = std::sqrt(view.semiMajor * view.semiMajor - view.offset * view.offset);
    return view;
}

namespace {

constexpr double kMartianRadius = 0.4;
constexpr std::uint32_t kNoObject = UINT32_MAX;

struct Circle {
    Point centre;
    double r;
};

Circle circleOf(const Run& run, const RunEntity& entity) {
    if (entity.kind == EntityKind::Martian) {
        return {run.enemies[entity.index].motion.pos, kMartianRadius};
    }
    const Obstacle& obstacle = run.world->objects[entity.index].obstacle;
    return {obstacle.pos, obstacle.r};
}

// Whether a circle reaches into the ellipse about centre c whose major axis
// lies at angle theta (cosTheta, sinTheta).
bool insideView(const Circle& circle, Point c, double cosTheta, double sinTheta,
                const ViewEllipse& view) {
    const double dx = circle.centre.x - c.x;
    const double dy = circle.centre.y - c.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double g = d - circle.r;
    if (g > view.semiMajor) return false;
    if (view.semiMinor >= g) return true;
    const double inverse = 1 / d;
    const double ux = dx * inverse;
    const double uy = dy * inverse;
    const double f = ux * cosTheta + uy * sinTheta;
    const double s = uy * cosTheta - ux * sinTheta;
    const double minor2 = view.semiMinor * view.semiMinor;
    const double major2 = view.semiMajor * view.semiMajor;
    const double e = std::sqrt((minor2 * major2) / (minor2 * (f * f) + major2 * (s * s)));
    return e > g;
}

// Occluders are taken in batches whose target-independent terms fit on the
// stack; a target hidden by one batch is not tested against later ones.
constexpr std::size_t kOccluderBatch = 512;

// The ellipse's centre and the direction of its major axis for the
// vehicle's current state.
struct ViewPlacement {
    Point p;  // the vehicle's position
    Point c;  // the ellipse's centre
    double cosTheta;
    double sinTheta;
};

ViewPlacement placeView(const MotionState& vehicle, const ViewEllipse& view) {
    const Point p = vehicle.pos;
    const Point c{p.x + view.offset * vehicle.heading.x, p.y + view.offset * vehicle.heading.y};
    const double theta = view.degToRad * vehicle.dir;
    return {p, c, std::cos(theta), std::sin(theta)};
}

// Stage 1 for one entity: sets its flag and, when it is inside the view,
// appends it to run.seen and, for a boulder, to the occluders (indices into
// the world's objects). Entities must be offered in list order.
void markInsideView(Run& run, std::uint32_t entityIndex, const ViewPlacement& at, const ViewEllipse& view) {
    const RunEntity entity = run.entities[entityIndex];
    const bool inside = insideView(circleOf(run, entity), at.c, at.cosTheta, at.sinTheta, view);
    run.entities.setVisible(entityIndex, inside);
    if (!inside) return;
    run.seen.push_back(entityIndex);
    if (entity.kind == EntityKind::Boulder) run.occluders.push_back(entity.index);
}

// Stage 2 on the entities stage 1 put in run.seen, then run.seen cut down
// to those still visible. The occluders are the boulders inside the view,
// fixed by stage 1 before any of them can be hidden here. A target is
// hidden when any occluder other than itself hides it, whatever the order
// they are tried in; stage-1 flags still true are the targets not yet
// hidden. This plain form tests every target against every occluder.
void hideBehindBoulders(Run& run, Point p) {
    const std::vector<WorldObject>& objects = run.world->objects;
    for (std::size_t first = 0; first < run.occluders.size(); first += kOccluderBatch) {
        const std::size_t count = std::min(kOccluderBatch, run.occluders.size() - first);
        OccluderTerms batch[kOccluderBatch];
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t object = run.occluders[first + j];
            batch[j] = occluderTerms(object, objects[object].obstacle, p);
        }
        for (const std::uint32_t targetIndex : run.seen) {
            const RunEntity entity = run.entities[targetIndex];
            if (!entity.visible) continue;
            const Circle target = circleOf(run, entity);
            const Point u = sightDirection(p, target.centre);
            const double a = u.x * u.x + u.y * u.y;
            // A boulder never hides itself.
            const std::uint32_t self = entity.kind == EntityKind::Boulder ? entity.index : kNoObject;
            for (std::size_t j = 0; j < count; ++j) {
                if (batch[j].object != self && hides(batch[j], u, a, target.r)) {
                    run.entities.setVisible(targetIndex, false);
                    break;
                }
            }
        }
    }
    std::erase_if(run.seen, [&run](std::uint32_t i) { return !run.entities.visible(i); });
}

// Stage 2 as hideBehindBoulders, each target tested against the occluders
// that the occlusion index offers near its line of sight.
void hideBehindBoulders(Run& run, Point p, OcclusionIndex& occlusion) {
    if (run.occluders.empty()) return;  // no boulder in view: nothing is hidden
    // A boulder whose nearest point lies beyond the largest target hides nothing.
    double largestTarget = 0.0;
    for (const std::uint32_t targetIndex : run.seen) {
        largestTarget = std::max(largestTarget, circleOf(run, run.entities[targetIndex]).r);
    }
    occlusion.build(p, run.world->objects, run.occluders, largestTarget);
    for (const std::uint32_t targetIndex : run.seen) {
        const RunEntity entity = run.entities[targetIndex];
        const Circle target = circleOf(run, entity);
        const Point u = sightDirection(p, target.centre);
        const double a = u.x * u.x + u.y * u.y;
        const std::uint32_t self = entity.kind == EntityKind::Boulder ? entity.index : kNoObject;
        if (occlusion.hidden(u, a, target.r, self)) run.entities.setVisible(targetIndex, false);
    }
    std::erase_if(run.seen, [&run](std::uint32_t i) { return !run.entities.visible(i); });
}

}  // namespace

void sensorSweep(Run& run, const ViewEllipse& view) {
    const ViewPlacement at = placeView(run.vehicle.motion, view);
    run.seen.clear();
    run.occluders.clear();
    for (std::uint32_t i = 0; i < run.entities.size(); ++i) markInsideView(run, i, at, view);
    hideBehindBoulders(run, at.p);
}

void sensorSweep(Run& run, const ViewEllipse& view, SweepIndexes& indexes) {
    const ViewPlacement at = placeView(run.vehicle.motion, view);
    // Only an object near the ellipse's centre can reach into the view: one
    // whose d - r exceeds semiMajor is not seen.
    const std::vector<std::uint32_t>* near = indexes.view.candidates(at.c, view.semiMajor);
    if (near == nullptr) {
        run.seen.clear();
        run.occluders.clear();
        for (std::uint32_t i = 0; i < run.entities.size(); ++i) markInsideView(run, i, at, view);
        hideBehindBoulders(run, at.p, indexes.occlusion);
        return;
    }
    // Every flag now true is in the last sweep's list; clearing those
    // leaves all flags false, and stage 1 then sets those of the martians
    // and of the candidates, in list order.
    for (const std::uint32_t i : run.seen) run.entities.setVisible(i, false);
    run.seen.clear();
    run.occluders.clear();
    const auto martians = static_cast<std::uint32_t>(run.enemies.size());
    for (std::uint32_t i = 0; i < martians; ++i) markInsideView(run, i, at, view);
    for (const std::uint32_t object : *near) markInsideView(run, martians + object, at, view);
    hideBehindBoulders(run, at.p, indexes.occlusion);
}
