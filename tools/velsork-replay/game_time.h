#pragma once
// Playback in game time: when each server message of a recording is shown,
// from the messages' own time stamps, whatever speed the game was recorded
// at (a game recorded under velsork-fast plays as long as a real-time one).
//
// The "I" message is at 0. Every run starts one second after the message
// before it (the "I", or the previous run's "E"), as the server pauses one
// second before each run; a message of a run with time stamp t is shown t
// ms after the run's start. Times never go backwards: a message stamped
// earlier than the one before it (a negative time) is shown with it. A
// time past what 64 bits hold is held at the largest one.

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "recording.h"

inline constexpr std::int64_t kPauseBeforeRunMs = 1000;

// One entry per message, in ms of playback from the "I" message. Throws
// std::runtime_error for a message the message reader refuses.
std::vector<std::int64_t> gameTimesMs(const std::vector<RecordedMessage>& serverMessages);

// a + b, and a * b, held at the limits of std::int64_t instead of
// overflowing: the times of a recording are the server's word, and may be
// anything a time field can hold.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b);

// fromMillis, held at the limits of Time.
inline Time clampedFromMillis(std::int64_t ms) { return saturatingMultiply(ms, 1'000'000); }
