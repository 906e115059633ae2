#pragma once
// The files a replay is made from: the recording, the map it names (or
// another one) and, optionally, the controller's debug side channel. Read
// by the HTML export once and by the served mode again whenever the
// recording or the debug file has changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_channel.h"
#include "recording.h"
#include "world/world.h"

struct ReplaySources {
    std::string recordingPath;
    std::string mapPath;    // empty: the path the recording names
    std::string debugPath;  // empty: no debug drawing
};

// Each file read whole; std::runtime_error names the file and the fault.
Recording readRecordingFile(const std::string& path);
World readMapFile(const std::string& path);
std::vector<DebugRecord> readDebugFile(const std::string& path);

class ReplayFiles {
public:
    // The page is `pageTemplate` with `placeholder` (see replayHtml).
    ReplayFiles(ReplaySources sources, std::string_view pageTemplate, std::string_view placeholder);

    // The replay document (replay_document.h) made safe for a script
    // element, the page with it inside, both as the files are now, and a
    // strong validator of their bytes. Reads the files again only when the size or modification
    // time of the recording or the debug file has changed since the last
    // call; the map is loaded on the first call only. Throws
    // std::runtime_error naming the file at fault.
    struct Document {
        std::string json;
        std::string page;
        std::string version;
    };
    const Document& current();

private:
    struct Stamp {
        std::int64_t size = -1;
        std::int64_t modifiedNs = -1;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stampOf(const std::string& path);

    ReplaySources sources_;
    std::string_view pageTemplate_;
    std::string_view placeholder_;
    std::unique_ptr<World> world_;
    std::optional<Document> document_;
    Stamp recordingStamp_;
    Stamp debugStamp_;
};
