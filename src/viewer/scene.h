#pragma once
// The picture of one frame, drawn with GL. The geometry (viewer/
// scene_geometry.h) is plain code without GL. A frame is drawn from plain
// data (SceneFrame), which the live window builds from the run sequence and
// the replay viewer from a recording; drawFrame, compileCircle and
// prepareDrawables issue the GL calls.

#include <cstdint>
#include <string>
#include <vector>

#include "game/run_sequence.h"
#include "viewer/scene_geometry.h"
#include "protocol/sensor_view.h"
#include "sim/run.h"
#include "world/world.h"

// One thing drawn between the field of view and the vehicle, in its kind's
// colour with alpha 1.0 when visible, 0.5 otherwise (blending is off, so
// the alpha does not show).
struct SceneItem {
    EntityKind kind = EntityKind::Home;
    bool visible = false;
    MotionState mover;         // a martian: its triangle is drawn here
    std::uint32_t listId = 0;  // home, a crater or a boulder: its compiled circle
};

// The shapes of a controller's own debug drawing, one pixel wide, drawn
// over everything else in the scene; a circle is its rim of circleFan.
struct OverlayLine {
    Vertex from;
    Vertex to;
    Colour colour;
};
struct OverlayCircle {
    Obstacle circle;
    Colour colour;
};

// Everything one frame shows besides the terrain (which SceneSizes fixes).
struct SceneFrame {
    MotionState vehicle;             // the vehicle's triangle and the centre of its view
    ViewEllipse view;
    std::vector<SceneItem> items;    // drawn in this order
    std::vector<OverlayLine> overlayLines;
    std::vector<OverlayCircle> overlayCircles;
    std::vector<std::string> lines;  // the text column, top line first
};

// GL side. openSceneWindow creates the 854 x 604 double-buffered RGBA window
// with this caption and sets the fixed projection over the whole terrain
// (glutInit has already run).
void openSceneWindow(const std::string& caption, double halfSize);
// A new display list holding the circle's fan; fails with "genList error"
// when GL hands out no list name. The caller owns the list.
std::uint32_t compileCircle(const Obstacle& circle);
// Draws the frame: terrain, field of view, items, vehicle, overlay, text;
// swaps.
void drawFrame(const SceneFrame& frame, const SceneSizes& sizes);

// The live window: compile the fixed objects of a new run (releasing the
// previous run's lists); the frame of the game as it stands; draw it.
void prepareDrawables(const Run& run);
SceneFrame liveFrame(const RunSequence& sequence);
void drawScene(const RunSequence& sequence, const SceneSizes& sizes);
