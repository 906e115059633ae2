#pragma once
// What velsork-mapcheck says about one map file: the loader's first fault,
// or a summary of the World it built.

#include <string>

struct MapReport {
    bool valid = false;
    std::string text;  // one or more lines, each ending in "\n"
};

// Loads `path` with the server's loader (loadWorld) and describes the
// outcome. Every line starts with the path as given.
MapReport checkMap(const std::string& path);
