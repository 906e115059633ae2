#pragma once
// What velsork-mapcheck says about one map file: the loader's first fault,
// or a summary of the World it built followed by a warning for every start
// or object that makes a run unplayable while the server still loads it.

#include <cstddef>
#include <string>

struct MapReport {
    bool valid = false;        // the server loads this map
    std::size_t warnings = 0;  // "warning:" lines in `text`, only for a valid map
    std::string text;          // one or more lines, each ending in "\n"
};

// Loads `path` with the server's loader (loadWorld) and describes the
// outcome. Every line starts with the path as given, except the two lines
// that quote a malformed document: the line at fault, then a caret under
// the place the parser stopped, both indented by four spaces.
//
// A valid map gets "ok: <summary>", then one "warning: <where>: <what>"
// line for each of, in this order:
//   every object whose circle overlaps home (craters, then boulders);
//   per run, its vehicle starting outside the terrain (beyond the edge
//   limit, half the size less the vehicle's radius), inside home, inside a
//   crater or on a boulder (first match only), then every enemy starting
//   outside the terrain.
MapReport checkMap(const std::string& path);

