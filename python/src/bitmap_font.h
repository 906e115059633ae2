#pragma once
// A small bitmap font for the off-screen drawing's text column: 5 x 7
// pixel glyphs on a 6 pixel advance, for the characters the window's text
// lines hold (digits, the letters of "Run", "sec", "score" and the
// outcomes, and ":;=.~-"). Other characters are drawn as a hollow box.

#include <array>
#include <cstdint>

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = 6;

// Rows top first; bit 4 of a row is its leftmost pixel.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;
const Glyph& glyphOf(char c);
