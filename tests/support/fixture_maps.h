#pragma once
// Maps shared by the process tests of the time-scaled and lockstep servers.

#include <string>

// Martians that wander and chase, craters and boulders, and a first vehicle
// that starts facing the east edge: games with bounces and martians in view.
// Holds the first `runs` (1 to 3) of its three runs.
inline std::string martianBounceMap(int runs) {
    static const char* const kRuns[] = {
        R"({"vehicle": {"x": 44, "y": 0, "dir": 0},
     "enemies": [{"x": 35, "y": 10, "dir": 180, "speed": 3, "view": 8},
                 {"x": 20, "y": -20, "dir": 90, "speed": 5, "view": 12},
                 {"x": -30, "y": 30, "dir": -45, "speed": 2, "view": 6}]})",
        R"({"vehicle": {"x": -10, "y": 40, "dir": 90},
     "enemies": [{"x": 0, "y": 30, "dir": 0, "speed": 4, "view": 10}]})",
        R"({"vehicle": {"x": 25, "y": 14, "dir": 45},
     "enemies": [{"x": -20, "y": 20, "dir": 0, "speed": 4, "view": 10}]})",
    };
    std::string map = R"({"size": 100, "timeLimit": 2500,
  "vehicleParams": {"maxSpeed": 20, "accel": 4, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 60, "rearView": 10},
  "martianParams": {"maxSpeed": 12, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [{"x": 30, "y": 20, "r": 3}, {"x": -20, "y": -10, "r": 4}],
  "boulders": [{"x": 40, "y": -15, "r": 2}, {"x": 10, "y": 30, "r": 3}],
  "runs": [
    )";
    for (int i = 0; i < runs; ++i) map += std::string(i > 0 ? ",\n    " : "") + kRuns[i];
    return map + "]}";
}
