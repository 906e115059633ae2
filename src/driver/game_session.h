#pragma once
// Plays every run of the map for the accepted controller: wires the output
// and input buffers to the connection, creates the run sequence and enters
// the text loop (text mode) or the window's main loop (-v). Does not return:
// the process ends after the last run in text mode, on "q" in window mode,
// or through a failure.

#include <string>

#include "game/clock.h"
#include "driver/controller_link.h"
#include "world/world.h"

[[noreturn]] void playGame(const World& world, const ControllerLink& link, Clock& clock, bool window,
                           const std::string& mapPath);
