#pragma once
// Two or more recorded games on one map, for one replay page that plays
// them side by side: a controller's author compares two versions of it on
// the same map and seed.

#include <string>
#include <vector>

struct SideBySideSources {
    std::vector<std::string> recordingPaths;  // two or more
    std::vector<std::string> debugPaths;      // per recording, in order; fewer (or empty ones): none
    std::string mapPath;                      // empty: the path each recording names
};

// The replay document (replay_document.h) of the games, each labelled by
// its recording's file name (its path as given when two names are the
// same, numbered by place when the paths are too). Throws std::runtime_error naming the file at fault when one
// cannot be read, and refuses recordings that are not of one map: their
// maps (each the file the recording names, unless `mapPath` is given)
// differ, or their games begin with different "I" messages.
std::string sideBySideDocument(const SideBySideSources& sources);
