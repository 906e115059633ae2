#pragma once
// The geometry and colours of the scene, free of GL so that the window, the
// tests and an off-screen renderer share them. Window pixels have their
// origin at the lower left corner; the terrain fills the square viewport
// (kSceneX, kSceneY, kSceneSide) under an orthographic projection of
// -halfSize .. halfSize on both axes; the text column starts at kTextX.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "game/run_sequence.h"
#include "protocol/sensor_view.h"
#include "sim/run.h"
#include "world/world.h"

constexpr int kSceneX = 2;
constexpr int kSceneY = 2;
constexpr int kSceneSide = 600;
constexpr int kWindowWidth = 854;
constexpr int kWindowHeight = 604;
constexpr int kTextX = 605;
constexpr int kFirstTextY = 592;
constexpr int kLineSpacing = 12;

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

constexpr Colour kTerrainColour{0.75f, 0.75f, 0.75f};
constexpr Colour kViewColour{1.0f, 1.0f, 1.0f};
constexpr Colour kVehicleColour{0.25f, 0.5f, 0.0f};
constexpr Colour kTextColour{0.0f, 0.8f, 1.0f};
