#pragma once
// Game recordings (.vrec): a line-based text file.
//
//   velsork-recording 1
//   map <map path as given to the recorder>
//   <microseconds> S <bytes>    one message from the server, ";" included
//   <microseconds> C <bytes>    bytes from the controller, as they arrived
//   <microseconds> cut <bytes>  the server's last message, cut short
//   <microseconds> end
//
// Times count from the moment the controller connected to the recorder.
// A recording whose recorder was stopped before the game ended has no
// "end" record, and its last line may have been cut off in the middle.
// A "cut" record holds the start of a server message that never got its
// ";": the server closed the connection in its middle, or it grew past
// kMaxRecordedMessageBytes, after which nothing more of the server's side
// is recorded (the relay still passes it on). At most one "cut" record,
// after every "S" record; "C" records and "end" may follow it. Recordings
// without one read as before.
// Bytes are written with escapes so every record stays on one line:
// "\\" for a backslash, "\n" for a line end, "\xHH" for any other byte
// outside 0x20 .. 0x7e (either case of hex digits is read back).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most of one server message the recorder holds while waiting for its
// ";". A real server's longest message, telemetry listing the objects in
// view, is a small fraction of it.
inline constexpr std::size_t kMaxRecordedMessageBytes = 4u << 20;

struct RecordedMessage {
    std::int64_t micros = 0;
    char from = 'S';  // 'S' server to controller, 'C' controller to server
    std::string bytes;
};

struct Recording {
    std::string mapPath;
    std::vector<RecordedMessage> messages;
    std::int64_t endMicros = 0;  // the "end" record's time; when cut short, the last record's
    bool endsEarly = false;      // no "end" record: the recording was cut short
    std::optional<RecordedMessage> cutMessage;  // the "cut" record (from 'S'), if any
};

std::string escapeBytes(std::string_view bytes);
std::string unescapeBytes(std::string_view text);

std::string recordHeader(const std::string& mapPath);
std::string recordLine(const RecordedMessage& message);
std::string recordCut(std::int64_t micros, std::string_view bytes);
std::string recordEnd(std::int64_t micros);

// Parses a whole recording; throws std::runtime_error naming the line at
// fault: a bad header or map line, a time that is not plain digits or goes
// backwards, an unknown record or escape, a record after "end", or an "S"
// or second "cut" record after a "cut" one. A
// recording without its "end" record is read up to where it stops and
// marked `endsEarly`; a last record without its line end is then taken as
// cut off in the middle of writing and left out.
Recording parseRecording(std::string_view text);
