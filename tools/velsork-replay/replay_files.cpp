/*
 * Loads recordings, maps and debug files, adding context to their faults, and keeps a finished
 * replay page in step with its files. current() reads every input again on each call but builds
 * the page only when the bytes or the map path differ from those of the last build. The stored
 * recording, inputs and document are replaced together at the end, so a failed read, parse or
 * build leaves the earlier state whole.
 */
#include "replay_files.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/failure.h"
#include "debug_channel.h"
#include "recording.h"
#include "replay_document.h"
#include "tool_files.h"
#include "world/map_file.h"

namespace {

// 64-bit FNV-1a of the bytes, as 16 hexadecimal digits.
std::string fingerprint(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        // Without the cast a char above 0x7f could be negative and would flip the upper bits of h
        // too.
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
    // An empty file sets the fail bit of bytes, which does not matter because only str() is read:
    // the result is empty.
    bytes << in.rdbuf();
    return bytes.str();
}

// The faults of reading `text`, the bytes of the file at `path`, prefixed
// with the path.
template <typename Read>
auto readNamed(const std::string& path, const std::string& text, Read read) {
    try {
        return read(text);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

World parseMapText(const std::string& path, const std::string& text) {
    try {
        return parseWorld(text);
    } catch (const Failure& f) {
        throw std::runtime_error("cannot load the map " + path + ": " + f.message());
    }
}

std::string readMapText(const std::string& path) {
    try {
        return readRegularFile(path, kMaxMapBytes);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("cannot load the map ") + e.what());
    }
}

}  // namespace

Recording readRecordingFile(const std::string& path) {
    return readNamed(path, readWholeFile(path), parseRecording);
}

World readMapFile(const std::string& path) { return parseMapText(path, readMapText(path)); }

std::vector<DebugRecord> readDebugFile(const std::string& path) {
    return readNamed(path, readWholeFile(path), parseDebugLines);
}

ReplayFiles::ReplayFiles(ReplaySources sources, std::string_view pageTemplate, std::string_view placeholder)
    : sources_(std::move(sources)), pageTemplate_(pageTemplate), placeholder_(placeholder) {}

const ReplayFiles::Document& ReplayFiles::current() {
    Inputs now;
    now.recording = readWholeFile(sources_.recordingPath);
    now.debug = sources_.debugPath.empty() ? std::string{} : readWholeFile(sources_.debugPath);
    std::optional<Recording> recording;
    const bool sameRecording = inputs_ && now.recording == inputs_->recording;
    if (!sameRecording) recording = readNamed(sources_.recordingPath, now.recording, parseRecording);
    // Refers to the stored recording or to the local one, so neither may be replaced or moved from
    // until the document is built. The map path can come from the recording, so this has to be
    // settled before the map is read.
    const Recording& played = sameRecording ? *recording_ : *recording;
    now.mapPath = sources_.mapPath.empty() ? played.mapPath : sources_.mapPath;
    now.map = readMapText(now.mapPath);
    if (document_ && now == *inputs_) return *document_;

    const World world = parseMapText(now.mapPath, now.map);
    const std::vector<DebugRecord> debug = readNamed(sources_.debugPath, now.debug, parseDebugLines);
    const std::string json = [&] {
        try {
            return replayDocument(played, world, debug);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(sources_.recordingPath + ": " + e.what());
        }
    }();
    std::string page = replayHtml(pageTemplate_, placeholder_, json);
    // Derived from the page's bytes, so a rebuild that gives an identical page keeps the same
    // version.
    const std::string version = fingerprint(page);
    document_ = Document{escapeForScript(json), std::move(page), version};
    if (recording) recording_ = std::move(*recording);
    inputs_ = std::move(now);
    return *document_;
}
