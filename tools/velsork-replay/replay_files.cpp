#include "replay_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/failure.h"
#include "debug_channel.h"
#include "recording.h"
#include "replay_document.h"
#include "world/map_file.h"

namespace {

// 64-bit FNV-1a of the bytes, as 16 hexadecimal digits.
std::string fingerprint(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The faults of reading `text`, prefixed with the path.
template <typename Read>
auto readNamed(const std::string& path, Read read) {
    const std::string text = readWholeFile(path);
    try {
        return read(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace

Recording readRecordingFile(const std::string& path) {
    return readNamed(path, [](const std::string& text) { return parseRecording(text); });
}

World readMapFile(const std::string& path) {
    try {
        return loadWorld(path);
    } catch (const Failure& f) {
        throw std::runtime_error("cannot load the map " + path + ": " + f.message());
    }
}

std::vector<DebugRecord> readDebugFile(const std::string& path) {
    return readNamed(path, [](const std::string& text) { return parseDebugLines(text); });
}

ReplayFiles::ReplayFiles(ReplaySources sources, std::string_view pageTemplate, std::string_view placeholder)
    : sources_(std::move(sources)), pageTemplate_(pageTemplate), placeholder_(placeholder) {}

ReplayFiles::Stamp ReplayFiles::stampOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return Stamp{};
    return Stamp{static_cast<std::int64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const ReplayFiles::Document& ReplayFiles::current() {
    const Stamp recordingStamp = stampOf(sources_.recordingPath);
    const Stamp debugStamp = stampOf(sources_.debugPath);
    if (document_ && recordingStamp == recordingStamp_ && debugStamp == debugStamp_) return *document_;

    const Recording recording = readRecordingFile(sources_.recordingPath);
    if (!world_) {
        world_ = std::make_unique<World>(
            readMapFile(sources_.mapPath.empty() ? recording.mapPath : sources_.mapPath));
    }
    const std::vector<DebugRecord> debug =
        sources_.debugPath.empty() ? std::vector<DebugRecord>{} : readDebugFile(sources_.debugPath);
    const std::string json = [&] {
        try {
            return replayDocument(recording, *world_, debug);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(sources_.recordingPath + ": " + e.what());
        }
    }();
    std::string page = replayHtml(pageTemplate_, placeholder_, json);
    const std::string version = fingerprint(page);
    document_ = Document{escapeForScript(json), std::move(page), version};
    recordingStamp_ = recordingStamp;
    debugStamp_ = debugStamp;
    return *document_;
}
