/*
 * Turns world sizes, movers, circles and run results into the vertices, text lines and colours
 * that the drawing code passes on. World coordinates arrive as doubles and leave as
 * single-precision vertices. The functions share no state and can be called in any order, except
 * that a mover's triangle needs a size, which the scene takes from the sizes computed once when
 * the window opens. The fans start with their centre and repeat the first rim point at the end, a
 * layout that drawFrame relies on when it picks out a circle's rim.
 */
#include "viewer/scene_geometry.h"

#include <cmath>
#include <cstddef>

#include "protocol/messages.h"
#include "sim/collisions.h"

namespace {

// 1 - sqrt(0.5): how far behind its position a mover's rear corners sit, in
// units of its triangle size.
constexpr float kBackOffset = 0.29289323f;
constexpr float kTwoPi = 2.0f * 3.1415927f;  // 6.2831855f

// The fan arrays hold two vertices more than there are steps, the centre and the closing point: 20
// + 2 = 22 and 36 + 2 = 38. Those sizes and the last indices are written out, so they must change
// together with the steps.
constexpr int kRimSteps = 20;      // circle: 18 degrees per step
constexpr int kEllipseSteps = 36;  // field of view: 10 degrees per step

}  // namespace

SceneSizes makeSceneSizes(double halfSize) {
    SceneSizes sizes;
    sizes.halfSize = static_cast<float>(halfSize);
    const float side = static_cast<float>(halfSize) - static_cast<float>(-halfSize);
    // The divisor matches kSceneSide. With halfSize 20, a pixel is 40 / 600 = 0.067 units and five
    // pixels are 0.33, so the minimums 0.5 and 0.4 apply; with halfSize 300, a pixel is 1 unit and
    // both sizes are 5.
    sizes.pixel = side / 600.0f;
    // fmax takes the other operand when one is not a number.
    sizes.vehicleSize = std::fmax(0.5f, 5.0f * sizes.pixel);
    sizes.martianSize = std::fmax(0.4f, 5.0f * sizes.pixel);
    return sizes;
}

// The heading is not normalised here, so the triangle has its nominal size only for a heading of
// length 1. At (0, 0) with heading (1, 0) and size 1, the nose is (1, 0) and the rear corners are
// about (-0.29, 1) and (-0.29, -1).
std::array<Vertex, 3> moverTriangle(const MotionState& mover, float size) {
    const float px = static_cast<float>(mover.pos.x);
    const float py = static_cast<float>(mover.pos.y);
    const float fx = static_cast<float>(mover.heading.x);
    const float fy = static_cast<float>(mover.heading.y);
    const float lx = -fy;
    const float ly = fx;
    const float backX = px - kBackOffset * size * fx;
    const float backY = py - kBackOffset * size * fy;
    return {Vertex{px + size * fx, py + size * fy},
            Vertex{backX + size * lx, backY + size * ly},
            Vertex{backX - size * lx, backY - size * ly}};
}

std::array<Vertex, 22> circleFan(const Obstacle& circle) {
    const float cx = static_cast<float>(circle.pos.x);
    const float cy = static_cast<float>(circle.pos.y);
    const float r = static_cast<float>(circle.r);
    const float step = kTwoPi / static_cast<float>(kRimSteps);
    const float c = std::cos(step);
    const float s = std::sin(step);

    std::array<Vertex, 22> fan;
    fan[0] = Vertex{cx, cy};
    float ux = 1.0f;
    float uy = 0.0f;
    for (int i = 0; i < kRimSteps; ++i) {
        fan[static_cast<std::size_t>(i) + 1] = Vertex{cx + r * ux, cy + r * uy};
        // Both components need the old ux and uy, hence the temporaries. Rotating the previous
        // point takes one cosine and one sine for the whole circle, at the price of a rounding
        // error that grows along the rim.
        const float nx = c * ux - s * uy;
        const float ny = c * uy + s * ux;
        ux = nx;
        uy = ny;
    }
    // Closed on the exact first rim point, not on the rotated one.
    fan[21] = Vertex{cx + r * 1.0f, cy + r * 0.0f};
    return fan;
}

std::array<Vertex, 38> viewEllipseFan(const ViewEllipse& view, const MotionState& vehicle) {
    // The centre is shifted along the heading vector while the tilt comes from dir, so the two
    // must describe the same direction. A negative offset puts the centre behind the vehicle.
    const float cx = static_cast<float>(vehicle.pos.x + view.offset * vehicle.heading.x);
    const float cy = static_cast<float>(vehicle.pos.y + view.offset * vehicle.heading.y);
    const float rho = static_cast<float>(vehicle.dir) * static_cast<float>(view.degToRad);
    const float a = static_cast<float>(view.semiMajor);
    const float b = static_cast<float>(view.semiMinor);
    const float cosRho = std::cos(rho);
    const float sinRho = std::sin(rho);
    const float step = kTwoPi / static_cast<float>(kEllipseSteps);

    const auto pointAt = [&](int k) {
        const float t = static_cast<float>(k) * step;
        const float cosT = std::cos(t);
        const float sinT = std::sin(t);
        return Vertex{cx + (a * cosT * cosRho - b * sinT * sinRho),
                      cy + (a * cosT * sinRho + b * sinT * cosRho)};
    };

    // Centre, P(0), then clockwise P(35 d) ... P(1 d), closed on P(0).
    std::array<Vertex, 38> fan;
    fan[0] = Vertex{cx, cy};
    fan[1] = pointAt(0);
    for (int k = kEllipseSteps - 1; k >= 1; --k) {
        // k = 35 fills slot 2 and k = 1 fills slot 36, which leaves no gap between the points set
        // before and after the loop.
        fan[static_cast<std::size_t>(kEllipseSteps - k) + 1] = pointAt(k);
    }
    fan[37] = pointAt(0);
    return fan;
}

std::vector<std::string> runLines(const std::vector<RunResult>& results, std::int32_t runCount,
                                  Time runElapsed) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < results.size(); ++i) {
        std::string line = "Run " + std::to_string(i + 1) + ": " + outcomeText(results[i].outcome) +
                           "; score = ";
        appendMillis(line, results[i].score);
        lines.push_back(std::move(line));
    }
    const std::size_t next = results.size() + 1;
    // With three runs, two results give a line for run 3, and three results give none, since 4 >
    // 3.
    if (static_cast<std::int64_t>(next) <= runCount) {
        std::string seconds;
        appendFixed(seconds, toSeconds(runElapsed), 1);
        if (!seconds.empty() && seconds[0] == '-') seconds[0] = '~';
        lines.push_back("Run " + std::to_string(next) + ": " + seconds + " sec");
    }
    return lines;
}

Colour colourOf(EntityKind kind) {
    switch (kind) {
        case EntityKind::Martian: return Colour{1.0f, 0.0f, 0.0f};
        case EntityKind::Home: return Colour{0.0f, 1.0f, 0.0f};
        case EntityKind::Crater: return Colour{0.5f, 0.25f, 0.0f};
        case EntityKind::Boulder: return Colour{0.4f, 0.4f, 0.4f};
    }
    // Reached only by a value outside the four kinds; it yields black.
    return Colour{};
}
