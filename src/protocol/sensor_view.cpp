#include "protocol/sensor_view.h"

#include <cmath>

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
constexpr double kSmallLength = 1e-5;  // shorter lines of sight stay unnormalised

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

// Whether a seen boulder hides the target: the line of sight from p along
// u enters the boulder at a distance t with 0 <= t < the target's radius.
// With an unnormalised u (a target almost at p) t is in multiples of |u|.
bool hides(const Circle& boulder, Point p, Point u, double targetRadius) {
    const double wx = p.x - boulder.centre.x;
    const double wy = p.y - boulder.centre.y;
    const double a = u.x * u.x + u.y * u.y;
    const double b = 2 * (u.x * wx + u.y * wy);
    const double k = (wx * wx + wy * wy) - boulder.r * boulder.r;
    const double discriminant = b * b - k * (a * 4);
    if (discriminant < 0) return false;
    const double t = (-b - std::sqrt(discriminant)) / (2 * a);
    if (t < 0) return false;  // behind the vehicle, or the vehicle is inside it
    return t < targetRadius;
}

}  // namespace

void sensorSweep(Run& run, const ViewEllipse& view) {
    const MotionState& vehicle = run.vehicle.motion;
    const Point p = vehicle.pos;
    const Point c{p.x + view.offset * vehicle.heading.x, p.y + view.offset * vehicle.heading.y};
    const double theta = view.degToRad * vehicle.dir;
    const double cosTheta = std::cos(theta);
    const double sinTheta = std::sin(theta);

    // The occluders are the boulders inside the view, fixed here before any
    // of them can be hidden below.
    run.occluders.clear();
    for (std::uint32_t i = 0; i < run.entities.size(); ++i) {
        RunEntity& entity = run.entities[i];
        entity.visible = insideView(circleOf(run, entity), c, cosTheta, sinTheta, view);
        if (entity.visible && entity.kind == EntityKind::Boulder) run.occluders.push_back(i);
    }

    run.seen.clear();
    for (std::uint32_t i = 0; i < run.entities.size(); ++i) {
        RunEntity& entity = run.entities[i];
        if (!entity.visible) continue;
        const Circle target = circleOf(run, entity);
        const double dx = target.centre.x - p.x;
        const double dy = target.centre.y - p.y;
        const double length = std::sqrt(dx * dx + dy * dy);
        Point u{dx, dy};
        if (!(length < kSmallLength)) {
            const double inverse = 1 / length;
            u = {dx * inverse, dy * inverse};
        }
        for (const std::uint32_t o : run.occluders) {
            if (o == i) continue;
            if (hides(circleOf(run, run.entities[o]), p, u, target.r)) {
                entity.visible = false;
                break;
            }
        }
        if (entity.visible) run.seen.push_back(i);
    }
}
