#pragma once
// Playback in game time: when each server message of a recording is shown,
// from the messages' own time stamps, whatever speed the game was recorded
// at (a game recorded under velsork-fast plays as long as a real-time one).
//
// The "I" message is at 0. Every run starts one second after the message
// before it (the "I", or the previous run's "E"), as the server pauses one
// second before each run; a message of a run with time stamp t is shown t
// ms after the run's start. Times never go backwards: a message stamped
// earlier than the one before it (a negative time) is shown with it.

#include <cstdint>
#include <vector>

#include "recording.h"

inline constexpr std::int64_t kPauseBeforeRunMs = 1000;

// One entry per message, in ms of playback from the "I" message. Throws
// std::runtime_error for a message the message reader refuses.
std::vector<std::int64_t> gameTimesMs(const std::vector<RecordedMessage>& serverMessages);
