#pragma once
// The files a replay is made from: the recording, the map it names (or
// another one) and, optionally, the controller's debug side channel. Read
// by the HTML export once and by the served mode again on every request.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_channel.h"
#include "recording.h"
#include "world/world.h"

// The largest map file a replay reads, in bytes. A recording names its
// map, so the map may be anything: only a regular file of at most this
// size is read (the largest bundled map is a quarter of a megabyte).
inline constexpr std::size_t kMaxMapBytes = 64u << 20;

struct ReplaySources {
    std::string recordingPath;
    std::string mapPath;    // empty: the path the recording names
    std::string debugPath;  // empty: no debug drawing
};

// Each file read whole; std::runtime_error names the file and the fault.
// The map must be a regular file of at most kMaxMapBytes.
Recording readRecordingFile(const std::string& path);
World readMapFile(const std::string& path);
std::vector<DebugRecord> readDebugFile(const std::string& path);

class ReplayFiles {
public:
    // The page is `pageTemplate` with `placeholder` (see replayHtml).
    ReplayFiles(ReplaySources sources, std::string_view pageTemplate, std::string_view placeholder);

    // The replay document (replay_document.h) made safe for a script
    // element, the page with it inside, both as the files are now, and a
    // strong validator of their bytes. Reads the three files on every
    // call and makes the document again when the bytes of any of them
    // differ from the last call's (a file rewritten with the same size and
    // time stamp included), or when the recording now names another map.
    // Throws std::runtime_error naming the file at fault.
    struct Document {
        std::string json;
        std::string page;
        std::string version;
    };
    const Document& current();
    // The map path the current document was made from; empty before the
    // first call to current().
    std::string mapPath() const { return inputs_ ? inputs_->mapPath : std::string{}; }

private:
    // The files' bytes the current document was made from.
    struct Inputs {
        std::string recording;
        std::string debug;
        std::string mapPath;
        std::string map;
        bool operator==(const Inputs&) const = default;
    };

    ReplaySources sources_;
    std::string_view pageTemplate_;
    std::string_view placeholder_;
    std::optional<Inputs> inputs_;
    std::optional<Recording> recording_;  // parsed from inputs_->recording
    std::optional<Document> document_;
};
