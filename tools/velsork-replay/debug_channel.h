#pragma once
// The debug drawing side channel: what a controller wants drawn over the
// game, written by the controller to a file of its own as JSON lines, one
// object per line (it does not touch the game's connection):
//
//   {"t": 300, "run": 1, "lines": [[x1, y1, x2, y2], [x1, y1, x2, y2, "#00ff00"]],
//    "circles": [[x, y, r], [x, y, r, "#00ffff"]], "text": "turning left: boulder ahead"}
//
// t is the run time in milliseconds (the time stamp of the telemetry the
// controller was answering), run counts from 1; every other key may be left
// out. Lengths are map units. A record applies from its t until the next
// record of the same run. Shapes without a colour are drawn in kDebugColour.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kDebugColour = "#ff00ff";

struct DebugLine {
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    std::string colour;  // "#rrggbb", or empty for kDebugColour
};

struct DebugCircle {
    double x = 0.0;
    double y = 0.0;
    double r = 0.0;
    std::string colour;  // "#rrggbb", or empty for kDebugColour
};

struct DebugRecord {
    std::int64_t t = 0;  // run time, ms
    int run = 1;         // from 1
    std::vector<DebugLine> lines;
    std::vector<DebugCircle> circles;
    std::string text;
};

// One record as a JSON line, "\n" included; keys with nothing to say are
// left out.
std::string debugLine(const DebugRecord& record);

// How deep a debug line may nest arrays and objects (a record needs 3:
// the object, "lines", one line); keys that are ignored count too.
inline constexpr std::size_t kMaxDebugNesting = 32;

// Reads a whole side-channel file. Blank lines are skipped; a last line
// without its line end is taken as cut off while the controller was writing
// it and left out. Keys other than the ones above are ignored. Throws
// std::runtime_error "line N: ..." for a line that is not such an object
// (t and run missing or not whole numbers, run below 1, a shape that is not
// an array of 3 or 4 (circle) or 4 or 5 (line) numbers with an optional
// "#rrggbb" colour last, text not a string, nesting deeper than
// kMaxDebugNesting).
std::vector<DebugRecord> parseDebugLines(std::string_view text);

// The records by run, each run's in the order of their t (records with the
// same t keep their order in the file); runs without records are absent.
// Takes time in proportion to n log n for n records, whatever the runs.
using DebugRecordsByRun = std::map<int, std::vector<DebugRecord>>;
DebugRecordsByRun debugRecordsByRun(const std::vector<DebugRecord>& records);

// The record that applies at run time `t` (ms) of a run, given that run's
// records in the order of t: the last one at or before t; nullptr before
// the first.
const DebugRecord* debugRecordAt(const std::vector<DebugRecord>& runRecords, std::int64_t t);
