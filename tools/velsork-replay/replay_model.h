#pragma once
// What a replay shows after some of a recorded game's server messages: the
// vehicle and the martians as telemetry reported them, which fixed objects
// the latest telemetry listed, the finished runs and the run clock. Plain
// data, no GL: the viewer turns it into a SceneFrame.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debug_channel.h"
#include "game/run_sequence.h"
#include "protocol/message_reader.h"
#include "seen_objects.h"
#include "viewer/scene.h"
#include "world/world.h"

class ReplayModel {
public:
    // Before any telemetry the vehicle stands at the first run's start.
    explicit ReplayModel(const World& world);

    // The controller's debug drawing (any runs, any order).
    void setDebugRecords(const std::vector<DebugRecord>& records);

    // Takes one server message, ";" included. "T" replaces the vehicle, the
    // martians and the seen flags; "E" adds a finished run whose outcome
    // follows from the message before it (S home, C crater, K martian,
    // anything else the time limit) and sets the run clock back to 0 for
    // the next run. Throws std::runtime_error for a message the message
    // reader refuses, naming it.
    void apply(std::string_view message);

    const MotionState& vehicle() const { return vehicle_; }
    const std::vector<MotionState>& martians() const { return martians_; }
    // One flag per world object (home, craters, boulders, map order).
    const std::vector<bool>& objectSeen() const { return objectSeen_; }
    const std::vector<RunResult>& results() const { return results_; }
    Time runClock() const { return runClock_; }  // the latest "T"'s time stamp in this run
    int run() const { return static_cast<int>(results_.size()) + 1; }  // the run in progress or next, from 1
    // The debug record that applies now, or nullptr.
    const DebugRecord* debugNow() const;

    // The picture: martians, then the world's objects drawn with
    // `circleLists` (one compiled circle per world object, same order), the
    // vehicle, and the text column of the live window. With `withDebug` the
    // debug record that applies now adds its shapes and, below the column,
    // its text.
    SceneFrame frame(const std::vector<std::uint32_t>& circleLists, bool withDebug = false) const;

private:
    const World& world_;
    ViewEllipse view_;
    MotionState vehicle_;
    std::vector<MotionState> martians_;
    SeenObjects seenObjects_;
    std::vector<bool> objectSeen_;
    DebugRecordsByRun debugByRun_;
    std::vector<RunResult> results_;
    Time runClock_ = 0;
    char previousLetter_ = '\0';
};
