#pragma once
// The picture of one frame. The geometry (mover triangles, circle and
// view-ellipse fans, the text column) is plain code without GL, so it can
// be tested without a display; drawScene and prepareDrawables issue the GL
// calls.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run_sequence.h"
#include "protocol/sensor_view.h"
#include "sim/run.h"
#include "world/world.h"

struct Vertex {
    float x = 0.0f;
    float y = 0.0f;
};

struct Colour {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
};

// Sizes fixed when the window opens, in single precision.
struct SceneSizes {
    float halfSize = 0.0f;
    float pixel = 0.0f;         // world units per pixel of the 600 x 600 viewport
    float vehicleSize = 0.0f;   // max(0.5, 5 * pixel)
    float martianSize = 0.0f;   // max(0.4, 5 * pixel)
};
SceneSizes makeSceneSizes(double halfSize);

// Nose, left rear corner, right rear corner.
std::array<Vertex, 3> moverTriangle(const MotionState& mover, float size);
// Centre, 20 rim points 18 degrees apart, then the first rim point again.
std::array<Vertex, 22> circleFan(const Obstacle& circle);
// Centre, P(0), P(35 d) ... P(1 d), P(0) with d = 10 degrees.
std::array<Vertex, 38> viewEllipseFan(const ViewEllipse& view, const MotionState& vehicle);

// "Run i: <outcome>; score = <ms>" per finished run, then, while runs remain,
// "Run n: <t> sec" with n = finished + 1 and t = runElapsed in seconds with
// one decimal ("~" for negatives).
std::vector<std::string> runLines(const std::vector<RunResult>& results, std::int32_t runCount,
                                  Time runElapsed);

Colour colourOf(EntityKind kind);

// GL side, for the window: compile the fixed objects of a new run; draw.
void prepareDrawables(const Run& run);
void drawScene(const RunSequence& sequence, const SceneSizes& sizes);
