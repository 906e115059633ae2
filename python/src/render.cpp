/*
 * Paints one picture back to front with no depth test or blending, so a later shape simply
 * overwrites an earlier one: black, terrain square, view ellipse, entities, vehicle, then text.
 * Shape vertices arrive in world units, pass through Projection to pixel coordinates and are
 * filled triangle by triangle by Canvas. Canvas keeps only a pointer to the caller's buffer, which
 * must hold kRenderWidth * kRenderHeight * 3 bytes.
 */
#include "render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "bitmap_font.h"
#include "sim/collisions.h"
#include "viewer/scene_geometry.h"

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

Rgb rgbOf(Colour c) {
    // Clamping comes first because a value above 1 would wrap in eight bits; 0.5 gives 127.5,
    // which rounds to 128.
    const auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {byte(c.r), byte(c.g), byte(c.b)};
}

// Window pixels with the origin at the lower left, as GL has them.
class Canvas {
public:
    explicit Canvas(std::uint8_t* rgb) : rgb_(rgb) {}

    void set(int x, int y, Rgb c) {
        // Pixels outside the picture are dropped, so text may run over an edge without writing
        // past the buffer.
        if (x < 0 || y < 0 || x >= kRenderWidth || y >= kRenderHeight) return;
        // Rows are stored top first while y counts upwards, hence the flip: y = 0 lands in the
        // last row.
        std::uint8_t* p = rgb_ + (static_cast<std::size_t>(kRenderHeight - 1 - y) * kRenderWidth + x) * 3;
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }

    // Fills the pixels whose centres lie inside the triangle (edges
    // included), clipped to the scene's viewport.
    void triangle(Vertex a, Vertex b, Vertex c, Rgb colour) {
        const auto edge = [](Vertex p, Vertex q, float x, float y) {
            // Twice the signed area of p, q and the point: positive when the point lies left of p
            // to q, zero on the line.
            return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
        };
        float area = edge(a, b, c.x, c.y);
        if (area == 0.0f) return;
        // Makes the winding counter-clockwise, so that inside means non-negative for all three
        // edges below.
        if (area < 0.0f) std::swap(b, c);
        // The bounding box is rounded outwards and cut to the scene square; a triangle wholly
        // outside leaves an empty range, and the loops do nothing.
        const int x0 = std::max(kSceneX, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
        const int x1 = std::min(kSceneX + kSceneSide - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
        const int y0 = std::max(kSceneY, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
        const int y1 = std::min(kSceneY + kSceneSide - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
        for (int y = y0; y <= y1; ++y) {
            const float py = static_cast<float>(y) + 0.5f;
            for (int x = x0; x <= x1; ++x) {
                const float px = static_cast<float>(x) + 0.5f;
                if (edge(a, b, px, py) >= 0 && edge(b, c, px, py) >= 0 && edge(c, a, px, py) >= 0) set(x, y, colour);
            }
        }
    }

    // Draws `line` with its first glyph's lower left at (x, baseline), as
    // GL's raster position places bitmap text.
    void text(const std::string& line, int x, int baseline, Rgb colour) {
        for (const char c : line) {
            const Glyph& glyph = glyphOf(c);
            for (int row = 0; row < kGlyphHeight; ++row) {
                for (int column = 0; column < kGlyphWidth; ++column) {
                    // Row 0 is the glyph's top and the highest of its kGlyphWidth bits is the
                    // leftmost column.
                    if (glyph[static_cast<std::size_t>(row)] & (1u << (kGlyphWidth - 1 - column))) {
                        set(x + column, baseline + kGlyphHeight - 1 - row, colour);
                    }
                }
            }
            x += kGlyphAdvance;
        }
    }

private:
    std::uint8_t* rgb_;
};

// World coordinates to window pixels under the fixed projection.
struct Projection {
    float halfSize;
    Vertex operator()(Vertex v) const {
        // Maps -halfSize..halfSize onto the square's side, so halfSize must not be zero. With a
        // side of 600 and a halfSize of 250, one world unit covers 1.2 pixels.
        const float scale = static_cast<float>(kSceneSide) / (2.0f * halfSize);
        return {static_cast<float>(kSceneX) + (v.x + halfSize) * scale,
                static_cast<float>(kSceneY) + (v.y + halfSize) * scale};
    }
};

// Vertex 0 is the hub and N vertices give N - 2 triangles. The fan does not close itself: a full
// ring needs its first rim vertex repeated at the end.
template <std::size_t N>
void fan(Canvas& canvas, const Projection& project, const std::array<Vertex, N>& vertices, Rgb colour) {
    const Vertex centre = project(vertices[0]);
    for (std::size_t i = 1; i + 1 < N; ++i) {
        canvas.triangle(centre, project(vertices[i]), project(vertices[i + 1]), colour);
    }
}

void mover(Canvas& canvas, const Projection& project, const MotionState& motion, float size, Rgb colour) {
    const auto t = moverTriangle(motion, size);
    canvas.triangle(project(t[0]), project(t[1]), project(t[2]), colour);
}

}  // namespace

void renderScene(const RunSequence& sequence, std::uint8_t* rgb) {
    std::fill(rgb, rgb + static_cast<std::size_t>(kRenderWidth) * kRenderHeight * 3, std::uint8_t{0});
    Canvas canvas(rgb);
    const World& world = sequence.world();
    const SceneSizes sizes = makeSceneSizes(world.halfSize);
    const Projection project{sizes.halfSize};

    const Rgb terrain = rgbOf(kTerrainColour);
    for (int y = kSceneY; y < kSceneY + kSceneSide; ++y) {
        for (int x = kSceneX; x < kSceneX + kSceneSide; ++x) canvas.set(x, y, terrain);
    }

    const Run* run = sequence.currentRun();
    // Without a current run the vehicle stands at the first run's start, so world.runs must not be
    // empty then.
    const MotionState vehicle = run ? run->vehicle.motion : world.runs.front().vehicle;
    fan(canvas, project, viewEllipseFan(sequence.view(), vehicle), rgbOf(kViewColour));
    if (run) {
        for (const RunEntity& entity : run->entities) {
            const Rgb colour = rgbOf(colourOf(entity.kind));
            if (entity.kind == EntityKind::Martian) {
                mover(canvas, project, run->enemies[entity.index].motion, sizes.martianSize, colour);
            } else {
                // What entity.index refers to depends on the kind: run->enemies for a Martian,
                // world.objects here. Home uses no index and is a circle at the origin.
                const Obstacle circle = entity.kind == EntityKind::Home
                                            ? Obstacle{Point{0.0, 0.0}, kHomeRadius}
                                            : world.objects[entity.index].obstacle;
                fan(canvas, project, circleFan(circle), colour);
            }
        }
    }
    mover(canvas, project, vehicle, sizes.vehicleSize, rgbOf(kVehicleColour));

    int baseline = kFirstTextY;
    for (const std::string& line : runLines(sequence.results(), static_cast<std::int32_t>(world.runs.size()),
                                            sequence.runClock() - sequence.runStart())) {
        canvas.text(line, kTextX, baseline, rgbOf(kTextColour));
        // y grows upwards, so the next line down has a smaller baseline.
        baseline -= kLineSpacing;
    }
}
