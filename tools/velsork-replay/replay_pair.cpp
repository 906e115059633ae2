/*
 * Builds one replay document from several recordings after checking that they share a map. The
 * recordings are all loaded first, then the later ones are compared with the first by map bytes
 * and by opening message, and only after that is the map parsed and are labels and debug records
 * attached. The loaded recordings must stay alive until the document is made, because the games
 * hold plain pointers to them.
 */
#include "replay_pair.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "error_text.h"
#include "recording.h"
#include "replay_document.h"
#include "replay_files.h"
#include "tool_files.h"

namespace {

// The map file's bytes, read as readMapFile reads them: a regular file of
// at most kMaxMapBytes, whatever path a recording names.
std::string bytesOf(const std::string& path) {
    try {
        return readRegularFile(path, kMaxMapBytes);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("cannot load the map ") + e.what());
    }
}

// The game's "I" message, or empty when the recording has none.
std::string initMessage(const Recording& recording) {
    for (const RecordedMessage& m : recording.messages) {
        // Only a match at position 0 counts, and the first such server message is the one
        // returned.
        if (m.from == 'S' && m.bytes.rfind("I ", 0) == 0) return m.bytes;
    }
    return {};
}

bool allDifferent(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t k = i + 1; k < names.size(); ++k) {
            if (names[k] == names[i]) return false;
        }
    }
    return true;
}

// The file names; the paths when two names are the same; the paths
// numbered by place when even those are (one recording given twice).
std::vector<std::string> labelsOf(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const std::string& p : paths) names.push_back(std::filesystem::path(p).filename().string());
    // For example, a/x.rec and b/x.rec share a file name, so both full paths are used; x.rec given
    // twice becomes "x.rec (1)" and "x.rec (2)".
    if (allDifferent(names)) return names;
    if (allDifferent(paths)) return paths;
    std::vector<std::string> numbered;
    for (std::size_t k = 0; k < paths.size(); ++k) numbered.push_back(paths[k] + " (" + std::to_string(k + 1) + ")");
    return numbered;
}

}  // namespace

std::string sideBySideDocument(const SideBySideSources& sources) {
    const std::vector<std::string>& paths = sources.recordingPaths;
    if (paths.size() < 2) throw std::runtime_error("side by side needs two recordings or more");
    std::vector<std::unique_ptr<Recording>> recordings;
    // Each recording gets its own allocation, so its address does not change while the vector
    // grows.
    for (const std::string& path : paths) recordings.push_back(std::make_unique<Recording>(readRecordingFile(path)));

    const auto mapOf = [&](std::size_t k) {
        return sources.mapPath.empty() ? recordings[k]->mapPath : sources.mapPath;
    };
    const std::string firstMap = bytesOf(mapOf(0));
    for (std::size_t k = 1; k < paths.size(); ++k) {
        // Equal paths skip the second read, which is the case for every recording when
        // sources.mapPath is set. Different paths still pass when the bytes match, so a copy of
        // the map under another name is accepted.
        if (mapOf(k) != mapOf(0) && bytesOf(mapOf(k)) != firstMap) {
            throw std::runtime_error(paths[0] + " and " + paths[k] + " are recordings of different maps (" +
                                     mapOf(0) + " and " + mapOf(k) + "): games side by side share one map");
        }
        // Two recordings that both lack an "I" message compare equal here, since both give an
        // empty string.
        if (initMessage(*recordings[k]) != initMessage(*recordings[0])) {
            throw std::runtime_error(paths[0] + " and " + paths[k] + " are not games of one map: they begin with " +
                                     quotedExcerpt(initMessage(*recordings[0])) + " and " +
                                     quotedExcerpt(initMessage(*recordings[k])));
        }
    }

    const World world = readMapFile(mapOf(0));
    const std::vector<std::string> labels = labelsOf(paths);
    std::vector<ReplayGame> games;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        ReplayGame game{labels[k], recordings[k].get(), {}};
        if (k < sources.debugPaths.size() && !sources.debugPaths[k].empty()) {
            game.debug = readDebugFile(sources.debugPaths[k]);
        }
        games.push_back(std::move(game));
    }
    try {
        return replayDocument(games, world);
    } catch (const std::runtime_error&) {
        // Name the recording at fault: the first that fails on its own.
        for (std::size_t k = 0; k < games.size(); ++k) {
            try {
                // The document made here is dropped; the call matters only for whether it throws.
                replayDocument({games[k]}, world);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(paths[k] + ": " + e.what());
            }
        }
        // Each game succeeded on its own, so the error from the combined document goes out
        // unchanged.
        throw;
    }
}
