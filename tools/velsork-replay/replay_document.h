#pragma once
// The replay document: a recorded game as one JSON text for the browser
// replay page, and the page written as one self-contained HTML file.
//
// The document ("format": "velsork-replay 1") holds the map path as the
// recording names it, whether the recording ends early, the server's last
// message if it was cut short ("cutMessage", its bytes, or null), the world (terrain
// size, time limit, vehicle's view and turn figures, every fixed object in
// map order, each run's start) and every recorded run: its outcome and
// score (null until its "E"), its end time, one frame per telemetry
// message (time stamp, control field, vehicle, the indexes of the objects
// it lists, martians, the raw server messages since the frame before
// (exclusive) up to it, the controller's bytes since the frame before, the
// recorded wall time), the messages after its last frame ("endMessages":
// the last event and "E"), the controller's bytes after its last frame up
// to its end ("endCommands"), its events (every B, C, K, S and E with the
// index of the last frame at or before it, null before the first) and the
// controller's debug records of that run, ordered by time. A game the
// server stopped before its last run ended (the recording is complete but
// a run lacks its "E", or runs are missing) has an "ending": the run it
// stopped in, the time of that run's last frame, the controller's bytes
// since that frame, and the first command the server refuses (null when
// none is). Lengths are map units, angles degrees, times ms of run time
// (wall time in microseconds).
//
// Two or more games of one map are one document: the first game's label,
// map path, endsEarly, runs and ending at the top, as for one game, and
// each further game's under "others", in order.

#include <string>
#include <string_view>
#include <vector>

#include "debug_channel.h"
#include "protocol/message_reader.h"
#include "recording.h"
#include "world/world.h"

inline constexpr std::string_view kReplayFormat = "velsork-replay 1";

// One recorded server message read. Throws std::runtime_error
// "unreadable message "...": reason" for one the message reader refuses,
// with the message and the reason cut short and their control characters
// escaped (error_text.h).
wire::Message parseRecordedMessage(std::string_view bytes);

// The document as JSON in plain ASCII: characters beyond ASCII are \u
// escapes, and bytes of a message, of the controller or of a debug text
// that are not UTF-8 become U+FFFD. A number that is nan or infinite (the
// server writes "nan", "inf" and "-inf" for them in telemetry) is null. `debug` may hold records of any runs in
// any order; those of runs the recording does not reach are left out.
// Throws std::runtime_error for a server message the message reader refuses.
std::string replayDocument(const Recording& recording, const World& world, const std::vector<DebugRecord>& debug);

// One game of a replay: its recording, the controller's debug records and
// the name the page shows for it (the label is left out when empty).
struct ReplayGame {
    std::string label;
    const Recording* recording = nullptr;
    std::vector<DebugRecord> debug;
};

// The document of one or more games played on `world` (at least one).
// The same faults as above.
std::string replayDocument(const std::vector<ReplayGame>& games, const World& world);

// JSON made safe inside an HTML script element: every "<", ">" and "&" is
// written \u003c, \u003e, \u0026, and U+2028, U+2029 as \u2028, \u2029.
// The same JSON value; nothing in it can close the element.
std::string escapeForScript(std::string_view json);

// The replay page: `pageTemplate` with `placeholder`, which must occur
// exactly once, replaced by escapeForScript(json). Throws
// std::runtime_error when the placeholder is missing or repeated.
std::string replayHtml(std::string_view pageTemplate, std::string_view placeholder, std::string_view json);
