#pragma once
// Game recordings (.vrec): a line-based text file.
//
//   velsork-recording 1
//   map <map path as given to the recorder>
//   <microseconds> S <bytes>    one message from the server, ";" included
//   <microseconds> C <bytes>    bytes from the controller, as they arrived
//   <microseconds> end
//
// Times count from the moment the controller connected to the recorder.
// A recording whose recorder was stopped before the game ended has no
// "end" record, and its last line may have been cut off in the middle.
// Bytes are written with escapes so every record stays on one line:
// "\\" for a backslash, "\n" for a line end, "\xHH" for any other byte
// outside 0x20 .. 0x7e (either case of hex digits is read back).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
};

std::string escapeBytes(std::string_view bytes);
std::string unescapeBytes(std::string_view text);

std::string recordHeader(const std::string& mapPath);
std::string recordLine(const RecordedMessage& message);
std::string recordEnd(std::int64_t micros);

// Parses a whole recording; throws std::runtime_error naming the line at
// fault: a bad header or map line, a time that is not plain digits or goes
// backwards, an unknown record or escape, or a record after "end". A
// recording without its "end" record is read up to where it stops and
// marked `endsEarly`; a last record without its line end is then taken as
// cut off in the middle of writing and left out.
Recording parseRecording(std::string_view text);
