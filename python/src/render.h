#pragma once
// Off-screen drawing of the game as the window shows it: the same layout
// (an 854 x 604 picture, the terrain in the 600 x 600 square at the lower
// left), the same geometry and colours, filled by a small rasteriser that
// samples pixel centres, without GL or a display. The text column on the
// right holds the window's lines (each finished run's outcome and score,
// then the run clock) in a small bitmap font of its own.

#include <cstdint>

#include "game/run_sequence.h"

constexpr int kRenderWidth = 854;
constexpr int kRenderHeight = 604;

// Writes kRenderHeight rows (top row first) of kRenderWidth RGB pixels.
void renderScene(const RunSequence& sequence, std::uint8_t* rgb);
