// Any bytes as a map document: the loader either builds a World or raises a
// Failure of one of its kinds; it never crashes, hangs or reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/failure.h"
#include "world/map_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const World world = parseWorld(std::string_view(reinterpret_cast<const char*>(data), size));
        if (world.runs.empty() || world.objects.empty()) __builtin_trap();
    } catch (const Failure& f) {
        if (f.kind() != ErrorKind::Fail && f.kind() != ErrorKind::Empty) __builtin_trap();
    }
    return 0;
}
