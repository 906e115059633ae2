#pragma once
// The occlusion test of the sensor sweep for one line of sight and one
// boulder, shared by the plain sweep and the occlusion index so that both
// evaluate exactly the same formulas.

#include <cmath>
#include <cstdint>

#include "world/world.h"

// What a line of sight from the vehicle's position p needs to know about
// one occluding boulder, whatever the target: w = p - Q and
// k = w . w - q * q.
struct OccluderTerms {
    std::uint32_t object;  // index into the world's objects
    double wx;
    double wy;
    double k;
};

inline OccluderTerms occluderTerms(std::uint32_t object, const Obstacle& boulder, Point p) {
    const double wx = p.x - boulder.pos.x;
    const double wy = p.y - boulder.pos.y;
    return {object, wx, wy, (wx * wx + wy * wy) - boulder.r * boulder.r};
}

// Whether the line of sight along u (u . u = a) enters the boulder at a
// distance t with 0 <= t < the target's radius. With an unnormalised u (a
// target almost at p) t is in multiples of |u|.
inline bool hides(const OccluderTerms& boulder, Point u, double a, double targetRadius) {
    const double b = 2 * (u.x * boulder.wx + u.y * boulder.wy);
    const double discriminant = b * b - boulder.k * (a * 4);
    if (discriminant < 0) return false;
    const double t = (-b - std::sqrt(discriminant)) / (2 * a);
    if (t < 0) return false;  // behind the vehicle, or the vehicle is inside it
    return t < targetRadius;
}

// Lines of sight shorter than this stay unnormalised.
constexpr double kSmallSightLength = 1e-5;

// Direction of the line of sight from p to a target centre: unit length,
// or the difference itself when shorter than kSmallSightLength.
inline Point sightDirection(Point p, Point target) {
    const double dx = target.x - p.x;
    const double dy = target.y - p.y;
    const double length = std::sqrt(dx * dx + dy * dy);
    if (length < kSmallSightLength) return {dx, dy};
    const double inverse = 1 / length;
    return {dx * inverse, dy * inverse};
}
