// Any bytes as a map document: the loader either builds a World or raises a
// Failure of one of its kinds; it never crashes, hangs or reads out of bounds.
// The same bytes are then tried as the "size" of an otherwise valid map: when
// the loader accepts them, they were a number and its value must be the
// nearest double that the C library gives for the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "world/map_file.h"

namespace {

void loadWhole(std::string_view text) {
    try {
        const World world = parseWorld(text);
        if (world.runs.empty() || world.objects.empty()) __builtin_trap();
    } catch (const Failure& f) {
        if (f.kind() != ErrorKind::Fail && f.kind() != ErrorKind::Empty) __builtin_trap();
    }
}

void loadAsSize(std::string_view literal) {
    // strtod needs the text ended by NUL; a NUL inside is refused by the loader anyway.
    if (literal.find('\0') != std::string_view::npos) return;
    const std::string text = std::string(R"({"size": )") + std::string(literal) + R"(,
      "timeLimit": 1000,
      "vehicleParams": {"maxSpeed": 1, "accel": 1, "brake": 1, "turn": 1, "hardTurn": 1, "rotAccel": 1,
                        "frontView": 1, "rearView": 1},
      "martianParams": {"maxSpeed": 1, "accel": 1, "brake": 1, "turn": 1, "hardTurn": 1, "rotAccel": 1,
                        "frontView": 1, "rearView": 1},
      "craters": [], "boulders": [],
      "runs": [{"vehicle": {"x": 0, "y": 0, "dir": 0}, "enemies": []}]})";
    double halfSize;
    try {
        halfSize = parseWorld(text).halfSize;
    } catch (const Failure& f) {
        if (f.kind() != ErrorKind::Fail) __builtin_trap();
        return;
    }
    const std::string copy(literal);
    const double expected = 0.5 * std::strtod(copy.c_str(), nullptr);
    if (halfSize != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    loadWhole(text);
    loadAsSize(text);
    return 0;
}
