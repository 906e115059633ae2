// The replay's readers on any bytes: the input up to its first NUL byte is
// a recording, the rest a debug side-channel file, both made into the
// replay document on a small fixed world, as `velsork-replay --html` does.
// Whatever the input, a refusal is a std::runtime_error, and a document
// that is made is valid JSON in plain ASCII that the page can embed.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "debug_channel.h"
#include "recording.h"
#include "replay_document.h"
#include "world/map_file.h"

namespace {

// Home, a crater and a boulder on a small terrain, two runs.
const World& fixedWorld() {
    static const World world = parseWorld(R"({"size": 100, "timeLimit": 1500,
      "vehicleParams": {"maxSpeed": 20, "accel": 10, "brake": 8, "turn": 40, "hardTurn": 90,
                        "rotAccel": 0, "frontView": 40, "rearView": 10},
      "martianParams": {"maxSpeed": 3, "accel": 1, "brake": 6, "turn": 40, "hardTurn": 90,
                        "rotAccel": 0, "frontView": 20, "rearView": 5},
      "craters": [{"x": 30, "y": 20, "r": 3}], "boulders": [{"x": -30, "y": -15.25, "r": 3}],
      "runs": [{"vehicle": {"x": 0, "y": -12, "dir": 90}, "enemies": []},
               {"vehicle": {"x": -20, "y": 30, "dir": 0}, "enemies": []}]})");
    return world;
}

void expectValidJson(const std::string& json) {
    for (const char c : json) {
        if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
    }
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("runs")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view recordingText = input.substr(0, split);
    const std::string_view debugText = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    Recording recording;
    try {
        recording = parseRecording(recordingText);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::vector<DebugRecord> debug;
    try {
        debug = parseDebugLines(debugText);
    } catch (const std::runtime_error&) {
        debug.clear();  // refused as a whole; the recording alone is still made into a document
    }
    std::string json;
    try {
        json = replayDocument(recording, fixedWorld(), debug);
    } catch (const std::runtime_error&) {
        return 0;
    }
    expectValidJson(json);
    // Inside the page's script element the document is still the same JSON.
    expectValidJson(escapeForScript(json));
    return 0;
}
