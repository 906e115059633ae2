#pragma once
// Plays every run of the map for the accepted controller: wires the output
// and input buffers to the connection, creates the run sequence and enters
// the text loop (text mode), the window's main loop (-v) or the lockstep
// loop. Does not return: the process ends after the last run in text mode,
// on "q" in window mode, or through a failure.

#include <optional>
#include <string>

#include "driver/controller_link.h"
#include "game/clock.h"
#include "sim/random_source.h"
#include "world/world.h"

struct SessionOptions {
    bool window = false;   // -v: window mode (never with lockstep)
    std::string mapPath;   // for the window's title
    SeedPair seed;         // of the martians' random source
    // Set: lockstep play on virtual time, each answer waited for at most
    // this much wall time. Unset: real-time play on the caller's clock.
    std::optional<Time> lockstepPatience;
};

// `clock` paces real-time play; lockstep play brings its own virtual clock.
[[noreturn]] void playGame(const World& world, const ControllerLink& link, Clock& clock,
                           const SessionOptions& options);
