#pragma once
// Reading the map file into a World. The document is read in one fixed order
// and the first fault met decides the failure:
//   Io    the file cannot be opened or read (also a directory)
//   Fail  malformed JSON, a missing key ("no definition for field "<key>""),
//         a value of the wrong kind, a time limit beyond the range of Time
//   Empty the "runs" array has no element
// Failure::where() names the object at fault ("vehicleParams",
// "runs[2].enemies[0]", empty for the root) for tools that explain faults.

#include <string>
#include <string_view>

#include "world/world.h"

World loadWorld(const std::string& path);

// The same checks on a document already in memory (no Io faults).
World parseWorld(std::string_view text);
